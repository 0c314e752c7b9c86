/*
 * Runs the device side of a player update over USB mass storage: it finds the volumes, reads the
 * player's drive allocation table, decides whether the media must be allocated anew, and erases,
 * writes and verifies the drives. The constructor makes the drive objects from the configuration;
 * Open then asks for the protocol version and the table, and BindDrives hands each drive its entry
 * and the transport. The methods share the Impl fields, above all allocationTable: after a new
 * read into it the drives must be rebound, or they keep the drive numbers of the old one. Short
 * commands go through Send, the two store initializations through a worker thread. UnlockVolumes
 * ends in CloseTransport, which takes the transport away from the drives, so a new Open must come
 * before they are used again.
 */
#include "device/msc/QvUsbMscDev.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "config/QvConfigInfo.h"
#include "transport/ddi/QvDdiApi.h"
#include "transport/ddi/QvDdiCommands.h"
#include "transport/scsi/QvScsi.h"
#include "transport/scsi/QvScsi_Nt.h"
#include "foundation/QvChecked.h"
#include "foundation/QvFormat.h"
#include "foundation/QvGlobals.h"
#include "foundation/QvProgress.h"
#include "media/QvDataDrive.h"
#include "media/QvDriveArrays.h"
#include "firmware/QvFwComponent.h"
#include "media/QvHiddenDataDrive.h"
#include "media/QvSystemDrive.h"
#include "device/msc/QvMscImpl.h"

// The fields of the device object; the data-area services in QvMscDataArea.cpp share them.
CQvUsbMscDev::CQvUsbMscDev(CQvOwner* owner) : CQvDevice(owner, "CQvUsbMscDev"), m_impl(new Impl) {
    Impl& d = *m_impl;
    CQvConfigInfo* config = owner ? owner->GetConfig() : nullptr;
    // Without an owner the language falls back to 0x0409, the Windows identifier of US English.
    const std::uint16_t lang = owner ? owner->GetFirmwareLanguage() : 0x0409;
    std::uint8_t dataCount = 0;
    std::uint8_t systemCount = 0;
    std::uint8_t hiddenCount = 0;
    // Without a configuration the three counts stay 0: the arrays below are made empty and the
    // binding loops do nothing.
    if (config) {
        config->GetDriveCount(d.configDriveCount);
        config->CountDataDrives(dataCount);
        config->CountSystemDrives(systemCount);
        config->CountHiddenDataDrives(hiddenCount);
    }
    d.dataDriveCount = dataCount;
    d.systemDriveCount = systemCount;
    d.hiddenDriveCount = hiddenCount;

    // new with nothrow gives null instead of throwing, so failure has two forms checked below: no
    // array object at all, or an array that recorded an error while it was built.
    d.dataDrives.reset(new (std::nothrow) CQvDataDrivePtrArray(dataCount));
    d.systemDrives.reset(new (std::nothrow) CQvSystemDrivePtrArray(systemCount, lang));
    d.hiddenDrives.reset(new (std::nothrow) CQvHiddenDataDrivePtrArray(hiddenCount, lang));
    if (!d.dataDrives || !d.systemDrives || !d.hiddenDrives || d.dataDrives->GetLastError() != QV_OK ||
        d.systemDrives->GetLastError() != QV_OK || d.hiddenDrives->GetLastError() != QV_OK) {
        m_lastError = QV_E_NO_MEMORY;
        return;
    }

    // Data drives: the configured entries of type 0, in table order.
    std::uint8_t next = 0;
    // i walks the configuration table and next the drive objects. Both limits are needed: the
    // table also holds entries of other types, and the array has only dataCount places.
    for (std::uint8_t i = 0; config && i < d.configDriveCount && next < dataCount; ++i) {
        std::uint32_t type = 0;
        std::uint8_t tag = 0;
        if (config->GetDriveType(i, type) != QV_OK || type != 0) continue;
        config->GetDriveTag(i, tag);
        if (CQvDataDrive* drive = d.dataDrives->Get(next)) {
            drive->SetConfigIndex(i);
            drive->SetTag(tag);
        }
        ++next;
    }
    // System drives: the configured system entries (type 1, tag not 0xFF) from the entry tagged
    // 0x50 on, then those before it; each drive is bound to a system entry, never to whatever
    // entry follows the first one.
    std::uint8_t first = 0;
    // When no first system entry is found the walk starts at entry 0, so the other system entries
    // are still bound.
    if (config && config->FindFirstSystemEntry(first) != QV_OK) first = 0;
    next = 0;
    for (std::uint32_t n = 0; config && n < d.configDriveCount && next < systemCount; ++n) {
        // The walk goes once round the table: with 6 entries and first = 2 it visits 2, 3, 4, 5,
        // 0, 1. n is 32 bits wide, so the sum cannot wrap before the remainder is taken, and the
        // loop condition keeps the divisor from being 0.
        const std::uint8_t i = static_cast<std::uint8_t>((first + n) % d.configDriveCount);
        std::uint32_t type = 0;
        std::uint8_t tag = 0;
        if (config->GetDriveType(i, type) != QV_OK || type != kQvDriveTypeSystem) continue;
        config->GetDriveTag(i, tag);
        // An entry tagged 0xFF gets no drive object and uses up no place, because next is not
        // advanced here.
        if (tag == 0xFF) continue;
        if (CQvSystemDrive* drive = d.systemDrives->Get(next)) {
            drive->SetConfigIndex(i);
            drive->SetTag(tag);
        }
        // The place counts as used even when Get gave no drive, so that later entries keep their
        // positions.
        ++next;
    }
    // Hidden drives: the d-th takes the d-th configured entry of type 2 (in the product's own
    // table those are the entries right after the first data drive). Another entry's tag would
    // leave the protected-content drive out of the allocation and ask for a drive twice.
    next = 0;
    for (std::uint8_t i = 0; config && i < d.configDriveCount && next < hiddenCount; ++i) {
        std::uint32_t type = 0;
        std::uint8_t tag = 0;
        if (config->GetDriveType(i, type) != QV_OK || type != kQvDriveTypeHiddenData) continue;
        config->GetDriveTag(i, tag);
        if (CQvHiddenDataDrive* drive = d.hiddenDrives->Get(next)) {
            drive->SetConfigIndex(i);
            drive->SetTag(tag);
        }
        ++next;
    }
    // The transport comes last, and its result is what the constructor leaves in m_lastError. The
    // drives know nothing of it yet; they receive it from BindDrives during Open.
    m_lastError = CreateTransport();
}

CQvUsbMscDev::~CQvUsbMscDev() {
    // The order matters: the drives let go of their components, then CloseTransport clears their
    // transport pointers, and only then is the transport destroyed, so no drive is left pointing
    // at it.
    ResetDrives();
    CloseTransport();
    m_impl->transport.reset();
}

// The device keeps ownership. The pointer goes stale when CreateTransport replaces the transport
// or the device is destroyed.
CQvScsi* CQvUsbMscDev::GetTransport() const { return m_impl->transport.get(); }

QvResult CQvUsbMscDev::CreateTransport() {
    // Only these five kinds of operating system get a transport. The check stands before the
    // reset, so on other systems an existing transport is left alone.
    const int kind = g_globals.GetOsKind();
    if (kind != 2 && kind != 3 && kind != 4 && kind != 7 && kind != 8) return QV_E_OS_NOT_SUPPORTED;
    m_impl->transport.reset(new (std::nothrow) CQvScsi_Nt(m_owner));
    if (!m_impl->transport) return QV_E_NO_MEMORY;
    return m_impl->transport->GetLastError();
}

QvResult CQvUsbMscDev::CloseTransport() {
    // Closes the connection but keeps the transport object, so that the next Open can use it again
    // without creating one. The arrays are tested for null because the constructor may have run
    // out of memory, and the destructor still comes through here.
    Impl& d = *m_impl;
    QvResult r = QV_OK;
    if (d.transport) r = d.transport->Close();
    // Closing ends the hold on the first volume, so a later UnlockVolumes must not try to unlock
    // it again.
    d.holdsLock = false;
    for (std::uint32_t i = 0; d.dataDrives && i < d.dataDrives->GetCount(); ++i)
        if (CQvDataDrive* drive = d.dataDrives->Get(i)) drive->SetTransport(nullptr);
    for (std::uint32_t i = 0; d.systemDrives && i < d.systemDrives->GetCount(); ++i)
        if (CQvSystemDrive* drive = d.systemDrives->Get(i)) drive->SetTransport(nullptr);
    for (std::uint32_t i = 0; d.hiddenDrives && i < d.hiddenDrives->GetCount(); ++i)
        if (CQvHiddenDataDrive* drive = d.hiddenDrives->Get(i)) drive->SetTransport(nullptr);
    return r;
}

QvResult CQvUsbMscDev::ResetDrives() {
    // Drops what was loaded for the last open: the drives' firmware components, both version
    // arrays and the chip revision. Tags and configuration indexes stay, since only the
    // constructor assigns them here, and so does the firmware flags word until another image
    // supplies one.
    Impl& d = *m_impl;
    for (std::uint32_t i = 0; d.dataDrives && i < d.dataDrives->GetCount(); ++i)
        if (CQvDataDrive* drive = d.dataDrives->Get(i)) drive->ReleaseComponent();
    for (std::uint32_t i = 0; d.systemDrives && i < d.systemDrives->GetCount(); ++i)
        if (CQvSystemDrive* drive = d.systemDrives->Get(i)) drive->ReleaseComponent();
    for (std::uint32_t i = 0; d.hiddenDrives && i < d.hiddenDrives->GetCount(); ++i)
        if (CQvHiddenDataDrive* drive = d.hiddenDrives->Get(i)) drive->ReleaseComponent();
    d.deviceVersions.reset();
    d.fileVersions.reset();
    d.chipMajorRevId = 0;
    return QV_OK;
}

// ---------------------------------------------------------------------------------------------
// Opening

QvResult CQvUsbMscDev::Open(std::uint16_t updaterMode) {
    // Returns QV_OK for a player ready to update and QV_E_MEDIA_STATE_NOT_INITIALIZED for one that
    // answers but has no usable table. In the second case the drives are bound all the same, so
    // the caller can go on to allocate the media.
    Impl& d = *m_impl;
    ResetDrives();
    d.mediaErased = 0;
    // The table has to be emptied before RebindDevices runs: with no entries, every lookup there
    // fails and each drive is unbound.
    d.allocationTable = MediaAllocationTable{};
    d.tableValid = false;
    // The drives were bound to the table of an earlier open: until this open binds them again,
    // none of them names a drive of the player.
    d.RebindDevices();
    // Version 0 means not yet known. If this open ends early, GetPlayerFacts answers for protocol
    // 0.0 and not for the player opened before.
    d.protocolMajor = 0;
    d.protocolMinor = 0;
    if (!d.transport) {
        const QvResult t = CreateTransport();
        if (t != QV_OK) {
            m_lastError = t;
            return t;
        }
    }
    CQvScsi& transport = *d.transport;

    // Counts the configured data drives that appear as volumes now. With two configured and only
    // the first one found, the count is 1.
    d.volumeCount = 0;
    for (std::uint8_t i = 0; i < d.dataDriveCount; ++i)
        if (transport.FindDriveLetter(i, updaterMode) == QV_OK) ++d.volumeCount;

    // The loop above ended with a search for the last index. Searching for index 0 again makes the
    // first volume the one that GetDriveLetter and the commands below refer to.
    QvResult r = transport.FindDriveLetter(0, updaterMode);
    m_lastError = r;
    // A limited device goes on as a success here, though m_lastError keeps the special code. It is
    // not asked for its chip and ROM revisions, and no version arrays are built for it.
    d.limited = r == QV_E_LIMITED_DEVICE;
    if (d.limited) r = QV_OK;

    bool noTable = false;
    if (r == QV_OK) {
        // The protocol version decides which steps of an update run exist for this player (the
        // protected files, the store initializations, the resets): a player that did not tell
        // it is not taken for an old one.
        std::uint8_t major = 0;
        std::uint8_t minor = 0;
        // The version numbers are fields of CQvScsi_Nt and not of the base class. Any other
        // transport leaves major at 0 and takes the error path below.
        if (const CQvScsi_Nt* nt = dynamic_cast<const CQvScsi_Nt*>(d.transport.get())) {
            major = nt->m_protocolMajor;
            minor = nt->m_protocolMinor;
        }
        if (major == 0) {
            m_owner->Log("  The player did not report its protocol version.");
            m_lastError = QV_E_SCSI_COMMAND;
            return QV_E_SCSI_COMMAND;
        }
        d.protocolMajor = major;
        d.protocolMinor = minor;
        d.driveLetter = transport.GetDriveLetter();
        if (!d.limited) {
            // The chip revision is required, so its failure ends the open. The ROM revision is
            // not: if the command cannot be sent, romRevId keeps its value, 255 after
            // construction, and that value goes to the drives.
            const QvResult chip = GetChipMajorRevId(d.chipMajorRevId);
            if (chip != QV_OK) return chip;
            GetRomRevId(d.romRevId);
        }
        const QvResult t = ReadAllocationTable();
        // A table of 4 entries or fewer counts as none, so 5 is the smallest accepted;
        // RefreshDriveRecords uses the same limit. The table is emptied so that the drives are
        // bound without entries, and mediaErased keeps BuildVersionArrays from asking the player
        // for versions.
        if (t != QV_OK || d.allocationTable.m_entryCount <= 4) {
            d.allocationTable = MediaAllocationTable{};
            d.tableValid = false;
            d.mediaErased = 1;
            noTable = true;
        } else {
            d.tableValid = true;
        }
    }
    d.updaterMode = updaterMode;

    // When no volume was found the drives are initialized without a transport, which still lets
    // the versions of the firmware files be read below.
    const QvResult b = BindDrives(r == QV_OK ? &transport : nullptr);
    if (b != QV_OK) return b;

    // A version that cannot be read does not make the open fail; the result of this call is not
    // passed on.
    if (!d.limited) BuildVersionArrays(r != QV_OK, d.mediaErased != 0);

    // A failed volume search is reported only here, after the drives and the file versions have
    // been prepared.
    if (r != QV_OK) return r;
    return noTable ? QV_E_MEDIA_STATE_NOT_INITIALIZED : QV_OK;
}

void CQvUsbMscDev::Impl::TakeFirmwareFlags(const CQvSystemDrive& drive) {
    // The word goes through a local, so an image that carries none leaves the word of an earlier
    // drive in place. With several drives the last one that has a word wins.
    std::uint16_t flags = 0;
    if (const CQvFwComponent* component = drive.GetComponent(); component && component->GetFirmwareFlags(flags))
        firmwareFlags = flags;
}

const MediaAllocationEntry* CQvUsbMscDev::Impl::FindEntry(std::uint8_t type, std::uint8_t tag) const {
    // The entry count comes from the player, hence the second limit at the size of the array. Type
    // and tag must both match, and the first match wins. The pointer leads into allocationTable
    // itself, so what it shows changes with the next read.
    for (std::uint16_t i = 0; i < allocationTable.m_entryCount && i < MediaAllocationTable::kMaxEntries; ++i) {
        const MediaAllocationEntry& e = allocationTable.m_entries[i];
        if (e.m_driveType == type && e.m_tag == tag) return &e;
    }
    return nullptr;
}

void CQvUsbMscDev::Impl::RebindDevices() {
    // Only the device entry is replaced. IsAllocationNeeded compares the drives' requests with the
    // table after this; overwriting the requests as well would compare the table's sizes with
    // themselves.
    auto rebind = [&](CQvDrive* drive, std::uint8_t type) {
        if (!drive) return;
        if (const MediaAllocationEntry* e = FindEntry(type, drive->GetTag()))
            drive->SetDeviceEntry(e);
        else
            drive->Unbind();
    };
    for (std::uint32_t i = 0; dataDrives && i < dataDrives->GetCount(); ++i) rebind(dataDrives->Get(i), kQvDriveTypeData);
    for (std::uint32_t i = 0; hiddenDrives && i < hiddenDrives->GetCount(); ++i)
        rebind(hiddenDrives->Get(i), kQvDriveTypeHiddenData);
    for (std::uint32_t i = 0; systemDrives && i < systemDrives->GetCount(); ++i)
        rebind(systemDrives->Get(i), kQvDriveTypeSystem);
}

QvResult CQvUsbMscDev::BindDrives(CQvScsi* transport) {
    // At this point request and device entry both start from the player's table; a drive that is
    // not listed gets null for both. The first drive that fails ends the binding, and the ones
    // after it are not initialized.
    Impl& d = *m_impl;
    for (std::uint32_t i = 0; i < d.dataDrives->GetCount(); ++i) {
        CQvDataDrive* drive = d.dataDrives->Get(i);
        if (!drive) continue;
        const MediaAllocationEntry* entry = d.FindEntry(kQvDriveTypeData, drive->GetTag());
        drive->SetRequestEntry(entry);
        const QvResult r = drive->Initialize(transport, m_owner, entry, d.romRevId);
        if (r != QV_OK) return r;
    }
    for (std::uint32_t i = 0; i < d.systemDrives->GetCount(); ++i) {
        CQvSystemDrive* drive = d.systemDrives->Get(i);
        if (!drive) continue;
        const MediaAllocationEntry* entry = d.FindEntry(kQvDriveTypeSystem, drive->GetTag());
        drive->SetRequestEntry(entry);
        const QvResult r = drive->Initialize(transport, m_owner, entry, d.romRevId);
        // The flags word is taken before the result is looked at, so an image that was loaded
        // counts even if Initialize then reports an error.
        d.TakeFirmwareFlags(*drive);
        if (r != QV_OK) return r;
    }
    for (std::uint32_t i = 0; i < d.hiddenDrives->GetCount(); ++i) {
        CQvHiddenDataDrive* drive = d.hiddenDrives->Get(i);
        if (!drive) continue;
        const MediaAllocationEntry* entry = d.FindEntry(kQvDriveTypeHiddenData, drive->GetTag());
        drive->SetRequestEntry(entry);
        const QvResult r = drive->Initialize(transport, m_owner, entry, d.romRevId);
        if (r != QV_OK) return r;
    }
    return QV_OK;
}

QvResult CQvUsbMscDev::BuildVersionArrays(bool skipDevice, bool mediaErased) {
    // Builds two arrays with one place per system drive, at the same index as in systemDrives:
    // what the player holds and what the firmware files hold. The old arrays are replaced first,
    // so an error further down leaves new, partly filled ones.
    Impl& d = *m_impl;
    d.deviceVersions.reset(new (std::nothrow) CQvVersionInfoPtrArray(d.systemDriveCount));
    d.fileVersions.reset(new (std::nothrow) CQvVersionInfoPtrArray(d.systemDriveCount));
    if (!d.deviceVersions || !d.fileVersions || d.deviceVersions->GetLastError() != QV_OK ||
        d.fileVersions->GetLastError() != QV_OK) {
        d.deviceVersions.reset();
        d.fileVersions.reset();
        return QV_E_NO_MEMORY;
    }
    // The player is asked only when it was reached, its media is not erased and the drive has a
    // number in the table; 0xFF stands for no number. The file version is read in either case.
    auto askDevice = [&](CQvSystemDrive* drive) {
        const MediaAllocationEntry entry = drive->GetDeviceEntry();
        return !mediaErased && !skipDevice && entry.m_driveNumber != 0xFF;
    };
    for (std::uint32_t i = 0; i < d.systemDriveCount; ++i) {
        CQvSystemDrive* drive = d.systemDrives->Get(i);
        if (!drive) continue;
        if (askDevice(drive)) {
            const QvResult r = drive->GetDeviceComponentVersion(*d.deviceVersions->Get(i));
            if (r != QV_OK) return r;
        }
        const QvResult r = drive->GetFileComponentVersion(*d.fileVersions->Get(i));
        if (r != QV_OK) return r;
    }
    // The product drive: the entry tagged 0x00, else the one tagged 0x50, else the last.
    CQvConfigInfo* config = m_owner ? m_owner->GetConfig() : nullptr;
    // FindEntryByTag returns an index into the configuration table, with 0xFF for not found. It is
    // not a position in systemDrives, so the loop below compares it with each drive's
    // GetConfigIndex.
    std::uint8_t productIndex = config ? config->FindEntryByTag(0x00) : 0xFF;
    if (productIndex == 0xFF && config) productIndex = config->FindEntryByTag(0x50);
    CQvSystemDrive* product = nullptr;
    for (std::uint32_t i = 0; i < d.systemDriveCount; ++i) {
        CQvSystemDrive* drive = d.systemDrives->Get(i);
        if (drive && drive->GetConfigIndex() == productIndex) {
            product = drive;
            break;
        }
    }
    // This also covers a configured entry that no system drive was bound to, not just a missing
    // tag.
    if (!product && d.systemDriveCount > 0) product = d.systemDrives->Get(d.systemDriveCount - 1u);
    if (!product) return QV_OK;
    if (askDevice(product)) product->GetDeviceProductVersion(d.deviceProductVersion);
    return product->GetFileProductVersion(d.fileProductVersion);
}

// ---------------------------------------------------------------------------------------------
// Identity

std::uint16_t CQvUsbMscDev::GetDriveLetter() const { return m_impl->driveLetter; }
bool CQvUsbMscDev::IsLimitedDevice() const { return m_impl->limited; }
std::uint8_t CQvUsbMscDev::GetVolumeCount() const { return m_impl->volumeCount; }
// Refers to the live table, not a copy: the next ReadAllocationTable or Open changes what the
// caller sees.
const MediaAllocationTable& CQvUsbMscDev::GetAllocationTable() const { return m_impl->allocationTable; }

// The version the player reported when it was opened: the later volume searches ask it again,
// and one failed answer there must not turn the player into another one halfway through a run.
void CQvUsbMscDev::GetProtocolVersion(std::uint8_t& major, std::uint8_t& minor) const {
    major = m_impl->protocolMajor;
    minor = m_impl->protocolMinor;
}

CQvPlayerFacts CQvUsbMscDev::GetPlayerFacts() const {
    // The facts are put together anew on each call, so a flags word picked up later by
    // PrepareAllocationSizes counts from then on. Before a successful version query the result
    // stands for protocol 0.0, which takes no resets, offers no NAND details and has no store
    // commands.
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    GetProtocolVersion(major, minor);
    return CQvPlayerFacts(major, minor, m_impl->firmwareFlags);
}

template <typename Command>
static QvResult Send(CQvUsbMscDev::Impl& d, Command& command) {
    // A command that failed while it was being built is never sent, and its own error comes before
    // that of a missing transport.
    if (command.GetLastError() != QV_OK) return command.GetLastError();
    if (!d.transport) return QV_E_DEVICE_STATE_NOT_INITIALIZED;
    return d.transport->SendDdiCommand(command);
}

QvResult CQvUsbMscDev::GetChipMajorRevId(std::uint16_t& id) {
    // The simple queries below follow this pattern: the command object carries the request out and
    // the answer back, and its getter decodes the answer after Send. If Send fails, the caller's
    // variable is not touched.
    CQvGetChipMajorRevId command;
    const QvResult r = Send(*m_impl, command);
    if (r != QV_OK) return r;
    return command.GetChipMajorRevId(id);
}

QvResult CQvUsbMscDev::GetRomRevId(std::uint16_t& id) {
    CQvGetROMRevId command;
    const QvResult r = Send(*m_impl, command);
    if (r != QV_OK) return r;
    return command.GetROMRevId(id);
}

QvResult CQvUsbMscDev::GetMediaType(std::uint8_t& type) {
    // The number selects the item asked for and has to match the getter used afterwards: 6 goes
    // with GetMediaType, 1 with GetCapacity, and 11 to 14 with the NAND details below.
    CQvGetLogicalMediaInfo command(6);
    const QvResult r = Send(*m_impl, command);
    if (r != QV_OK) return r;
    return command.GetMediaType(type);
}

QvResult CQvUsbMscDev::GetMediaCapacity(std::uint64_t& bytes) {
    CQvGetLogicalMediaInfo command(1);
    const QvResult r = Send(*m_impl, command);
    if (r != QV_OK) return r;
    return command.GetCapacity(bytes);
}

QvResult CQvUsbMscDev::GetPageSize(std::uint32_t& bytes) {
    // The protocol is checked before anything is sent, so a player that does not know the item
    // never receives the command. Major versions 3 and 5 pass, while 4 is refused.
    if (!GetPlayerFacts().OffersNandDetails()) return QV_E_NOT_SUPPORTED;
    CQvGetLogicalMediaInfo command(11);
    const QvResult r = Send(*m_impl, command);
    if (r != QV_OK) return r;
    return command.GetPageSize(bytes);
}

QvResult CQvUsbMscDev::GetNandManufacturer(std::uint32_t& maker) {
    if (!GetPlayerFacts().OffersNandDetails()) return QV_E_NOT_SUPPORTED;
    CQvGetLogicalMediaInfo command(12);
    const QvResult r = Send(*m_impl, command);
    if (r != QV_OK) return r;
    return command.GetManufacturer(maker);
}

QvResult CQvUsbMscDev::GetNandId(std::uint64_t& id) {
    if (!GetPlayerFacts().OffersNandDetails()) return QV_E_NOT_SUPPORTED;
    CQvGetLogicalMediaInfo command(13);
    const QvResult r = Send(*m_impl, command);
    if (r != QV_OK) return r;
    return command.GetNandId(id);
}

QvResult CQvUsbMscDev::GetChipSelects(std::uint32_t& count) {
    if (!GetPlayerFacts().OffersNandDetails()) return QV_E_NOT_SUPPORTED;
    CQvGetLogicalMediaInfo command(14);
    const QvResult r = Send(*m_impl, command);
    if (r != QV_OK) return r;
    return command.GetChipSelects(count);
}

QvResult CQvUsbMscDev::GetSerialNumberLength(std::uint16_t& length) {
    if (!GetPlayerFacts().OffersSerialNumber()) return QV_E_NOT_SUPPORTED;
    // Reading the serial number takes two calls: mode 0 asks for the length, mode 1 for the bytes
    // themselves.
    CQvGetChipSerialNumber command(0);
    const QvResult r = Send(*m_impl, command);
    if (r != QV_OK) return r;
    // The command gives the length in one byte; it is widened for the caller only on success, so
    // length keeps its value after an error.
    std::uint8_t value = 0;
    const QvResult g = command.GetSerialNumberLength(value);
    if (g == QV_OK) length = value;
    return g;
}

QvResult CQvUsbMscDev::GetSerialNumber(CQvByteArray& serial) {
    if (!GetPlayerFacts().OffersSerialNumber()) return QV_E_NOT_SUPPORTED;
    // The size of the array tells the command how many bytes to ask for, so the caller must size
    // it first with GetSerialNumberLength.
    CQvGetChipSerialNumber command(1, serial.GetCount());
    const QvResult r = Send(*m_impl, command);
    if (r != QV_OK) return r;
    return command.GetSerialNumber(serial);
}

QvResult CQvUsbMscDev::GetExternalRamSize(std::uint32_t& size) {
    if (!GetPlayerFacts().OffersNandDetails()) return QV_E_NOT_SUPPORTED;
    // Property 0 is the external RAM size and property 1, used in the next method, the virtual
    // one; both come back through GetValue.
    CQvGetDeviceProperties command(0);
    const QvResult r = Send(*m_impl, command);
    if (r != QV_OK) return r;
    return command.GetValue(size);
}

QvResult CQvUsbMscDev::GetVirtualRamSize(std::uint32_t& size) {
    if (!GetPlayerFacts().OffersNandDetails()) return QV_E_NOT_SUPPORTED;
    CQvGetDeviceProperties command(1);
    const QvResult r = Send(*m_impl, command);
    if (r != QV_OK) return r;
    return command.GetValue(size);
}

QvResult CQvUsbMscDev::GetJanusStatus(bool& corrupt) {
    // Set before anything else, so corrupt is false on each early return: for protocols that do
    // not report the state, for failed commands and for a first answer that finds the store
    // intact.
    corrupt = false;
    if (!GetPlayerFacts().ReportsJanusStatus()) return QV_OK;
    // Each question uses a new command object, so no answer left from an earlier one can be read
    // again.
    auto ask = [&](bool& answer) {
        CQvGetJanusStatus command;
        const QvResult r = Send(*m_impl, command);
        if (r != QV_OK) return r;
        return command.GetStatus(answer);
    };
    bool first = false;
    QvResult r = ask(first);
    // An answer of not corrupt is accepted at once, as it leads to no erase; only a corrupt one is
    // asked again.
    if (r != QV_OK || !first) return r;
    // A broken store makes the run erase everything: that is decided on two agreeing answers,
    // never on one reply.
    bool second = false;
    r = ask(second);
    if (r != QV_OK) return r;
    // The third answer settles a split: corrupt, intact, corrupt gives corrupt, while corrupt,
    // intact, intact gives intact. A failed command at any stage returns its error and never
    // reports a corrupt store.
    if (!second) {
        m_owner->Log("  The two Janus status answers differ; asking a third time.");
        bool third = false;
        r = ask(third);
        if (r != QV_OK) return r;
        second = third;
    }
    corrupt = second;
    return QV_OK;
}

QvResult CQvUsbMscDev::GetUpdaterVersion(CQvVersionInfo& version) {
    // Reads the table into a local copy, so that asking for the updater's version changes neither
    // allocationTable nor the drives bound to it.
    CQvGetLogicalTable table(MediaAllocationTable::kMaxEntries);
    QvResult r = Send(*m_impl, table);
    if (r != QV_OK) return r;
    MediaAllocationTable copy;
    table.GetTable(copy);
    const MediaAllocationEntry* updater = nullptr;
    for (std::uint16_t i = 0; i < copy.m_entryCount && i < MediaAllocationTable::kMaxEntries; ++i) {
        if (copy.m_entries[i].m_tag == kQvTagUpdater) {
            updater = &copy.m_entries[i];
            break;
        }
    }
    // An updater that is not listed and one listed without a drive number (0xFF) are reported
    // alike, because the next command needs a number.
    if (!updater || updater->m_driveNumber == 0xFF) return QV_E_CLASS_DEVS;
    CQvGetLogicalDriveInfo info(updater->m_driveNumber, 7);
    r = Send(*m_impl, info);
    if (r != QV_OK) return r;
    return info.GetComponentVersion(version);
}

// ---------------------------------------------------------------------------------------------
// Allocation table

QvResult CQvUsbMscDev::ReadAllocationTable() {
    // Only fills allocationTable. The callers rebind the drives, since some need the request
    // entries replaced as well and others must keep them. If the command fails, the table of the
    // last read stays.
    Impl& d = *m_impl;
    m_owner->Log("   Getting the Allocation Table.");
    CQvGetLogicalTable command(MediaAllocationTable::kMaxEntries);
    const QvResult r = Send(d, command);
    if (r != QV_OK) {
        m_owner->LogF("    FAILED 0x%x(%d)", static_cast<unsigned>(r), r);
        return r;
    }
    command.GetTable(d.allocationTable);
    std::string text = QvFormat("    Number of drives: %d", d.allocationTable.m_entryCount);
    for (std::uint16_t i = 0; i < d.allocationTable.m_entryCount && i < MediaAllocationTable::kMaxEntries; ++i) {
        const MediaAllocationEntry& e = d.allocationTable.m_entries[i];
        // The hex figure holds just the low 32 bits, the decimal one the whole size: 4 GiB is
        // logged as 0x0(4294967296).
        text += QvFormat("\n    entry[%d] drvNo: %d, tag: 0x%02x, type: %d, size: 0x%x(%lld)", i, e.m_driveNumber,
                         e.m_tag, e.m_driveType, static_cast<unsigned>(e.m_sizeInBytes & 0xFFFFFFFFu),
                         static_cast<long long>(e.m_sizeInBytes));
    }
    m_owner->Log(text);
    return QV_OK;
}

QvResult CQvUsbMscDev::IsAllocationNeeded(int& flag) {
    Impl& d = *m_impl;
    // The flag starts at 1 and still holds 1 when an error is returned, so a caller must look at
    // the result before the flag.
    flag = 1;
    const QvResult r = ReadAllocationTable();
    if (r != QV_OK) {
        // A player whose table was valid at open must not be wiped because one read failed.
        if (d.tableValid) return r;
        // No valid table was known at open either, so the failed read only confirms that the media
        // has to be allocated; the flag stays 1.
        return QV_OK;
    }
    // The drives follow the table just read: a run that erases nothing writes them where this
    // table puts them, never where an earlier one did.
    auto compatible = [&] {
        // Rebinding comes first because IsAllocationCompatible takes the player's sizes from the
        // drives' device entries. A request that cannot be built counts as not compatible.
        d.RebindDevices();
        MediaAllocationTable request;
        return BuildAllocationRequest(request) == QV_OK && IsAllocationCompatible(request);
    };
    // One compatible reading is enough, since it leads to no erase.
    if (compatible()) {
        flag = 0;
        return QV_OK;
    }
    // The answer erases the whole media: it is taken from two agreeing reads of the table.
    for (int read = 2; read <= 3; ++read) {
        // compatible works on the table in memory, so each further opinion needs a new read. If
        // that read fails, the error is returned and nothing is decided.
        const QvResult again = ReadAllocationTable();
        if (again != QV_OK) return again;
        // Incompatible again ends the question with the flag at 1. The sequence no, no gives 1;
        // no, yes, no gives 1; only no, yes, yes runs through the loop and gives 0.
        if (!compatible()) return QV_OK;
        if (read == 2) m_owner->Log("  The two reads of the allocation table disagree; reading it a third time.");
    }
    flag = 0;
    return QV_OK;
}

bool CQvUsbMscDev::IsAllocationCompatible(const MediaAllocationTable& request) {
    // Compatible means that the table can stay: the number of drives agrees, the drives to be
    // written are listed, and the data and system drives have enough room. Hidden drives are
    // checked for their presence but not for their size.
    Impl& d = *m_impl;
    const MediaAllocationTable& table = d.allocationTable;
    // Only entries of the three types that a request can contain (data, system and hidden, 0 to 2)
    // are counted; other entries in the player's table must not upset the comparison.
    std::uint16_t counted = 0;
    for (std::uint16_t i = 0; i < table.m_entryCount && i < MediaAllocationTable::kMaxEntries; ++i)
        if (table.m_entries[i].m_driveType <= 2) ++counted;
    if (counted != request.m_entryCount) return false;

    CQvConfigInfo* config = m_owner ? m_owner->GetConfig() : nullptr;
    std::uint8_t updaterIndex = 0;
    if (config && config->FindUpdaterEntry(updaterIndex) == QV_OK) {
        std::uint8_t tag = 0;
        config->GetDriveTag(updaterIndex, tag);
        // The tag of the configured updater entry tells whether it is among the counted drives.
        // With 7 configured entries, an updater tagged 0xFF calls for 6 counted drives and one
        // tagged 0xFE for 7. With another tag, or no updater entry, this check is left out.
        if (tag == 0xFF && counted != d.configDriveCount - 1) return false;
        if (tag == 0xFE && counted != d.configDriveCount) return false;
    }

    // The counterpart of FindEntry for the request: the same match on type and tag, with null when
    // the drive is not requested.
    auto findRequest = [&](std::uint8_t type, std::uint8_t tag) -> const MediaAllocationEntry* {
        for (std::uint16_t i = 0; i < request.m_entryCount && i < MediaAllocationTable::kMaxEntries; ++i)
            if (request.m_entries[i].m_driveType == type && request.m_entries[i].m_tag == tag) return &request.m_entries[i];
        return nullptr;
    };
    // Every drive of ours must be in the player's table: one it does not list would be written
    // nowhere (or at a default drive number).
    auto unlisted = [&](const CQvDrive* drive, std::uint8_t type) {
        return drive && !d.FindEntry(type, drive->GetTag());
    };
    // (The Janus drive of a player that the run does not write is not asked for.)
    const bool janusWritten = GetPlayerFacts().WritesJanusDrive();
    for (std::uint32_t i = 0; i < d.hiddenDrives->GetCount(); ++i) {
        const CQvHiddenDataDrive* drive = d.hiddenDrives->Get(i);
        if (drive && drive->GetTag() == kQvTagJanus && !janusWritten) continue;
        if (unlisted(drive, kQvDriveTypeHiddenData)) return false;
    }
    for (std::uint32_t i = 0; i < d.dataDrives->GetCount(); ++i) {
        CQvDataDrive* drive = d.dataDrives->Get(i);
        if (!drive) continue;
        if (unlisted(drive, kQvDriveTypeData)) return false;
        const MediaAllocationEntry* wanted = findRequest(kQvDriveTypeData, drive->GetTag());
        const MediaAllocationEntry device = drive->GetDeviceEntry();
        // The player's drive may be larger than wanted, never smaller. A wanted size of 0 leaves
        // the choice to the player and so always fits.
        if (!wanted || wanted->m_sizeInBytes > device.m_sizeInBytes) return false;
    }
    for (std::uint32_t i = 0; i < d.systemDrives->GetCount(); ++i) {
        CQvSystemDrive* drive = d.systemDrives->Get(i);
        if (!drive) continue;
        if (unlisted(drive, kQvDriveTypeSystem) || !findRequest(kQvDriveTypeSystem, drive->GetTag())) return false;
        const MediaAllocationEntry device = drive->GetDeviceEntry();
        // For system drives the size of the image to be written counts, not the requested size. A
        // drive without a component needs 0 bytes and passes; an image exactly as large as the
        // drive passes too.
        const std::uint64_t image = drive->GetComponent() ? drive->GetComponent()->GetImageSize() : 0;
        if (device.m_sizeInBytes < image) return false;
    }
    return true;
}

QvResult CQvUsbMscDev::BuildAllocationRequest(MediaAllocationTable& request) {
    // Gathers the request entries the drives hold at this moment into one table. It sends nothing
    // and changes no drive, so the checks can call it as often as they like.
    Impl& d = *m_impl;
    request = MediaAllocationTable{};
    const std::uint32_t count = d.systemDriveCount + d.dataDriveCount + d.hiddenDriveCount;
    // Too many drives leave the request empty, with a count of 0, beside the error.
    if (count > MediaAllocationTable::kMaxEntries) return QV_E_BAD_REQUEST;
    request.m_entryCount = static_cast<std::uint16_t>(count);
    // The order: the first system drive (tagged 0x50), the data drives but the last of two or
    // more, the hidden drives, the other system drives, then that last data drive. Each drive
    // takes the next place, so that a table without (or with two) first system drives leaves no
    // empty entry and loses no drive.
    std::uint32_t next = 0;
    // A null drive handed in still uses its place, which keeps the entry's default values. The
    // limit on next keeps the writes within the entries announced in m_entryCount.
    auto put = [&](CQvDrive* drive) {
        if (next < count) {
            if (drive) drive->GetRequestEntry(&request.m_entries[next]);
            ++next;
        }
    };
    CQvSystemDrive* firstSystem = nullptr;
    for (std::uint32_t i = 0; i < d.systemDriveCount && !firstSystem; ++i)
        if (CQvSystemDrive* drive = d.systemDrives->Get(i); drive && drive->GetTag() == kQvTagFirstSystemDrive)
            firstSystem = drive;
    if (firstSystem) put(firstSystem);
    // With system drives A, B and C of which B is tagged 0x50, data drives D and E, and hidden
    // drives F and G, the order becomes B, D, F, G, A, C, E. A single data drive stays near the
    // front.
    const bool lastDataAtTheEnd = d.dataDriveCount >= 2;
    // The 1 is added to i and not taken from the count, so a count of 0 cannot wrap round to a
    // huge limit.
    for (std::uint32_t i = 0; i + (lastDataAtTheEnd ? 1u : 0u) < d.dataDriveCount; ++i) put(d.dataDrives->Get(i));
    for (std::uint32_t i = 0; i < d.hiddenDriveCount; ++i) put(d.hiddenDrives->Get(i));
    // The comparison is by object and not by tag, so a second drive tagged 0x50 still gets an
    // entry here.
    for (std::uint32_t i = 0; i < d.systemDriveCount; ++i)
        if (CQvSystemDrive* drive = d.systemDrives->Get(i); drive != firstSystem) put(drive);
    if (lastDataAtTheEnd) put(d.dataDrives->Get(d.dataDriveCount - 1u));
    return QV_OK;
}

QvResult CQvUsbMscDev::PrepareAllocationSizes() {
    // Only the system drives renew their requests, because their sizes follow from firmware
    // images; data and hidden drives keep the requests they have. Later calls of
    // BuildAllocationRequest pick up the result. As in BindDrives, the flags word is taken before
    // the error check.
    Impl& d = *m_impl;
    for (std::uint32_t i = 0; i < d.systemDriveCount; ++i) {
        CQvSystemDrive* drive = d.systemDrives->Get(i);
        if (!drive) continue;
        const QvResult r = drive->UpdateRequestSize();
        d.TakeFirmwareFlags(*drive);
        if (r != QV_OK) return r;
    }
    return QV_OK;
}

QvResult CQvUsbMscDev::CheckAllocationFits() {
    // Works only on the request, the capacity and the table already in memory, so it can refuse an
    // allocation while the player's content is still there.
    Impl& d = *m_impl;
    MediaAllocationTable request;
    QvResult r = BuildAllocationRequest(request);
    if (r != QV_OK) return r;
    std::uint64_t capacity = 0;
    r = GetMediaCapacity(capacity);
    if (r != QV_OK) return r;
    // Entries of size 0 take the player's own choice: a hidden drive its default (about what it
    // has now), a data drive what the others leave.
    auto sizeOf = [&](const MediaAllocationEntry& e) -> std::uint64_t {
        if (e.m_sizeInBytes != 0 || e.m_driveType == kQvDriveTypeData) return e.m_sizeInBytes;
        // The lookup is by tag alone and the first match counts. A drive that the current table
        // does not list is counted with 0 bytes.
        for (std::uint16_t i = 0; i < d.allocationTable.m_entryCount && i < MediaAllocationTable::kMaxEntries; ++i)
            if (d.allocationTable.m_entries[i].m_tag == e.m_tag) return d.allocationTable.m_entries[i].m_sizeInBytes;
        return 0;
    };
    std::uint64_t total = 0;
    for (std::uint16_t i = 0; i < request.m_entryCount && i < MediaAllocationTable::kMaxEntries; ++i) {
        const MediaAllocationEntry& e = request.m_entries[i];
        // The sizes come from the player's table too: a sum that wraps would seem to fit.
        if (!qvchk::Add(total, sizeOf(e), total)) total = ~std::uint64_t{0};
        // The loop stops at the first entry that crosses the limit, and that drive is the one
        // named. With a capacity of 1000 and sizes 600, 300 and 200, the third is reported with
        // 100 bytes too many; entries after it are not included in that figure.
        if (total <= capacity) continue;
        const std::uint64_t over = total - capacity;
        m_owner->LogF("  The new allocation does not fit the media: the drive tagged 0x%02x (entry %d, 0x%llx(%lld) "
                      "bytes) needs 0x%llx(%lld) bytes more than the media's 0x%llx(%lld) bytes hold. Nothing was "
                      "erased; use firmware files that fit this player.",
                      e.m_tag, i, static_cast<unsigned long long>(sizeOf(e)), static_cast<long long>(sizeOf(e)),
                      static_cast<unsigned long long>(over), static_cast<long long>(over),
                      static_cast<unsigned long long>(capacity), static_cast<long long>(capacity));
        // Record is given this device, so m_lastError holds the code during the call and is set
        // back afterwards; the caller learns of the failure from the return value.
        if (CQvError* error = m_owner->GetError()) {
            m_lastError = QV_E_DATA_TOO_LARGE;
            error->Record(*this, QvFormat("The drive tagged 0x%02x does not fit the player's media by %lld bytes; "
                                          "nothing was erased.", e.m_tag, static_cast<long long>(over)));
            m_lastError = QV_OK;
        }
        return QV_E_DATA_TOO_LARGE;
    }
    // A data drive that takes the rest needs at least one sector of it.
    for (std::uint16_t i = 0; i < request.m_entryCount && i < MediaAllocationTable::kMaxEntries; ++i) {
        const MediaAllocationEntry& e = request.m_entries[i];
        // The subtraction cannot wrap, because the loop above has already returned for any total
        // beyond the capacity. With 512 bytes left the data drive passes, with 511 it does not.
        if (e.m_driveType == kQvDriveTypeData && e.m_sizeInBytes == 0 && capacity - total < 512) {
            m_owner->LogF("  The new allocation leaves no room for the data drive tagged 0x%02x. Nothing was erased; "
                          "use firmware files that fit this player.", e.m_tag);
            return QV_E_DATA_TOO_LARGE;
        }
    }
    return QV_OK;
}

QvResult CQvUsbMscDev::EraseMedia(int keepJanus) {
    CQvEraseLogicalMedia command;
    // Any value other than 0 asks the player to keep the protected store; the command itself is
    // given only 0 or 1.
    command.SetKeepJanus(keepJanus != 0 ? 1 : 0);
    const QvResult r = Send(*m_impl, command);
    // Set only after the player has accepted the erase. LockVolumes and UnlockVolumes pass the
    // value on to the transport, and the next Open starts again from 0.
    if (r == QV_OK) m_impl->mediaErased = 1;
    return r;
}

QvResult CQvUsbMscDev::WriteAllocationTable() {
    // Builds the request from the drives, logs it, sends it and then reads the table back. The
    // reading back is needed because the player assigns the drive numbers and chooses the sizes
    // that were requested as 0.
    CQvProgress* progress = m_owner ? m_owner->GetProgress() : nullptr;
    if (progress) progress->BeginOperation(QvOp::AllocatingTable, 4);
    MediaAllocationTable request;
    BuildAllocationRequest(request);
    if (progress) progress->Step(1);
    std::string text = QvFormat("  Number of drives: %d", request.m_entryCount);
    for (std::uint16_t i = 0; i < request.m_entryCount; ++i) {
        const MediaAllocationEntry& e = request.m_entries[i];
        text += QvFormat("\n  entry[%d] tag: 0x%02x, type: %d, size: 0x%x(%lld)", i, e.m_tag, e.m_driveType,
                         static_cast<unsigned>(e.m_sizeInBytes & 0xFFFFFFFFu), static_cast<long long>(e.m_sizeInBytes));
    }
    m_owner->Log(text);
    CQvAllocateLogicalMedia command(request);
    const QvResult r = Send(*m_impl, command);
    if (progress) progress->Step(1);
    if (r != QV_OK) return r;
    // The drives carry the entries of the table read at open (none when the media was not
    // allocated): give them the new ones, so that the settings, hidden and system drives are
    // written where the player has just put them.
    return RefreshDriveRecords();
}

QvResult CQvUsbMscDev::RefreshDriveRecords() {
    // Unlike RebindDevices this replaces the request entries too, so a request built afterwards
    // asks for the layout the player has now. If the read fails, the drives keep their earlier
    // entries.
    Impl& d = *m_impl;
    const QvResult r = ReadAllocationTable();
    if (r != QV_OK) return r;
    // The same limit as in Open: 5 entries or more make a real table. IsAllocationNeeded relies on
    // this when a later read fails.
    d.tableValid = d.allocationTable.m_entryCount > 4;
    auto refresh = [&](CQvDrive* drive, std::uint8_t type) {
        if (!drive) return;
        if (const MediaAllocationEntry* e = d.FindEntry(type, drive->GetTag())) {
            drive->SetRequestEntry(e);
            drive->SetDeviceEntry(e);
        } else {
            // Gone from the new table: the old record names a drive the player no longer has.
            drive->Unbind();
        }
    };
    for (std::uint32_t i = 0; i < d.dataDriveCount; ++i) refresh(d.dataDrives->Get(i), kQvDriveTypeData);
    for (std::uint32_t i = 0; i < d.hiddenDriveCount; ++i) refresh(d.hiddenDrives->Get(i), kQvDriveTypeHiddenData);
    for (std::uint32_t i = 0; i < d.systemDriveCount; ++i) refresh(d.systemDrives->Get(i), kQvDriveTypeSystem);
    return QV_OK;
}

// ---------------------------------------------------------------------------------------------
// Drives

QvResult CQvUsbMscDev::UpdateSystemDrives() {
    Impl& d = *m_impl;
    CQvProgress* progress = m_owner ? m_owner->GetProgress() : nullptr;
    // The table is read again before the first erase, so that each drive is written under its
    // present number even if the media was allocated a moment ago.
    QvResult r = RefreshDriveRecords();
    if (progress) progress->Step(1);
    if (r != QV_OK) return r;
    // Collects the bytes the drives report as written; the sum becomes the length of the verifying
    // progress below.
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < d.systemDriveCount; ++i) {
        CQvSystemDrive* drive = d.systemDrives->Get(i);
        if (!drive) continue;
        if (progress) progress->BeginDriveOperation(QvOp::DriveEraseSystem, 1, drive->GetConfigIndex());
        // Each drive is erased just before its own write, so a failure leaves the drives after it
        // untouched, while those before it already hold the new firmware.
        r = drive->Erase();
        if (progress) progress->Step(1);
        if (r != QV_OK) return r;
        std::uint32_t written = 0;
        r = drive->Write(written);
        if (r != QV_OK) return r;
        total += written;
    }
    // The versions kept since Open describe the old firmware, so they are read again now that all
    // system drives are written.
    BuildVersionArrays(false, false);
    if (progress) progress->BeginOperation(QvOp::Verifying, static_cast<std::int32_t>(total));
    // Verifying is a second pass, begun only when every write has succeeded.
    for (std::uint32_t i = 0; i < d.systemDriveCount; ++i) {
        CQvSystemDrive* drive = d.systemDrives->Get(i);
        if (!drive) continue;
        r = drive->Verify();
        if (r != QV_OK) return r;
    }
    return QV_OK;
}

QvResult CQvUsbMscDev::UpdateHiddenDrives() {
    // Reads no table of its own: the drives use the entries they were last given by Open,
    // IsAllocationNeeded or RefreshDriveRecords. Unlike the system drives, they are not verified
    // here.
    Impl& d = *m_impl;
    CQvProgress* progress = m_owner ? m_owner->GetProgress() : nullptr;
    const CQvPlayerFacts facts = GetPlayerFacts();
    for (std::uint32_t i = 0; i < d.hiddenDriveCount; ++i) {
        CQvHiddenDataDrive* drive = d.hiddenDrives->Get(i);
        if (!drive) continue;
        // On protocol 6 a flags word of 0x0000 skips this drive and 0x0100 has it written; up to
        // protocol 5 it is written whatever the flags say.
        if (drive->GetTag() == kQvTagJanus && !facts.WritesJanusDrive()) continue;
        if (progress) progress->BeginDriveOperation(QvOp::DriveEraseHidden, 1, drive->GetConfigIndex());
        QvResult r = drive->Erase();
        if (progress) progress->Step(1);
        if (r != QV_OK) return r;
        std::uint32_t written = 0;
        r = drive->Write(written);
        if (r != QV_OK) return r;
    }
    return QV_OK;
}

static QvResult CopyVersions(const std::unique_ptr<CQvVersionInfoPtrArray>& from, CQvVersionInfoPtrArray*& out) {
    // Hands out a separate copy that the caller owns and must delete, so it outlives a ResetDrives
    // or a new Open. After any error out is null.
    out = nullptr;
    // There is no array before the first Open, after ResetDrives, or for a limited device.
    if (!from) return QV_E_DEVICE_STATE_NOT_INITIALIZED;
    auto* copy = new (std::nothrow) CQvVersionInfoPtrArray(from->GetCount());
    if (!copy || copy->GetLastError() != QV_OK) {
        delete copy;
        return QV_E_NO_MEMORY;
    }
    for (std::uint32_t i = 0; i < from->GetCount(); ++i)
        if (from->Get(i) && copy->Get(i)) copy->Get(i)->Copy(*from->Get(i));
    out = copy;
    return QV_OK;
}

QvResult CQvUsbMscDev::GetDeviceVersions(CQvVersionInfoPtrArray*& versions) {
    return CopyVersions(m_impl->deviceVersions, versions);
}

QvResult CQvUsbMscDev::GetFileVersions(CQvVersionInfoPtrArray*& versions) {
    return CopyVersions(m_impl->fileVersions, versions);
}

QvResult CQvUsbMscDev::GetProductVersion(CQvVersionInfo& version) {
    version.Copy(m_impl->deviceProductVersion);
    return QV_OK;
}

QvResult CQvUsbMscDev::GetFileProductVersion(CQvVersionInfo& version) {
    version.Copy(m_impl->fileProductVersion);
    return QV_OK;
}

QvResult CQvUsbMscDev::GetDataDriveGeometry(std::uint8_t index, std::uint64_t& sectorCount, std::uint32_t& sectorSize) {
    Impl& d = *m_impl;
    // The index must name a volume that was found at open as well as a configured drive.
    if (index >= d.volumeCount || index >= d.dataDriveCount) return QV_E_DEVICE_NOT_CONNECTED;
    CQvDataDrive* drive = d.dataDrives->Get(index);
    // Volume numbers and array positions are taken to run in parallel; a drive whose tag is not
    // the one for this index would report the geometry of another volume, so it is refused.
    if (!drive || drive->GetTag() != QvDataDriveTag(index)) return QV_E_DEVICE_NOT_CONNECTED;
    std::uint32_t lastLba = 0;
    std::uint32_t blockLength = 0;
    const QvResult r = drive->ReadCapacity(lastLba, blockLength);
    if (r != QV_OK) return r;
    // The player reports the number of the last block, counted from 0, so there is one more block
    // than that. Widening comes before the addition: 0xFFFFFFFF gives 4294967296 and not 0.
    sectorCount = static_cast<std::uint64_t>(lastLba) + 1;
    sectorSize = blockLength;
    return QV_OK;
}

std::uint64_t CQvUsbMscDev::GetDriveSizeByTag(std::uint8_t tag) {
    // Looks only at the tag, in the table last read, and within the configured number of entries.
    // A result of 0 means either not listed or listed with size 0.
    const MediaAllocationTable& t = m_impl->allocationTable;
    for (std::uint16_t i = 0; i < t.m_entryCount && i < m_impl->configDriveCount && i < MediaAllocationTable::kMaxEntries; ++i)
        if (t.m_entries[i].m_tag == tag) return t.m_entries[i].m_sizeInBytes;
    return 0;
}

std::uint64_t CQvUsbMscDev::GetDriveCopyLimit(std::uint8_t tag) const {
    // Stays 0 when there is no owner, no configuration or no such entry; kMaxDriveCopyBytes then
    // sets the limit below. A larger configured size raises the limit, up to 0xFFFFFFFF: an entry
    // of 5 GiB gives 4294967295.
    std::uint64_t configured = 0;
    if (const CQvConfigInfo* config = m_owner ? m_owner->GetConfig() : nullptr) {
        const std::uint8_t index = config->FindEntryByTag(tag);
        if (index == 0xFF || config->GetDriveSize(index, configured) != QV_OK) configured = 0;
    }
    // A copy is one byte array, counted in 32 bits.
    return std::min<std::uint64_t>(std::max(configured, kMaxDriveCopyBytes), 0xFFFFFFFFu);
}

QvResult CQvUsbMscDev::CheckDriveCopySize(std::uint8_t tag, std::uint64_t size) const {
    const std::uint64_t limit = GetDriveCopyLimit(tag);
    // A size equal to the limit is still accepted. This compares numbers only; nothing is read
    // from the player or allocated.
    if (size <= limit) return QV_OK;
    if (m_owner)
        m_owner->LogF("  The player's table gives the drive tagged 0x%02x 0x%llx(%llu) bytes, more than the "
                      "0x%llx(%llu) a copy may take; refused, nothing was erased.",
                      tag, static_cast<unsigned long long>(size), static_cast<unsigned long long>(size),
                      static_cast<unsigned long long>(limit), static_cast<unsigned long long>(limit));
    return QV_E_BAD_DISK_INFO;
}

CQvSystemDrive* CQvUsbMscDev::Impl::DriveByTag(std::uint8_t tag) const {
    // System drives come first, so they win if a hidden drive carries the same tag. Hidden drives
    // can be returned as system drives because their class derives from it. Data drives are not
    // searched, so their tags end in QV_E_BAD_DRIVE_TYPE in the two methods below.
    for (std::uint32_t i = 0; i < systemDriveCount; ++i)
        if (CQvSystemDrive* drive = systemDrives->Get(i); drive && drive->GetTag() == tag) return drive;
    for (std::uint32_t i = 0; i < hiddenDriveCount; ++i)
        if (CQvHiddenDataDrive* drive = hiddenDrives->Get(i); drive && drive->GetTag() == tag) return drive;
    return nullptr;
}

QvResult CQvUsbMscDev::ReadDriveByTag(std::uint8_t tag, CQvByteArray& data) {
    CQvSystemDrive* drive = m_impl->DriveByTag(tag);
    return drive ? drive->ReadDrive(data) : QV_E_BAD_DRIVE_TYPE;
}

QvResult CQvUsbMscDev::WriteDriveByTag(std::uint8_t tag, CQvByteArray& data) {
    CQvSystemDrive* drive = m_impl->DriveByTag(tag);
    return drive ? drive->WriteDrive(data) : QV_E_BAD_DRIVE_TYPE;
}

// ---------------------------------------------------------------------------------------------
// Volumes

QvResult CQvUsbMscDev::LockVolumes() {
    // Tries a lock on every volume first and then keeps the one on the first volume. The single
    // transport handles one volume at a time, so each has to be closed before the next is searched
    // for.
    Impl& d = *m_impl;
    CQvProgress* progress = m_owner ? m_owner->GetProgress() : nullptr;
    if (!d.transport) return QV_E_DEVICE_STATE_NOT_INITIALIZED;
    CQvScsi& t = *d.transport;
    if (progress) progress->BeginOperation(QvOp::Initializing, 1);
    QvResult r = t.Open();
    if (progress) progress->Step(1);
    if (r != QV_OK) return r;
    if (progress) progress->BeginOperation(QvOp::LockingDrives, d.volumeCount + 1);
    // The open above only showed that the player can be reached; the loop needs the transport
    // closed before it changes volumes.
    t.Close();
    for (std::uint8_t i = 0; i < d.volumeCount && i < d.dataDriveCount; ++i) {
        CQvDataDrive* drive = d.dataDrives->Get(i);
        if (!drive || drive->GetTag() != QvDataDriveTag(i)) continue;
        if ((r = t.FindDriveLetter(i, d.updaterMode)) != QV_OK) return r;
        if ((r = t.Open()) != QV_OK) return r;
        // This lock is a trial and is released at once. A volume that cannot be locked ends the
        // call here, before the lasting lock is taken.
        if ((r = t.Lock(d.mediaErased)) != QV_OK) return r;
        t.Unlock(d.mediaErased);
        t.Close();
        if (progress) progress->Step(1);
    }
    // The loop may have left the transport at another volume, so the first one is searched for
    // again. Its lock is held until UnlockVolumes or CloseTransport.
    if ((r = t.FindDriveLetter(0, d.updaterMode)) != QV_OK) return r;
    if ((r = t.Open()) != QV_OK) return r;
    r = t.Lock(d.mediaErased);
    // Recorded only for a lock that succeeded. After a failed one the volume is still open, and
    // UnlockVolumes then closes it without unlocking.
    d.holdsLock = r == QV_OK;
    if (progress) progress->Step(1);
    return r;
}

QvResult CQvUsbMscDev::UnlockVolumes() {
    Impl& d = *m_impl;
    CQvProgress* progress = m_owner ? m_owner->GetProgress() : nullptr;
    QvResult first = QV_OK;
    if (progress) progress->BeginOperation(QvOp::UnlockingDrives, 1);
    // Unlocking needs the connection open, so it precedes Close, and it happens only for a lock
    // that LockVolumes really took.
    if (d.transport && d.holdsLock) {
        first = d.transport->Unlock(d.mediaErased);
        d.holdsLock = false;
    }
    if (progress) progress->Step(1);
    if (progress) progress->BeginOperation(QvOp::Closing, 1);
    const QvResult c = d.transport ? d.transport->Close() : QV_OK;
    if (progress) progress->Step(1);
    // The direct Close above supplies the result to report; this call also takes the transport
    // away from all drives.
    CloseTransport();
    // The unlock error comes first and outweighs one from closing, but closing is carried out in
    // either case.
    return first != QV_OK ? first : c;
}

// ---------------------------------------------------------------------------------------------
// Resets

QvResult CQvUsbMscDev::ChipReset() {
    m_owner->Log("Sending the ChipReset(0x31) command).");
    CQvChipReset command;
    const QvResult r = Send(*m_impl, command);
    // Once the player has accepted the reset, the open connection no longer leads to it, so the
    // transport is marked closed instead of being closed in the usual way. If the command fails,
    // the connection stays as it was. The two resets below do the same.
    if (r == QV_OK && m_impl->transport) m_impl->transport->MarkClosed();
    return r;
}

QvResult CQvUsbMscDev::ResetToRecovery() {
    if (!GetPlayerFacts().TakesResetCommands()) return QV_E_NOT_SUPPORTED;
    CQvResetToRecovery command;
    const QvResult r = Send(*m_impl, command);
    if (r == QV_OK && m_impl->transport) m_impl->transport->MarkClosed();
    return r;
}

QvResult CQvUsbMscDev::ResetToUpdater() {
    if (!GetPlayerFacts().TakesResetCommands()) return QV_E_NOT_SUPPORTED;
    CQvResetToUpdater command(0);
    const QvResult r = Send(*m_impl, command);
    if (r == QV_OK && m_impl->transport) m_impl->transport->MarkClosed();
    return r;
}

QvResult CQvUsbMscDev::EraseBootDriveAndReset() {
    Impl& d = *m_impl;
    // Place 0 holds the first system entry that the constructor met when it started its walk at
    // the entry tagged 0x50.
    CQvSystemDrive* boot = d.systemDriveCount > 0 ? d.systemDrives->Get(0) : nullptr;
    const QvResult r = boot ? boot->Erase() : QV_E_NULL_DRIVE;
    // The reset follows only a successful erase and its own result is not reported: the return
    // value is that of the erase, or QV_E_NULL_DRIVE without a boot drive. The transport is marked
    // closed in every case.
    if (r == QV_OK) ChipReset();
    if (d.transport) d.transport->MarkClosed();
    return r;
}

// ---------------------------------------------------------------------------------------------
// Protected store and data store

QvResult CQvUsbMscDev::Impl::RunLongCommand(CQvUsbMscDev& self, bool janus) {
    // Players below protocol 4 have no such stores, so the step counts as done and no progress
    // operation is begun.
    if (!self.GetPlayerFacts().TakesStoreCommands()) return QV_OK;
    CQvProgress* progress = self.m_owner ? self.m_owner->GetProgress() : nullptr;
    if (progress) {
        progress->BeginOperation(QvOp::Initializing74, 10);
        progress->Step(1);
    }
    // The worker hands its result over through the event; the waits go through the clock.
    struct Shared {
        // The event and the result are owned jointly by the waiting side and the worker, so they
        // exist for as long as either still uses them.
        qvplat::QvEvent done;
        QvResult result = QV_E_NO_MEMORY;
    };
    auto shared = std::make_shared<Shared>();
    // The worker gets the bare pointer and no reference to the device, so the transport must not
    // be replaced or destroyed before the join below.
    CQvScsi* transport = this->transport.get();
    std::thread worker;
    try {
        // The command blocks until the player has finished, which is why it runs on a thread of
        // its own while this one moves the progress.
        worker = std::thread([shared, transport, janus]() {
            QvResult r;
            if (janus) {
                CQvInitializeJanus command;
                r = Send2(transport, command);
            } else {
                CQvInitializeDataStore command(0);
                r = Send2(transport, command);
            }
            // The result is stored before the event is set; the other order would let the waiting
            // side read it too early.
            shared->result = r;
            shared->done.Set();
        });
    } catch (...) {
        // std::thread throws when the system cannot start a thread. The command has not been sent
        // in that case.
        return QV_E_NO_MEMORY;
    }
    // A first look without waiting, then one-second waits, stepping the progress after each
    // wait that finds the command still running.
    qvplat::IClock& clock = g_globals.Clock();
    if (!shared->done.Wait(clock, 0)) {
        // There is no upper limit: the loop ends only when the worker has set the event. A command
        // that runs for 3.5 seconds lets three waits expire and adds three steps.
        while (!shared->done.Wait(clock, 1000))
            if (progress) progress->Step(1);
    }
    // The join is required even though the event is set: destroying a std::thread that is still
    // joinable terminates the program.
    worker.join();
    return shared->result;
}

QvResult CQvUsbMscDev::Impl::Send2(CQvScsi* transport, CQvDdiApi& command) {
    // The same checks as in Send, but with the transport passed in, so that the worker thread does
    // not touch the Impl fields.
    if (command.GetLastError() != QV_OK) return command.GetLastError();
    if (!transport) return QV_E_DEVICE_STATE_NOT_INITIALIZED;
    return transport->SendDdiCommand(command);
}

QvResult CQvUsbMscDev::InitializeJanus() { return m_impl->RunLongCommand(*this, true); }

QvResult CQvUsbMscDev::InitializeDataStore() { return m_impl->RunLongCommand(*this, false); }

std::int32_t CQvUsbMscDev::GetProgressStepCount(std::uint16_t options) {
    Impl& d = *m_impl;
    CQvConfigInfo* config = m_owner ? m_owner->GetConfig() : nullptr;
    // Adds up the length of the overall progress from the drive counts, the options and the
    // player. For 4 system drives, 2 data drives, 1 volume and options 0x0A: 12, then 18 with the
    // data drives, 21 with bit 0x08 and 31 with bit 0x02; file system choice 2 adds 7 and the
    // store steps 3, which makes 41.
    std::int32_t count = 2 * d.systemDriveCount + 4;
    if (options & 0x20) count += 1;
    count += 3 * d.dataDriveCount;
    if (options & 0x08) count += 3;
    // Bits 0x0100 and 0x10 count only together with 0x02; alone they add no steps.
    if (options & 0x02) {
        count += 10 * d.volumeCount;
        if (config && config->GetFileSystemChoice() == 2) count += 7 * d.volumeCount;
        // These steps count for protocols 4 and 5, and from protocol 6 on only if the firmware
        // flags carry 0x0100, so the flags must have been taken from the images before this is
        // called.
        if (GetPlayerFacts().CountsStoreSteps()) count += 3;
        if (options & 0x0100) count += 2;
        if (options & 0x10) count += 1;
    }
    return count;
}
