#include "emulator/QvEmuPlayer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "config/QvProduct.h"
#include "emulator/QvEmuPlayerState.h"
#include "emulator/QvEmuRules.h"

namespace qvemu {

namespace r = rules;

static_assert(r::kMtpRespOperationNotSupported == kMtpOperationNotSupported &&
              r::kMtpRespParameterNotSupported == kMtpParameterNotSupported &&
              r::kMtpRespInvalidParameter == kMtpInvalidParameter);

// ---------------------------------------------------------------------------------------------
// Names

const char* FamilyName(Family f) {
    switch (f) {
        case Family::Finch: return "finch";
        case Family::Heron: return "heron";
        case Family::Osprey: return "osprey";
    }
    return "?";
}

const char* ModeName(Mode m) {
    switch (m) {
        case Mode::Off: return "off";
        case Mode::Hostlink: return "hostlink";
        case Mode::Limited: return "limited";
        case Mode::Updater: return "updater";
        case Mode::Mtp: return "mtp";
        case Mode::Recovery: return "recovery";
        case Mode::Hid: return "hid";
    }
    return "?";
}

bool ParseFamily(const std::string& text, Family& out) {
    for (Family f : {Family::Finch, Family::Heron, Family::Osprey}) {
        if (text == FamilyName(f)) {
            out = f;
            return true;
        }
    }
    return false;
}

bool ParseMode(const std::string& text, Mode& out) {
    for (Mode m : {Mode::Off, Mode::Hostlink, Mode::Limited, Mode::Updater, Mode::Mtp, Mode::Recovery,
                   Mode::Hid}) {
        if (text == ModeName(m)) {
            out = m;
            return true;
        }
    }
    return false;
}

PlayerIdentity DefaultIdentity(Family family) {
    PlayerIdentity id;
    id.family = family;
    switch (family) {
        case Family::Finch:
            id.chipMajorRevId = static_cast<std::uint16_t>(qvproduct::kHeronLowestChipId - 0x100);
            id.romRevId = 3;
            id.firmwareProtocol = {3, 0};
            id.updaterProtocol = {3, 0};
            id.capacityBytes = 128ull * 1024 * 1024;
            id.externalRamMb = 8;
            id.virtualRamMb = 16;
            break;
        case Family::Heron:
            id.chipMajorRevId = static_cast<std::uint16_t>(qvproduct::kHeronLowestChipId + 0x80);
            id.romRevId = 2;
            id.firmwareProtocol = {4, 0};
            id.updaterProtocol = {4, 0};
            id.capacityBytes = 256ull * 1024 * 1024;
            id.externalRamMb = 16;
            id.virtualRamMb = 32;
            break;
        case Family::Osprey:
            id.chipMajorRevId = static_cast<std::uint16_t>(qvproduct::kHeronLowestChipId + 0x100);
            id.romRevId = 1;
            id.firmwareProtocol = {5, 0};
            id.updaterProtocol = {5, 0};
            id.capacityBytes = 512ull * 1024 * 1024;
            id.externalRamMb = 32;
            id.virtualRamMb = 64;
            break;
    }
    id.serial = {0x51, 0x56, 0x52, 0x58, 0x00, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x10, 0x20, 0x30};
    id.mediaType = 0;
    id.pageSize = 2048;
    id.nandManufacturer = 0xEC;
    id.nandId = {0xEC, 0xDA, 0x10, 0x95, 0x44, 0x00, 0x00, 0x00};
    id.chipSelects = 1;
    id.usbVendorId = qvproduct::kUsbVendorId;
    id.usbProductId = qvproduct::kUsbProductId;
    // The updater looks for an MTP player by the same vendor and product IDs as the
    // mass-storage one, so that is the default.
    id.mtpProductId = qvproduct::kUsbProductId;
    id.recoveryVendorId = qvproduct::kRecoveryVendorId;
    id.recoveryProductId = qvproduct::kRecoveryProductId;
    id.hidProductId = qvproduct::kHidRecoveryPid1;
    return id;
}

// ---------------------------------------------------------------------------------------------
// State helpers

DriveRecord* Player::State::DriveByNumber(std::uint8_t number) {
    for (auto& d : drives) {
        if (d.number == number) return &d;
    }
    return nullptr;
}

DriveRecord* Player::State::DriveByTypeTag(std::uint8_t type, std::uint8_t tag) {
    for (auto& d : drives) {
        if (d.type == type && d.tag == tag) return &d;
    }
    return nullptr;
}

DriveRecord* Player::State::DriveByTag(std::uint8_t tag) {
    for (auto& d : drives) {
        if (d.tag == tag) return &d;
    }
    return nullptr;
}

std::vector<const DriveRecord*> Player::State::DataDrives() const {
    std::vector<const DriveRecord*> out;
    for (const auto& d : drives) {
        if (d.type == 0) out.push_back(&d);
    }
    std::sort(out.begin(), out.end(), [](auto a, auto b) { return a->tag < b->tag; });
    return out;
}

void Player::State::EnterRecovery() {
    mode = id.family == Family::Osprey ? Mode::Hid : Mode::Recovery;
    protocol = {};
    running = {};
    lunCount = 0;
    download.clear();
    hidCommandSeen = false;
    hidExpected = 0;
}

void Player::State::Arrive(Pending what) {
    pending = Pending::None;
    download.clear();
    hidCommandSeen = false;
    Touch();
    auto massStorage = [&](Mode m, ProtocolVersion p) {
        mode = m;
        protocol = p;
        // The logical units are fixed when the player enumerates.
        lunCount = static_cast<std::uint8_t>(std::max<std::size_t>(1, DataDrives().size()));
    };
    switch (what) {
        case Pending::None:
        case Pending::RunDownload:
            return;
        case Pending::EnterRecovery:
            EnterRecovery();
            return;
        case Pending::UpdaterFromRam:
            // `running` was set when the boot code took the download.
            massStorage(Mode::Updater, id.updaterProtocol);
            return;
        case Pending::BootApplication:
        case Pending::BootUpdaterDrive: {
            const bool app = what == Pending::BootApplication;
            ImageFacts facts;
            if (!DriveBoots(app ? r::kTagFirstSystem : r::kTagUpdater, app ? ImageKind::Application : ImageKind::Updater,
                            facts)) {
                EnterRecovery();
                return;
            }
            running = {true, false, facts.kind, facts.product, facts.component};
            if (what == Pending::BootUpdaterDrive) {
                massStorage(Mode::Updater, id.updaterProtocol);
                return;
            }
            switch (id.personality) {
                case FirmwarePersonality::Hostlink: massStorage(Mode::Hostlink, id.firmwareProtocol); break;
                case FirmwarePersonality::Limited: massStorage(Mode::Limited, id.limitedProtocol); break;
                case FirmwarePersonality::Mtp:
                    mode = Mode::Mtp;
                    protocol = id.firmwareProtocol;
                    lunCount = 0;
                    break;
            }
            return;
        }
    }
}

void Player::State::LeaveBus(Pending next, std::uint64_t at) {
    leaveAt = 0;
    mode = Mode::Off;
    lunCount = 0;
    download.clear();
    hidCommandSeen = false;
    Touch();
    // Both rules count their events, whichever fires.
    const bool noReturn = Match(FaultKind::NoReturnAfterReset, -1, -1) != nullptr;
    const bool noReturnAfterDownload =
        next == Pending::UpdaterFromRam && Match(FaultKind::NoReturnAfterDownload, -1, -1) != nullptr;
    if (noReturn || noReturnAfterDownload) {
        hung = true;
        pending = Pending::None;
        return;
    }
    pending = next;
    pendingAt = at + timing.reenumerationMs;
}

void Player::State::AcknowledgeReset(Pending next) {
    if (leaveAt != 0) return;
    if (timing.resetLeaveMs == 0) {
        LeaveBus(next, now);
        return;
    }
    leaveAt = now + timing.resetLeaveMs;
    leaveNext = static_cast<std::uint8_t>(next);
    Touch();
}

void Player::State::RunDownloadedImage(std::uint64_t at) {
    ImageFacts facts;
    const bool valid = Boots(download, facts, ImageKind::Updater);
    download.clear();
    hidCommandSeen = false;
    hidExpected = 0;
    pending = Pending::None;
    if (valid) {
        running = {true, true, facts.kind, facts.product, facts.component};
        LeaveBus(Pending::UpdaterFromRam, at);
    } else {
        Touch();  // the ROM refuses the image and waits for another
    }
}

FaultRule* Player::State::Match(FaultKind kind, int opcode, int code) {
    FaultRule* fired = nullptr;
    for (auto& f : faults) {
        if (f.kind != kind) continue;
        if (f.opcode >= 0 && f.opcode != opcode) continue;
        if (f.commandCode >= 0 && f.commandCode != code) continue;
        ++f.seen;
        Touch();
        if (!fired && f.seen >= f.nth && f.seen - f.nth < f.times) fired = &f;
    }
    return fired;
}

// ---------------------------------------------------------------------------------------------
// Lifetime, time and the cable

Player::Player(IMediaBacking& backing) : m_backing(backing), m_state(std::make_unique<State>()) {
    m_state->backing = &m_backing;
    m_state->changes = &m_changeCount;
}

Player::~Player() = default;

void Player::Create(const PlayerIdentity& identity, std::uint64_t nowMs) {
    for (const auto& d : m_state->drives) m_backing.DeleteImage(d.imageId);
    auto fresh = std::make_unique<State>();
    fresh->backing = &m_backing;
    fresh->changes = &m_changeCount;
    fresh->id = identity;
    fresh->now = nowMs;
    fresh->janusOk = !identity.janusCorrupt;
    m_state = std::move(fresh);
    m_state->EnterRecovery();
    m_state->Touch();
}

const PlayerIdentity& Player::Identity() const { return m_state->id; }
std::uint32_t TransferMicroseconds(std::uint64_t bytes, std::uint32_t bytesPerSec) {
    if (bytesPerSec == 0 || bytes == 0) return 0;
    return static_cast<std::uint32_t>((bytes * 1000000u + bytesPerSec - 1) / bytesPerSec);
}

Timing& Player::Timings() { return m_state->timing; }
void Player::SetTimings(const Timing& t) {
    m_state->timing = t;
    m_state->Touch();
}

std::uint64_t Player::Now() const { return m_state->now; }

void Player::Advance(std::uint64_t nowMs) {
    State& s = *m_state;
    if (nowMs > s.now) s.now = nowMs;
    if (s.leaveAt != 0 && s.leaveAt <= s.now) {
        const std::uint64_t at = s.leaveAt;
        s.leaveAt = 0;
        s.LeaveBus(static_cast<Pending>(s.leaveNext), at);
    }
    while (s.pending != Pending::None && s.pendingAt <= s.now) {
        const Pending what = s.pending;
        const std::uint64_t at = s.pendingAt;
        if (what == Pending::RunDownload) {
            s.RunDownloadedImage(at);
        } else {
            s.Arrive(what);
        }
    }
}

std::uint64_t Player::NextEventMs() const {
    if (m_state->leaveAt != 0) return m_state->leaveAt;
    return m_state->pending == Pending::None ? std::numeric_limits<std::uint64_t>::max() : m_state->pendingAt;
}

void Player::FinishPending() {
    State& s = *m_state;
    if (s.leaveAt > s.now) s.now = s.leaveAt;
    Advance(s.now);
    while (s.pending != Pending::None) {
        if (s.pendingAt > s.now) s.now = s.pendingAt;
        Advance(s.now);
    }
}

void Player::Plug() {
    State& s = *m_state;
    if (s.plugged) return;
    s.plugged = true;
    s.hung = false;
    s.mode = Mode::Off;
    s.leaveAt = 0;
    s.pending = Pending::BootApplication;
    s.pendingAt = s.now + s.timing.reenumerationMs;
    s.Touch();
}

void Player::Unplug() {
    State& s = *m_state;
    if (!s.plugged) return;
    s.plugged = false;
    s.mode = Mode::Off;
    s.lunCount = 0;
    s.pending = Pending::None;
    s.leaveAt = 0;
    s.download.clear();
    s.hidCommandSeen = false;
    s.Touch();
}

bool Player::IsPlugged() const { return m_state->plugged; }

void Player::BootNow(BootSource source) {
    State& s = *m_state;
    s.plugged = true;
    s.hung = false;
    s.leaveAt = 0;
    switch (source) {
        case BootSource::Application: s.Arrive(Pending::BootApplication); break;
        case BootSource::UpdaterDrive: s.Arrive(Pending::BootUpdaterDrive); break;
        case BootSource::Recovery: s.Arrive(Pending::EnterRecovery); break;
    }
}

bool Player::LastRefusal(rules::Refusal& out) const {
    if (!m_state->refused) return false;
    out = m_state->lastRefusal;
    return true;
}

void Player::ForgetRefusals() { m_state->refused = false; }

void Player::SetImageCheck(bool on) {
    m_state->imageCheck = on;
    m_state->Touch();
}

bool Player::ImageCheck() const { return m_state->imageCheck; }

RunningFirmware Player::Running() const {
    const Mode m = CurrentMode();
    if (m == Mode::Off || m == Mode::Recovery || m == Mode::Hid) return {};
    return m_state->running;
}

Mode Player::CurrentMode() const {
    const State& s = *m_state;
    return (s.plugged && !s.hung) ? s.mode : Mode::Off;
}

ProtocolVersion Player::CurrentProtocol() const {
    const Mode m = CurrentMode();
    return (m == Mode::Off || m == Mode::Recovery || m == Mode::Hid) ? ProtocolVersion{} : m_state->protocol;
}

static std::string HexText(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    char buf[3];
    for (auto b : bytes) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        out += buf;
    }
    return out;
}

static std::string Padded(const std::string& s, std::size_t n) {
    std::string out = s.substr(0, n);
    out.resize(n, ' ');
    return out;
}

UsbIdentity Player::Usb() const {
    const State& s = *m_state;
    const PlayerIdentity& id = s.id;
    UsbIdentity u;
    u.serialText = id.usbSerial.empty() ? HexText(id.serial) : id.usbSerial;
    switch (CurrentMode()) {
        case Mode::Off: break;
        case Mode::Hostlink:
        case Mode::Limited:
        case Mode::Updater:
            u.kind = UsbKind::MassStorage;
            u.vendorId = id.usbVendorId;
            u.productId = id.usbProductId;
            if (CurrentMode() == Mode::Updater) {
                u.inquiryVendor = "_Generic";
                u.inquiryProduct = "MSC Recovery    ";
            } else {
                u.inquiryVendor = Padded(id.inquiryVendor, 8);
                u.inquiryProduct = Padded(id.inquiryProduct, 16);
            }
            u.inquiryRevision = Padded(id.inquiryRevision, 4);
            break;
        case Mode::Mtp: {
            u.kind = UsbKind::Mtp;
            u.vendorId = id.usbVendorId;
            u.productId = id.mtpProductId;
            u.mtpManufacturer = id.mtpManufacturer;
            if (id.mtpCanonicalName.empty()) {
                char buf[64];
                std::snprintf(buf, sizeof buf, "usb#vid_%04x&pid_%04x#", id.usbVendorId, id.mtpProductId);
                u.mtpCanonicalName = std::string(buf) + u.serialText;
            } else {
                u.mtpCanonicalName = id.mtpCanonicalName;
            }
            break;
        }
        case Mode::Recovery:
            u.kind = UsbKind::RecoveryClass;
            u.vendorId = id.recoveryVendorId;
            u.productId = id.recoveryProductId;
            break;
        case Mode::Hid:
            u.kind = UsbKind::Hid;
            u.vendorId = id.usbVendorId;
            u.productId = id.hidProductId;
            u.hidOutputReportLength = id.hidOutputReportLength;
            u.hidInputReportLength = id.hidInputReportLength;
            break;
    }
    return u;
}

std::vector<LunInfo> Player::Luns() const {
    std::vector<LunInfo> out;
    const Mode m = CurrentMode();
    if (m != Mode::Hostlink && m != Mode::Limited && m != Mode::Updater) return out;
    const auto data = m_state->DataDrives();
    for (std::uint8_t i = 0; i < m_state->lunCount; ++i) {
        LunInfo l;
        l.lun = i;
        if (i < data.size()) {
            l.hasMedium = true;
            l.driveTag = data[i]->tag;
            l.blockSize = data[i]->sectorSize;
            l.blockCount = data[i]->sectors;
        }
        out.push_back(l);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Media

const std::vector<DriveRecord>& Player::Drives() const { return m_state->drives; }

const DriveRecord* Player::FindDriveByTag(std::uint8_t tag) const { return m_state->DriveByTag(tag); }

bool Player::JanusValid() const {
    const State& s = *m_state;
    for (const auto& d : s.drives) {
        if (d.type == 2 && d.tag == r::kTagJanus) return s.janusOk;
    }
    return false;
}

std::uint16_t Player::EraseMedia(bool keepJanus) {
    State& s = *m_state;
    std::vector<DriveRecord> kept;
    for (auto& d : s.drives) {
        if (keepJanus && d.type == 2 && d.tag == r::kTagJanus) {
            kept.push_back(d);
        } else {
            m_backing.DeleteImage(d.imageId);
        }
    }
    if (kept.empty()) s.janusOk = false;
    s.drives = std::move(kept);
    s.Touch();
    return 0;
}

std::uint16_t Player::Allocate(const std::vector<AllocationRequest>& request) {
    State& s = *m_state;
    if (request.empty()) return r::kErrNoRegions;
    if (request.size() > static_cast<std::size_t>(r::kMaxDrives)) return r::kErrMaxDrives;
    // Only an erased media (at most the kept Janus drive left) takes a new table.
    DriveRecord* keptJanus = nullptr;
    for (auto& d : s.drives) {
        if (d.type == 2 && d.tag == r::kTagJanus && !keptJanus) {
            keptJanus = &d;
        } else {
            return r::kErrMediaNotErased;
        }
    }

    std::vector<DriveRecord> table;
    std::uint64_t used = 0;
    for (std::size_t i = 0; i < request.size(); ++i) {
        const AllocationRequest& q = request[i];
        if (q.type > 2) return r::kErrDriveTypeNotSupported;
        DriveRecord d;
        d.number = static_cast<std::uint8_t>(i);
        d.type = q.type;
        d.tag = q.tag;
        d.sectorSize = q.type == 0 ? s.id.dataSectorSize : s.id.systemSectorSize;
        std::uint64_t bytes = q.sizeBytes;
        if (bytes == 0) {
            if (q.type == 1) return r::kErrNeedsSectors;
            if (q.type == 2) bytes = r::DefaultHiddenBytes(q.tag);
        }
        d.sectors = bytes / d.sectorSize + (bytes % d.sectorSize ? 1 : 0);
        const std::uint64_t size = d.SizeBytes();
        if (size / d.sectorSize != d.sectors || size > s.id.capacityBytes || used > s.id.capacityBytes - size)
            return r::kErrAllocationTooLarge;
        used += size;
        table.push_back(d);
    }
    // A data drive requested with size 0 takes what the others leave (the first such drive).
    for (auto& d : table) {
        if (d.type == 0 && d.sectors == 0) {
            d.sectors = (s.id.capacityBytes - used) / d.sectorSize;
            if (d.sectors == 0) return r::kErrAllocationTooLarge;
            used += d.SizeBytes();
        }
    }

    // The kept Janus drive keeps its bytes when the request keeps its size and tag.
    std::string keptImage;
    if (keptJanus) {
        bool reused = false;
        for (auto& d : table) {
            if (d.type == 2 && d.tag == r::kTagJanus && d.sectors == keptJanus->sectors &&
                d.sectorSize == keptJanus->sectorSize) {
                d.imageId = keptJanus->imageId;
                d.componentVersion = keptJanus->componentVersion;
                d.productVersion = keptJanus->productVersion;
                reused = true;
                break;
            }
        }
        if (!reused) {
            m_backing.DeleteImage(keptJanus->imageId);
            s.janusOk = false;
        } else {
            keptImage = keptJanus->imageId;
        }
    } else {
        s.janusOk = false;
    }

    std::vector<std::string> created;
    for (auto& d : table) {
        if (!d.imageId.empty()) continue;
        char buf[32];
        std::snprintf(buf, sizeof buf, "img-%02x-%u", d.tag, ++s.imageSerial);
        d.imageId = buf;
        if (!m_backing.CreateImage(d.imageId, d.SizeBytes())) {
            for (const auto& c : created) m_backing.DeleteImage(c);
            // The media is left erased (the kept Janus drive stays if it was reused).
            s.drives.clear();
            if (!keptImage.empty()) {
                for (auto& t : table) {
                    if (t.imageId == keptImage) s.drives.push_back(t);
                }
            }
            s.Touch();
            return r::kErrMediaHardware;
        }
        created.push_back(d.imageId);
    }
    s.drives = std::move(table);
    s.Touch();
    return 0;
}

static std::uint16_t DriveRange(const DriveRecord* d, std::uint64_t offset, std::size_t length) {
    if (!d) return r::kErrInvalidDriveNumber;
    if (offset > d->SizeBytes() || length > d->SizeBytes() - offset) return r::kErrSectorOutOfBounds;
    return 0;
}

std::uint16_t Player::ReadDrive(std::uint8_t tag, std::uint64_t offset, std::uint8_t* out, std::size_t length) {
    const DriveRecord* d = m_state->DriveByTag(tag);
    if (auto e = DriveRange(d, offset, length)) return e;
    return m_backing.ReadImage(d->imageId, offset, out, length) ? 0 : r::kErrReadFailure;
}

std::uint16_t Player::WriteDrive(std::uint8_t tag, std::uint64_t offset, const std::uint8_t* data,
                                 std::size_t length) {
    const DriveRecord* d = m_state->DriveByTag(tag);
    if (auto e = DriveRange(d, offset, length)) return e;
    return m_backing.WriteImage(d->imageId, offset, data, length) ? 0 : r::kErrWriteFailure;
}

std::uint16_t Player::SetDriveVersions(std::uint8_t tag, const Version3& component, const Version3& product) {
    DriveRecord* d = m_state->DriveByTag(tag);
    if (!d) return r::kErrInvalidDriveNumber;
    d->componentVersion = component;
    d->productVersion = product;
    m_state->Touch();
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Faults

void Player::AddFault(const FaultRule& rule) {
    m_state->faults.push_back(rule);
    m_state->Touch();
}
const std::vector<FaultRule>& Player::Faults() const { return m_state->faults; }
void Player::ClearFaults() {
    m_state->faults.clear();
    m_state->Touch();
}

// ---------------------------------------------------------------------------------------------
// MTP vendor operations

MtpReply Player::HandleMtp(std::uint16_t opcode, std::span<const std::uint32_t> params) {
    State& s = *m_state;
    MtpReply reply;
    if (CurrentMode() != Mode::Mtp) {
        reply.delivered = false;
        return reply;
    }
    const bool disconnect = s.Match(FaultKind::Disconnect, opcode, -1) != nullptr;
    const bool fail = s.Match(FaultKind::DeviceError, opcode, -1) != nullptr;
    if (disconnect) {
        s.plugged = false;
        s.mode = Mode::Off;
        s.pending = Pending::None;
        s.Touch();
        reply.delivered = false;
        return reply;
    }
    if (fail) {
        reply.responseCode = kMtpGeneralError;
        return reply;
    }
    auto refuse = [&](r::Refusal why) {
        s.Refuse(why);
        reply.responseCode = r::RuleOf(why).response;
        return reply;
    };
    auto expect = [&](std::size_t n) {
        if (params.size() != n) {
            refuse(r::Refusal::MtpParameterCount);
            return false;
        }
        return true;
    };
    switch (opcode) {
        case 0x97F1:  // ChipReset
            if (!expect(0)) return reply;
            reply.responseCode = kMtpOk;
            s.AcknowledgeReset(Pending::BootApplication);
            return reply;
        case 0x97F2: {  // EraseBootManager: the drive the application boots from
            if (!expect(0)) return reply;
            if (DriveRecord* d = s.DriveByTypeTag(1, r::kTagFirstSystem)) {
                if (!m_backing.EraseImage(d->imageId)) {
                    reply.responseCode = kMtpGeneralError;
                    return reply;
                }
                d->componentVersion = {};
                d->productVersion = {};
                s.Touch();
            }
            reply.responseCode = kMtpOk;
            return reply;
        }
        case 0x97F3:  // ResetToRecovery
            if (!expect(0)) return reply;
            reply.responseCode = kMtpOk;
            s.AcknowledgeReset(Pending::EnterRecovery);
            return reply;
        case 0x97F4:  // ResetToUpdater: one parameter, 0
            if (!expect(1)) return reply;
            if (params[0] != 0) return refuse(r::Refusal::MtpParameterValue);
            reply.responseCode = kMtpOk;
            s.AcknowledgeReset(Pending::BootUpdaterDrive);
            return reply;
        case 0x97F5: {  // GetUpdaterNandVersion (drive tag, info type 7 or 8)
            if (!expect(2)) return reply;
            if (params[0] > 0xFF || (params[1] != 7 && params[1] != 8)) return refuse(r::Refusal::MtpParameterValue);
            const DriveRecord* d = s.DriveByTag(static_cast<std::uint8_t>(params[0]));
            if (!d) {
                reply.responseCode = kMtpGeneralError;
                return reply;
            }
            const Version3& v = params[1] == 7 ? d->componentVersion : d->productVersion;
            reply.responseCode = kMtpOk;
            reply.paramCount = 3;
            reply.params = {v.major, v.minor, v.revision, 0, 0};
            return reply;
        }
        default:
            return refuse(r::Refusal::MtpOperation);
    }
}

// ---------------------------------------------------------------------------------------------
// Recovery downloads

WriteReply Player::RecoveryWrite(std::span<const std::uint8_t> piece) {
    State& s = *m_state;
    WriteReply w;
    if (CurrentMode() != Mode::Recovery) {
        w.outcome = WriteOutcome::NotPresent;
        return w;
    }
    // Every rule counts every write, whichever of them fires.
    const bool never = s.Match(FaultKind::RecoveryWriteNever, -1, -1) != nullptr;
    const bool cut = s.Match(FaultKind::RecoveryWriteShort, -1, -1) != nullptr;
    if (never) {
        w.outcome = WriteOutcome::Never;
        return w;
    }
    if (cut) {
        w.outcome = WriteOutcome::Short;
        w.written = piece.empty() ? 0 : piece.size() - 1;
        return w;
    }
    if (piece.size() > r::kRecoveryPiece || s.download.size() + piece.size() > r::kMaxDownload) {
        s.Refuse(piece.size() > r::kRecoveryPiece ? r::Refusal::RecoveryPieceTooLong
                                                  : r::Refusal::RecoveryDownloadTooLarge);
        w.outcome = WriteOutcome::Rejected;
        return w;
    }
    s.download.insert(s.download.end(), piece.begin(), piece.end());
    w.written = piece.size();
    w.transferUs = TransferMicroseconds(piece.size(), s.timing.recoveryBytesPerSec);
    if (piece.size() < r::kRecoveryPiece) {
        s.RunDownloadedImage(s.now);
    } else {
        s.pending = Pending::RunDownload;
        s.pendingAt = s.now + s.timing.recoveryIdleRunMs;
    }
    return w;
}

WriteReply Player::HidWrite(std::span<const std::uint8_t> report) {
    State& s = *m_state;
    WriteReply w;
    if (CurrentMode() != Mode::Hid) {
        w.outcome = WriteOutcome::NotPresent;
        return w;
    }
    // Every rule counts every write, whichever of them fires.
    const bool never = s.Match(FaultKind::HidWriteNever, -1, -1) != nullptr;
    const bool cut = s.Match(FaultKind::HidWriteShort, -1, -1) != nullptr;
    if (never) {
        w.outcome = WriteOutcome::Never;
        return w;
    }
    if (cut) {
        w.outcome = WriteOutcome::Short;
        w.written = report.empty() ? 0 : report.size() - 1;
        return w;
    }
    const std::size_t L = s.id.hidOutputReportLength;
    auto refuse = [&](r::Refusal why) {
        s.Refuse(why);
        w.outcome = WriteOutcome::Rejected;
        return w;
    };
    if (report.size() != L || L < r::kHidMinReport) return refuse(r::Refusal::HidReportLength);
    if (report[0] == r::kHidCommandReportId) {
        // Every byte of the command report is fixed but the two sizes.
        const std::uint8_t* b = report.data() + 1;
        const std::uint32_t lengthLe = GetLe32(b + 8);
        if (std::memcmp(b, "BLTC", 4) != 0) return refuse(r::Refusal::HidSignature);
        if (GetLe32(b + 4) != r::kHidCommandTag) return refuse(r::Refusal::HidTag);
        if (b[12] != 0) return refuse(r::Refusal::HidFlags);
        if (b[13] != 0 || b[14] != 0) return refuse(r::Refusal::HidZeroBytes);
        if (b[15] != r::kHidCommandDownload) return refuse(r::Refusal::HidCommand);
        if (GetBe32(b + 16) != lengthLe) return refuse(r::Refusal::HidSizeBigEndian);
        if (lengthLe == 0 || lengthLe > r::kMaxDownload) return refuse(r::Refusal::HidSizeRange);
        for (std::size_t i = 20; i < r::kHidCommandBlock; ++i) {
            if (b[i] != 0) return refuse(r::Refusal::HidBlockTail);
        }
        for (std::size_t i = 1 + r::kHidCommandBlock; i < L; ++i) {
            if (report[i] != r::kHidFill) return refuse(r::Refusal::HidFillBytes);
        }
        s.download.clear();
        s.download.reserve(lengthLe);
        s.hidCommandSeen = true;
        s.hidExpected = lengthLe;
        w.written = report.size();
        w.transferUs = TransferMicroseconds(report.size(), s.timing.hidBytesPerSec);
        return w;
    }
    if (report[0] == r::kHidDataReportId) {
        if (!s.hidCommandSeen) return refuse(r::Refusal::HidDataBeforeCommand);
        const std::size_t room = s.hidExpected - s.download.size();
        const std::size_t take = std::min(room, L - 1);
        // The last report carries the image's end and then nothing but the padding.
        for (std::size_t i = 1 + take; i < L; ++i) {
            if (report[i] != r::kHidTail) return refuse(r::Refusal::HidDataTail);
        }
        s.download.insert(s.download.end(), report.begin() + 1, report.begin() + 1 + static_cast<std::ptrdiff_t>(take));
        w.written = report.size();
        w.transferUs = TransferMicroseconds(report.size(), s.timing.hidBytesPerSec);
        if (s.download.size() == s.hidExpected) s.RunDownloadedImage(s.now);
        return w;
    }
    return refuse(r::Refusal::HidReportId);
}

}  // namespace qvemu
