// The player's mass-storage side: standard SCSI commands on the data drives and the vendor
// command set, checked as strictly as the firmware checks them.
#include <algorithm>
#include <cstring>

#include "emulator/QvEmuPlayer.h"
#include "emulator/QvEmuPlayerState.h"
#include "emulator/QvEmuRules.h"

namespace qvemu {

namespace r = rules;

namespace {

// Builds an 18-byte sense block in fixed format. Status 2 is CHECK CONDITION, and the 10 in byte 7
// counts the bytes after byte 7 (18 - 8). Clearing dataInLength matters because a command that
// fails must not also report data, and HandleScsi uses that length for the transfer time.
void Sense(ScsiReply& reply, std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
    reply.status = 2;
    reply.sense.fill(0);
    reply.sense[0] = 0x70;
    reply.sense[2] = key;
    reply.sense[7] = 10;
    reply.sense[12] = asc;
    reply.sense[13] = ascq;
    reply.senseLength = 18;
    reply.dataInLength = 0;
}

// Splits a 16-bit device error over the two additional sense bytes, high byte first, under the
// vendor key. A code of 0x1234 leaves as ASC 0x12 and ASCQ 0x34, and the host joins them again.
void DeviceError(ScsiReply& reply, std::uint16_t code) {
    Sense(reply, r::kKeyVendor, static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code));
}

// A refusal of the rule table: its sense, recorded as the player's last refusal.
void Refuse(Player::State& s, ScsiReply& reply, r::Refusal why) {
    const r::RefusalRule& rule = r::RuleOf(why);
    // The rule supplies only the key and ASC, so the ASCQ of a refusal is zero.
    Sense(reply, rule.key, rule.asc, 0);
    s.Refuse(why);
}

// Copies a reply of n bytes into the host's room (a shorter room takes the first bytes, as an
// allocation length does).
void Give(ScsiReply& reply, std::span<std::uint8_t> in, const std::uint8_t* data, std::size_t n) {
    const std::size_t k = std::min(n, in.size());
    // An empty host buffer may have a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (k) std::memcpy(in.data(), data, k);
    reply.dataInLength = k;
}

// A vendor reply: the host must have asked for exactly its length.
void Answer(Player::State& s, ScsiReply& reply, std::span<std::uint8_t> in, const std::uint8_t* data, std::size_t n) {
    // Unlike Give, no shortening is done here: asking 4 bytes of a 2-byte reply is refused, and so
    // is asking 1.
    if (in.size() != n) {
        Refuse(s, reply, r::Refusal::VendorReplyLength);
        return;
    }
    Give(reply, in, data, n);
}

// True when the bytes from first to the end are all zero. A first at or past the end leaves
// nothing to test and gives true, so the caller must check the length of the command block itself.
bool ZeroFrom(std::span<const std::uint8_t> cdb, std::size_t first) {
    for (std::size_t i = first; i < cdb.size(); ++i) {
        if (cdb[i] != 0) return false;
    }
    return true;
}

}  // namespace

// Takes one command through fixed stages: is the player reachable, do fault rules match, is the
// LUN valid, then the standard or vendor handler. Both handlers report only through reply, so the
// shared steps at the end (corrupting data, keeping the sense, working out the transfer time) see
// the outcome of either.
ScsiReply Player::HandleScsi(std::uint8_t lun, std::span<const std::uint8_t> cdb, HostDirection direction,
                             std::span<const std::uint8_t> dataOut, std::span<std::uint8_t> dataIn) {
    State& s = *m_state;
    ScsiReply reply;
    const Mode mode = CurrentMode();
    // Outside these three modes no command is answered: the reply is marked undelivered and
    // carries no sense. This comes before the fault rules, so such a command does not reach them.
    if (mode != Mode::Hostlink && mode != Mode::Limited && mode != Mode::Updater) {
        reply.delivered = false;
        return reply;
    }
    if (cdb.empty()) {
        // This must come before cdb[0] is read. The early return skips the end of the method, so
        // the sense is stored here by hand for a later REQUEST SENSE.
        Refuse(s, reply, r::Refusal::CdbEmpty);
        s.lastSense = reply.sense;
        return reply;
    }
    const std::uint8_t opcode = cdb[0];
    const bool vendor = opcode == 0xC0 || opcode == 0xC1;
    // For a vendor command the second byte selects the operation and is part of what a fault rule
    // matches. Standard commands, and a vendor block of one byte, give -1 instead.
    const int code = vendor && cdb.size() > 1 ? cdb[1] : -1;

    // Every rule counts every command, whichever of them fires.
    const bool disconnect = s.Match(FaultKind::Disconnect, opcode, code) != nullptr;
    const FaultRule* failing = s.Match(FaultKind::DeviceError, opcode, code);
    const bool hang = s.Match(FaultKind::NeverCompletes, opcode, code) != nullptr;
    // A disconnect wins over a hang when both match. The player state goes to unplugged, with no
    // LUNs and no pending step or leave time, before the host sees the undelivered reply.
    if (disconnect) {
        s.plugged = false;
        s.mode = Mode::Off;
        s.lunCount = 0;
        s.pending = Pending::None;
        s.leaveAt = 0;
        s.Touch();
        reply.delivered = false;
        return reply;
    }
    // The command is not carried out at all: neither handler runs, and the stored sense stays as
    // it was.
    if (hang) {
        reply.completes = false;
        return reply;
    }
    // A bad LUN is reported ahead of an injected device error, although the rule for that error
    // has been matched by now. An injected error in turn replaces the handler, so the command has
    // no effect on the drives.
    if (lun >= s.lunCount) {
        Refuse(s, reply, r::Refusal::LunNotSupported);
    } else if (failing) {
        DeviceError(reply, failing->errorCode);
    } else if (vendor) {
        HandleVendor(cdb, direction, dataOut, dataIn, reply);
    } else {
        HandleStandard(lun, cdb, dataOut, dataIn, reply);
    }
    // Corruption is asked for only when a command succeeded and returned data, which also keeps
    // the index in range. One byte in the middle is inverted: for 512 bytes it is byte 256. Status
    // and length stay good, so only a check of the contents can notice.
    if (reply.status == 0 && reply.dataInLength > 0 && s.Match(FaultKind::CorruptRead, opcode, code)) {
        dataIn[reply.dataInLength / 2] ^= 0xFF;
    }
    // A success leaves the older sense in place, so a failure can still be read after other
    // commands have succeeded. REQUEST SENSE is what clears it.
    if (reply.status != 0) s.lastSense = reply.sense;
    // Data sent by the host counts even if the command was refused, while the data-in part is what
    // the reply really holds, zero after a failure.
    reply.transferUs = TransferMicroseconds(dataOut.size() + reply.dataInLength, s.timing.massStorageBytesPerSec);
    return reply;
}

// Handles the standard commands for one data drive. The checks on length and data phase come
// first, so the cases below can index the block freely within its 6 or 10 bytes.
void Player::HandleStandard(std::uint8_t lun, std::span<const std::uint8_t> cdb,
                            std::span<const std::uint8_t> dataOut, std::span<std::uint8_t> dataIn,
                            ScsiReply& reply) {
    State& s = *m_state;
    const std::uint8_t opcode = cdb[0];
    const auto data = s.DataDrives();
    // A LUN can be valid and still have no data drive behind it. Then medium is null: INQUIRY and
    // REQUEST SENSE still work, while the commands that need a medium answer "not ready".
    const DriveRecord* medium = lun < data.size() ? data[lun] : nullptr;
    // The opcode's range fixes the length of the block: 0x12 is below 0x20 and needs 6 bytes, 0x28
    // is below 0x60 and needs 10. From 0x60 up the length is 0, which is refused as an unknown
    // opcode and not as a wrong length.
    const std::size_t groupLength = opcode < 0x20 ? 6 : opcode < 0x60 ? 10 : 0;
    if (groupLength == 0 || cdb.size() != groupLength) {
        Refuse(s, reply, groupLength == 0 ? r::Refusal::StandardOpcode : r::Refusal::StandardCdbLength);
        return;
    }
    // WRITE(10) is the one command here that takes data from the host. Any other opcode arriving
    // with data-out is refused before its case is reached.
    const bool dataIsIn = opcode != 0x2A;
    if ((dataIsIn && !dataOut.empty()) || (!dataIsIn && !dataIn.empty())) {
        Refuse(s, reply, r::Refusal::StandardDataPhase);
        return;
    }
    switch (opcode) {
        case 0x00:  // TEST UNIT READY
            if (!medium) Sense(reply, r::kKeyNotReady, r::kAscMediumNotPresent, 0);
            return;
        case 0x03: {  // REQUEST SENSE
            // The copy is taken before the stored sense is cleared, so a failure is handed out
            // once and the next request finds none.
            std::array<std::uint8_t, 18> sense = s.lastSense;
            // Sense() puts 0x70 in byte 0 of every block it builds, so a zero there means nothing
            // is stored. The reply is then a well-formed block with key 0, "no sense".
            if (sense[0] == 0) {
                sense.fill(0);
                sense[0] = 0x70;
                sense[7] = 10;
            }
            s.lastSense.fill(0);
            // Two limits apply: the allocation length in byte 4 here, and the room of the host in
            // Give. An allocation length of 8 returns the first 8 of the 18 bytes.
            Give(reply, dataIn, sense.data(), std::min<std::size_t>(cdb[4], sense.size()));
            return;
        }
        case 0x12: {  // INQUIRY
            // Only the standard inquiry data exists, so a request for a vital product data page,
            // or a page code without that bit, is refused.
            if ((cdb[1] & 0x01) || cdb[2] != 0) {
                Refuse(s, reply, r::Refusal::InquiryEvpdOrPage);
                return;
            }
            if (cdb[5] != 0) {
                Refuse(s, reply, r::Refusal::InquiryControl);
                return;
            }
            const UsbIdentity u = Usb();
            std::uint8_t inq[96] = {};
            inq[0] = 0x00;  // direct-access block device
            inq[1] = 0x80;  // removable
            inq[2] = 0x02;
            inq[3] = 0x02;
            // The additional length counts what follows byte 4: 96 - 5 = 91.
            inq[4] = sizeof inq - 5;
            // The three texts go into fixed fields of 8, 16 and 4 bytes, copied without looking
            // for a terminator. The identity must supply at least that many characters, padded if
            // the name is shorter.
            std::memcpy(inq + 8, u.inquiryVendor.data(), 8);
            std::memcpy(inq + 16, u.inquiryProduct.data(), 16);
            std::memcpy(inq + 32, u.inquiryRevision.data(), 4);
            // The allocation length is 16 bits wide, in bytes 3 and 4, unlike the single byte in
            // REQUEST SENSE and MODE SENSE.
            Give(reply, dataIn, inq, std::min<std::size_t>(GetBe16(cdb.data() + 3), sizeof inq));
            return;
        }
        case 0x1A: {  // MODE SENSE(6)
            // The header alone: no block descriptors, not write-protected; the player keeps
            // no mode pages, so a request for one page is refused and "all pages" is empty.
            const std::uint8_t page = cdb[2] & 0x3F;
            // The one bit allowed in byte 1 is 0x08, by which a host declines block descriptors;
            // none are sent either way. The mask on the page drops the two top bits, so current,
            // changeable, default and saved values get the same answer.
            if ((cdb[1] & ~0x08) != 0 || (page != 0x00 && page != 0x3F) || cdb[3] != 0) {
                Refuse(s, reply, r::Refusal::ModeSenseField);
                return;
            }
            if (!medium) {
                Sense(reply, r::kKeyNotReady, r::kAscMediumNotPresent, 0);
                return;
            }
            // The leading 3 is the count of bytes after it, so the header describes itself as
            // complete.
            const std::uint8_t header[4] = {3, 0, 0, 0};
            Give(reply, dataIn, header, std::min<std::size_t>(cdb[4], sizeof header));
            return;
        }
        case 0x25: {  // READ CAPACITY(10)
            if (!ZeroFrom(cdb, 1)) {
                Refuse(s, reply, r::Refusal::ReadCapacityField);
                return;
            }
            if (!medium) {
                Sense(reply, r::kKeyNotReady, r::kAscMediumNotPresent, 0);
                return;
            }
            std::uint8_t cap[8];
            // The reply names the last block and not the number of blocks: a drive of 1000 sectors
            // reports 999.
            const std::uint64_t last = medium->sectors - 1;
            // A last block beyond 32 bits is reported as 0xFFFFFFFF, the value by which a host
            // knows that this command cannot express the size.
            PutBe32(cap, last > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(last));
            PutBe32(cap + 4, medium->sectorSize);
            Give(reply, dataIn, cap, sizeof cap);
            return;
        }
        case 0x28:    // READ(10)
        case 0x2A: {  // WRITE(10)
            if (cdb[1] != 0 || cdb[6] != 0 || cdb[9] != 0) {
                Refuse(s, reply, r::Refusal::ReadWriteField);
                return;
            }
            if (!medium) {
                Sense(reply, r::kKeyNotReady, r::kAscMediumNotPresent, 0);
                return;
            }
            const std::uint64_t lba = GetBe32(cdb.data() + 2);
            const std::uint64_t count = GetBe16(cdb.data() + 7);
            // Both values are 64 bits wide here, so the sum of a 32-bit address and a 16-bit count
            // cannot wrap. With 1000 sectors, address 992 and count 8 pass; count 9 is refused.
            if (lba + count > medium->sectors) {
                Refuse(s, reply, r::Refusal::ReadWriteRange);
                return;
            }
            const std::size_t bytes = static_cast<std::size_t>(count * medium->sectorSize);
            const std::size_t host = opcode == 0x28 ? dataIn.size() : dataOut.size();
            // The host's buffer must match the block count exactly. The copy below relies on this,
            // as it moves bytes without looking at the buffer again.
            if (host != bytes) {
                Refuse(s, reply, r::Refusal::ReadWriteLength);
                return;
            }
            // A count of zero is a success that touches no image, yet its address has still been
            // checked against the drive.
            if (bytes == 0) return;
            const std::uint64_t offset = lba * medium->sectorSize;
            if (opcode == 0x28) {
                if (!m_backing.ReadImage(medium->imageId, offset, dataIn.data(), bytes)) {
                    Sense(reply, r::kKeyMediumError, r::kAscReadError, 0);
                    return;
                }
                // Set only after the image was read, so a failed read reports no data even though
                // the buffer may have been written.
                reply.dataInLength = bytes;
            } else if (!m_backing.WriteImage(medium->imageId, offset, dataOut.data(), bytes)) {
                Sense(reply, r::kKeyMediumError, r::kAscWriteError, 0);
            }
            return;
        }
        default:
            Refuse(s, reply, r::Refusal::StandardOpcode);
            return;
    }
}

// Handles the vendor command set from the rule table. The order of the checks decides which
// refusal a host sees when several things are wrong: unknown or not offered, length, reserved
// bytes, data phase, direction. Only then does the operation run, so a refused command changes no
// drive.
void Player::HandleVendor(std::span<const std::uint8_t> cdb, HostDirection direction,
                          std::span<const std::uint8_t> dataOut, std::span<std::uint8_t> dataIn, ScsiReply& reply) {
    State& s = *m_state;
    const PlayerIdentity& id = s.id;
    if (cdb.size() < 2) {
        Refuse(s, reply, r::Refusal::VendorCdbTooShort);
        return;
    }
    const r::VendorCommandRule* rule = r::FindVendorCommand(cdb[0], cdb[1]);
    // A command that exists but is not offered at this protocol major version is refused exactly
    // like an unknown one.
    if (!rule || !r::IsOffered(rule->offered, s.protocol.major)) {
        Refuse(s, reply, r::Refusal::VendorNotOffered);
        return;
    }
    if (cdb.size() != r::kVendorCdbLength) {
        Refuse(s, reply, r::Refusal::VendorCdbLength);
        return;
    }
    // Bytes after the command's last field must be zero. With lastField 2, bytes 3 onward are
    // tested, so a stray parameter is refused and not ignored.
    if (!ZeroFrom(cdb, rule->lastField + 1u)) {
        Refuse(s, reply, r::Refusal::VendorReservedByte);
        return;
    }
    // For a command with data, the buffer of the other direction must be empty and the stated
    // direction must agree. The size of the used buffer is not judged here; Answer or the
    // operation itself does that.
    const bool phaseOk = rule->phase == r::Phase::In    ? dataOut.empty() && direction == HostDirection::In
                         : rule->phase == r::Phase::Out ? dataIn.empty() && direction == HostDirection::Out
                                                        : dataOut.empty() && dataIn.empty();
    if (!phaseOk) {
        Refuse(s, reply, r::Refusal::VendorDataPhase);
        return;
    }
    // A command without data goes out as a data-out command with nothing in it.
    if (rule->phase == r::Phase::None && direction != HostDirection::Out) {
        Refuse(s, reply, r::Refusal::VendorNoDataDirection);
        return;
    }

    // Starts as zeros, so a type that the switches below do not fill in is answered with zeros of
    // its proper length. A fixed-length reply built here has to fit in 64 bytes.
    std::uint8_t buf[64] = {};
    switch (rule->op) {
        case r::VendorOp::GetProtocolVersion:
            buf[0] = s.protocol.major;
            buf[1] = s.protocol.minor;
            Answer(s, reply, dataIn, buf, 2);
            return;
        case r::VendorOp::GetChipMajorRevId:
            PutBe16(buf, id.chipMajorRevId);
            Answer(s, reply, dataIn, buf, 2);
            return;
        case r::VendorOp::GetRomRevId:
            PutBe16(buf, id.romRevId);
            Answer(s, reply, dataIn, buf, 2);
            return;
        case r::VendorOp::GetLogicalMediaInfo: {
            const std::uint8_t type = cdb[2];
            // The range test must come first, since it guards the table lookup. A rejected type
            // gets the device's own error code, while a type known but not offered at this version
            // is a refusal.
            if (type >= std::size(r::kMediaInfoTypes) || r::kMediaInfoTypes[type].length == r::kRejected) {
                DeviceError(reply, r::kErrInvalidMediaInfo);
                return;
            }
            const r::InfoTypeRule& t = r::kMediaInfoTypes[type];
            if (!r::IsOffered(t.offered, s.protocol.major)) {
                Refuse(s, reply, r::Refusal::MediaInfoNotOffered);
                return;
            }
            switch (type) {
                case 0: PutBe16(buf, 1); break;
                case 1: PutBe64(buf, id.capacityBytes); break;
                case 6: buf[0] = id.mediaType; break;
                case 7: PutBe32(buf, id.pageSize * 64); break;
                case 9: buf[0] = id.systemMedia ? 1 : 0; break;
                case 11: PutBe32(buf, id.pageSize); break;
                case 12: PutBe32(buf, id.nandManufacturer); break;
                case 13: std::memcpy(buf, id.nandId.data(), 8); break;
                case 14: PutBe32(buf, id.chipSelects); break;
                default: break;
            }
            // Such a type has no length of its own: whatever room the host gives is filled with
            // zeros and reported as full.
            if (t.length == r::kCallerLength) {
                std::fill(dataIn.begin(), dataIn.end(), std::uint8_t{0});
                reply.dataInLength = dataIn.size();
            } else {
                Answer(s, reply, dataIn, buf, static_cast<std::size_t>(t.length));
            }
            return;
        }
        case r::VendorOp::GetLogicalDriveInfo: {
            const DriveRecord* d = s.DriveByNumber(cdb[2]);
            const std::uint8_t type = cdb[3];
            // The drive is judged before the type, so a request with both wrong reports the drive
            // number.
            if (!d) {
                DeviceError(reply, r::kErrInvalidDriveNumber);
                return;
            }
            if (type >= std::size(r::kDriveInfoTypes)) {
                DeviceError(reply, r::kErrInvalidDriveInfo);
                return;
            }
            switch (type) {
                case 0:
                case 1: PutBe32(buf, d->sectorSize); break;
                case 2: PutBe64(buf, d->SizeBytes()); break;
                case 3: PutBe32(buf, d->type); break;
                case 4: PutBe64(buf, d->sectors); break;
                case 5: PutBe32(buf, d->tag); break;
                case 7:
                case 8: {
                    // Types 7 and 8 share one layout: major, minor and revision as three
                    // big-endian 16-bit numbers, 6 bytes in all. SetLogicalDriveInfo takes them in
                    // the same order.
                    const Version3& v = type == 7 ? d->componentVersion : d->productVersion;
                    PutBe16(buf, v.major);
                    PutBe16(buf + 2, v.minor);
                    PutBe16(buf + 4, v.revision);
                    break;
                }
                default: break;
            }
            const int length = r::kDriveInfoTypes[type];
            if (length == r::kCallerLength) {
                std::fill(dataIn.begin(), dataIn.end(), std::uint8_t{0});
                reply.dataInLength = dataIn.size();
            } else {
                Answer(s, reply, dataIn, buf, static_cast<std::size_t>(length));
            }
            return;
        }
        case r::VendorOp::GetLogicalTable: {
            const std::size_t entries = cdb[2];
            // Two bytes of drive count, then 11 bytes an entry: number, type, tag and an 8-byte
            // size. Asking for 3 entries makes 2 + 33 = 35 bytes, and the host must expect exactly
            // that.
            std::vector<std::uint8_t> table(2 + 11 * entries, 0);
            // This is the number of drives that exist, not the number returned, so a host can ask
            // for 0 entries first and size its next request from the answer.
            PutBe16(table.data(), static_cast<std::uint16_t>(s.drives.size()));
            // Stops at whichever runs out first. Entries asked for beyond the last drive stay
            // zero, and drives beyond the request are left out.
            for (std::size_t i = 0; i < entries && i < s.drives.size(); ++i) {
                std::uint8_t* e = table.data() + 2 + 11 * i;
                const DriveRecord& d = s.drives[i];
                e[0] = d.number;
                e[1] = d.type;
                e[2] = d.tag;
                PutBe64(e + 3, d.SizeBytes());
            }
            Answer(s, reply, dataIn, table.data(), table.size());
            return;
        }
        case r::VendorOp::AllocateLogicalMedia: {
            const std::size_t count = cdb[2];
            if (dataOut.size() != 11 * count) {
                Refuse(s, reply, r::Refusal::AllocationPayload);
                return;
            }
            std::vector<AllocationRequest> request;
            for (std::size_t i = 0; i < count; ++i) {
                const std::uint8_t* e = dataOut.data() + 10 * i;
                request.push_back({e[0], e[1], GetBe64(e + 2)});
            }
            if (auto e = Allocate(request)) DeviceError(reply, e);
            return;
        }
        case r::VendorOp::EraseLogicalMedia:
            if (cdb[2] > 1) {
                Refuse(s, reply, r::Refusal::EraseKeepFlag);
                return;
            }
            EraseMedia(cdb[2] == 1);
            // The erase itself is done at once; busyMs only tells the host side how long the
            // player would be occupied.
            reply.busyMs = s.timing.eraseMediaMs;
            return;
        case r::VendorOp::ReadLogicalDriveSector:
        case r::VendorOp::WriteLogicalDriveSector: {
            const bool read = rule->op == r::VendorOp::ReadLogicalDriveSector;
            const DriveRecord* d = s.DriveByNumber(cdb[2]);
            const std::uint64_t start = GetBe64(cdb.data() + 3);
            const std::uint64_t count = GetBe32(cdb.data() + 11);
            if (!d) {
                DeviceError(reply, r::kErrInvalidDriveNumber);
                return;
            }
            // Written as a subtraction because start is a full 64-bit number and start + count
            // could wrap. With 1000 sectors and start 990, count 10 passes and 11 fails; the first
            // test keeps the subtraction from going below zero.
            if (start > d->sectors || count > d->sectors - start) {
                DeviceError(reply, r::kErrSectorOutOfBounds);
                return;
            }
            const std::uint64_t bytes = count * d->sectorSize;
            // Compared in 64 bits before any narrowing, so the casts to size_t below cannot lose
            // anything: the value equals the size of a real buffer.
            if ((read ? dataIn.size() : dataOut.size()) != bytes) {
                Refuse(s, reply, r::Refusal::SectorTransferLength);
                return;
            }
            if (bytes == 0) return;
            const std::uint64_t offset = start * d->sectorSize;
            if (read) {
                if (!m_backing.ReadImage(d->imageId, offset, dataIn.data(), static_cast<std::size_t>(bytes))) {
                    DeviceError(reply, r::kErrReadFailure);
                    return;
                }
                reply.dataInLength = static_cast<std::size_t>(bytes);
            } else if (!m_backing.WriteImage(d->imageId, offset, dataOut.data(), static_cast<std::size_t>(bytes))) {
                DeviceError(reply, r::kErrWriteFailure);
            }
            return;
        }
        case r::VendorOp::SetLogicalDriveInfo: {
            DriveRecord* d = s.DriveByNumber(cdb[2]);
            const std::uint8_t type = cdb[3];
            if (!d) {
                DeviceError(reply, r::kErrInvalidDriveNumber);
                return;
            }
            if (type != 7 && type != 8) {
                DeviceError(reply, r::kErrInvalidDriveInfo);
                return;
            }
            // A reference into the drive's record, so the assignment changes the stored version.
            // Only the two version types can be set; the others are refused above.
            Version3& v = type == 7 ? d->componentVersion : d->productVersion;
            v = {GetBe16(cdb.data() + 4), GetBe16(cdb.data() + 6), GetBe16(cdb.data() + 8)};
            s.Touch();
            return;
        }
        case r::VendorOp::EraseLogicalDrive: {
            DriveRecord* d = s.DriveByNumber(cdb[2]);
            if (!d) {
                DeviceError(reply, r::kErrInvalidDriveNumber);
                return;
            }
            // The image goes first. If that fails, the versions and the Janus flag keep their
            // values and still describe the drive.
            if (!m_backing.EraseImage(d->imageId)) {
                DeviceError(reply, r::kErrDriveHardware);
                return;
            }
            d->componentVersion = {};
            d->productVersion = {};
            // Erasing the Janus drive takes its header away, so the flag is dropped with it; in
            // these commands it is InitializeJanus that sets it again.
            if (d->type == 2 && d->tag == r::kTagJanus) s.janusOk = false;
            s.Touch();
            return;
        }
        case r::VendorOp::ChipReset:
            // The three resets differ only in the pending step they hand over; nothing is
            // restarted inside this command.
            s.AcknowledgeReset(Pending::BootApplication);
            return;
        case r::VendorOp::ResetToRecovery:
            s.AcknowledgeReset(Pending::EnterRecovery);
            return;
        case r::VendorOp::ResetToUpdater:
            if (GetBe32(cdb.data() + 2) != 0) {
                Refuse(s, reply, r::Refusal::ResetToUpdaterParameter);
                return;
            }
            s.AcknowledgeReset(Pending::BootUpdaterDrive);
            return;
        case r::VendorOp::InitializeJanus: {
            const DriveRecord* d = s.DriveByTypeTag(2, r::kTagJanus);
            if (!d) {
                DeviceError(reply, r::kErrDriveMediaNotAllocated);
                return;
            }
            std::uint8_t h[32];
            // The size test guards the read: a drive smaller than the 32-byte header is reported
            // as a read failure without touching the image.
            if (d->SizeBytes() < sizeof h || !m_backing.ReadImage(d->imageId, 0, h, sizeof h)) {
                DeviceError(reply, r::kErrReadFailure);
                return;
            }
            static const std::uint8_t zeros[16] = {};
            // The header is 16 zero bytes, two magic numbers, version, header length and sector
            // count, all little-endian. The last field ties it to this drive: a header written for
            // another size does not pass. Only the low 32 bits of the sector count are compared.
            const bool header = std::memcmp(h, zeros, 16) == 0 && GetLe32(h + 16) == r::kJanusMagic1 &&
                                GetLe32(h + 20) == r::kJanusMagic2 && GetLe16(h + 24) == r::kJanusVersion &&
                                GetLe16(h + 26) == r::kJanusHeaderWords &&
                                GetLe32(h + 28) == static_cast<std::uint32_t>(d->sectors);
            if (!header) {
                DeviceError(reply, r::kErrDriveNotInitialized);
                return;
            }
            // Reached only after the header was accepted. A failed attempt returns earlier and
            // leaves the flag as it was.
            s.janusOk = true;
            s.Touch();
            reply.busyMs = s.timing.janusInitMs;
            return;
        }
        case r::VendorOp::GetJanusStatus:
            // Zero means valid and 1 means not, the reverse of a usual truth value.
            buf[0] = JanusValid() ? 0 : 1;
            Answer(s, reply, dataIn, buf, 1);
            return;
        case r::VendorOp::InitializeDataStore:
            if (cdb[2] != 0) {
                DeviceError(reply, r::kErrInvalidInformation);
                return;
            }
            if (s.drives.empty()) {
                DeviceError(reply, r::kErrMediaNotAllocated);
                return;
            }
            // No drive or state changes here; success needs allocated drives and shows only as
            // busy time.
            reply.busyMs = s.timing.dataStoreInitMs;
            return;
        case r::VendorOp::GetDeviceProperties:
            if (cdb[2] > 1) {
                DeviceError(reply, r::kErrInvalidInformation);
                return;
            }
            // Little-endian, unlike the other multi-byte numbers this method puts in its replies.
            PutLe32(buf, cdb[2] == 0 ? id.externalRamMb : id.virtualRamMb);
            Answer(s, reply, dataIn, buf, 4);
            return;
        case r::VendorOp::GetChipSerialNumber:
            if (cdb[2] == 0) {
                buf[0] = static_cast<std::uint8_t>(id.serial.size());
                Answer(s, reply, dataIn, buf, 2);
            } else if (cdb[2] == 1) {
                // The serial number fits itself to the host's room: longer room is padded with
                // zeros, shorter room gets the first bytes. A 16-byte serial in 20 bytes of room
                // ends in 4 zeros.
                std::fill(dataIn.begin(), dataIn.end(), std::uint8_t{0});
                std::memcpy(dataIn.data(), id.serial.data(), std::min(dataIn.size(), id.serial.size()));
                reply.dataInLength = dataIn.size();
            } else {
                DeviceError(reply, r::kErrInvalidInformation);
            }
            return;
    }
}

}  // namespace qvemu
