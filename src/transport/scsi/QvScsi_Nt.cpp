#include "transport/scsi/QvScsi_Nt.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <vector>

#include "config/QvConfigInfo.h"
#include "transport/ddi/QvDdiCommands.h"
#include "foundation/QvFormat.h"
#include "foundation/QvGlobals.h"
#include "foundation/QvProgress.h"
#include "platform/QvLittleEndian.h"

namespace spt = qvplat::spt;

namespace {

constexpr int kVolumeRetries = 10;
constexpr std::uint32_t kRetrySleepMs = 100;
// The caller steps its progress this often while a command runs.
constexpr std::chrono::milliseconds kProgressTick{100};
// Past the command's own time-out, how long the caller still waits for a call that hangs.
constexpr std::uint64_t kDeadlineGraceMs = 30000;
constexpr int kMaxPhysicalDrives = 100;
// The transport's data area starts on a page.
constexpr std::size_t kDataAlign = 4096;


// One search: the storage may answer it from one look at the system.
class VolumeViewHold {
public:
    VolumeViewHold() { g_globals.Storage().HoldVolumeView(true); }
    ~VolumeViewHold() { g_globals.Storage().HoldVolumeView(false); }
    VolumeViewHold(const VolumeViewHold&) = delete;
    VolumeViewHold& operator=(const VolumeViewHold&) = delete;
};

bool EqualsNoCase(const std::uint8_t* field, std::size_t room, const std::string& expected) {
    if (expected.size() > room) return false;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(field[i])) != std::tolower(static_cast<unsigned char>(expected[i])))
            return false;
    }
    return true;
}

}  // namespace

CQvScsi_Nt::CQvScsi_Nt(CQvOwner* owner) : CQvScsi("CQvScsi_Nt", owner) {}

CQvScsi_Nt::~CQvScsi_Nt() {
    StopWorker();
    CloseQuietly();
}

void CQvScsi_Nt::CloseQuietly() {
    if (m_handle != qvplat::kInvalidHandle) (void)g_globals.Storage().Close(m_handle);
    m_handle = qvplat::kInvalidHandle;
}

QvResult CQvScsi_Nt::Open() {
    qvplat::Handle h = qvplat::kInvalidHandle;
    const int err = g_globals.Storage().OpenVolume(static_cast<char>(m_driveLetter), h);
    if (err != 0 || h == qvplat::kInvalidHandle) {
        m_systemError = err != 0 ? err : ENODEV;
        if (err == EACCES || err == EPERM) LogAccessDenied(static_cast<char>(m_driveLetter), err);
        return QV_E_INVALID_HANDLE;
    }
    m_handle = h;
    return QV_OK;
}

// A volume the user may not open: the search would only find no player, so the log says which
// device it is and what access it takes, once per device and program run.
void CQvScsi_Nt::LogAccessDenied(char letter, int err) {
    std::string node, mountPoint;
    if (g_globals.Storage().DescribeVolume(letter, node, mountPoint) != 0 || node.empty())
        node = QvFormat("%c:", letter);
    static std::mutex mutex;
    static std::vector<std::string> told;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (std::find(told.begin(), told.end(), node) != told.end()) return;
        told.push_back(node);
    }
    Log(QvFormat("Cannot open %s: %s. Updating a player takes read and write access to its disk: run the "
                 "program as root, or as a member of the group that owns %s.",
                 node.c_str(), std::system_category().message(err).c_str(), node.c_str()));
}

QvResult CQvScsi_Nt::Close() {
    CloseQuietly();
    return QV_OK;
}

QvResult CQvScsi_Nt::Retry(int (qvplat::IStorage::*call)(qvplat::Handle), QvResult failure) {
    qvplat::IStorage& storage = g_globals.Storage();
    for (int attempt = 0; attempt < kVolumeRetries; ++attempt) {
        if ((storage.*call)(m_handle) == 0) return QV_OK;
        g_globals.Clock().SleepMs(kRetrySleepMs);
    }
    return failure;
}

QvResult CQvScsi_Nt::Lock(int) { return Retry(&qvplat::IStorage::LockVolume, QV_E_LOCK); }
QvResult CQvScsi_Nt::Unlock(int) { return Retry(&qvplat::IStorage::UnlockVolume, QV_E_UNLOCK); }
QvResult CQvScsi_Nt::Dismount() { return Retry(&qvplat::IStorage::DismountVolume, QV_E_DISMOUNT); }
QvResult CQvScsi_Nt::PrepareVolume(int) { return QV_OK; }
QvResult CQvScsi_Nt::ReleaseVolume(int) { return Dismount(); }

bool CQvScsi_Nt::StartWorker(std::thread& worker, std::function<void()> body) {
    try {
        worker = std::thread(std::move(body));
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

// The worker's side: one pass-through call after another, each handed over by the caller.
void CQvScsi_Nt::WorkerLoop(std::shared_ptr<Worker> w) {
    std::unique_lock<std::mutex> lock(w->mutex);
    for (;;) {
        w->work.wait(lock, [&] { return w->pending || w->stop; });
        if (!w->pending) return;
        w->pending = false;
        const qvplat::Handle handle = w->handle;
        std::uint8_t* data = w->callData;
        lock.unlock();
        const int result = g_globals.Storage().ScsiPassThroughDirect(handle, w->header, data);
        lock.lock();
        w->result = result;
        w->done = true;
        // A caller that gave up on this call has let go of the worker: it ends here.
        const bool stop = w->stop;
        // Woken outside the lock, the caller does not wait for it at once.
        lock.unlock();
        w->finished.notify_one();
        if (stop) return;
        lock.lock();
    }
}

void CQvScsi_Nt::StopWorker() {
    if (!m_worker) return;
    {
        std::lock_guard<std::mutex> lock(m_worker->mutex);
        m_worker->stop = true;
    }
    m_worker->work.notify_one();
    if (m_workerThread.joinable()) m_workerThread.join();
    m_worker.reset();
}

CQvScsi_Nt::Worker* CQvScsi_Nt::CommandState() {
    if (!m_worker) {
        try {
            m_worker = std::make_shared<Worker>();
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    return m_worker.get();
}

std::uint8_t* CQvScsi_Nt::DataArea(std::size_t length) {
    Worker& w = *m_worker;
    if (w.capacity < length || !w.data) {
        // Page-aligned, so that the kernel can move it without bounce pages. Every byte the call
        // reads is written before it, so the area is not cleared first.
        const std::size_t rounded = (std::max<std::size_t>(length, 1) + kDataAlign - 1) / kDataAlign * kDataAlign;
        std::unique_ptr<std::uint8_t, FreeAligned> grown(static_cast<std::uint8_t*>(std::aligned_alloc(kDataAlign, rounded)));
        if (!grown) return nullptr;
        w.data = std::move(grown);
        w.capacity = rounded;
    }
    return w.data.get();
}

bool CQvScsi_Nt::StepsWhileHeld() const {
    CQvProgress* progress = m_owner ? m_owner->GetProgress() : nullptr;
    return progress && progress->NeedsStepsWhileWaiting();
}

int CQvScsi_Nt::RunOnWorker(std::uint8_t* data, std::uint32_t timeoutSeconds) {
    Worker& w = *m_worker;
    if (!m_workerThread.joinable()) {
        std::shared_ptr<Worker> shared = m_worker;
        if (!StartWorker(m_workerThread, [shared] { WorkerLoop(shared); })) return EAGAIN;
    }
    CQvProgress* progress = m_owner ? m_owner->GetProgress() : nullptr;
    qvplat::IClock& clock = g_globals.Clock();
    // The device's own time-out governs; this deadline only ends a call that never comes back.
    const std::uint64_t deadline =
        timeoutSeconds ? clock.NowMs() + std::uint64_t{timeoutSeconds} * 1000u + kDeadlineGraceMs : 0;

    std::unique_lock<std::mutex> lock(w.mutex);
    w.handle = m_handle;
    w.callData = data;
    w.done = false;
    w.pending = true;
    lock.unlock();
    w.work.notify_one();
    lock.lock();
    // Wait for the completion; the progress timer keeps the window alive meanwhile.
    while (!w.finished.wait_for(lock, kProgressTick, [&] { return w.done; })) {
        lock.unlock();
        if (progress) progress->Step(0);
        const bool late = deadline != 0 && clock.NowMs() >= deadline;
        lock.lock();
        if (late && !w.done) {
            // The call is left to its worker, with the header and data area it writes into; the
            // next command gets a new worker and new ones.
            w.stop = true;
            lock.unlock();
            w.work.notify_one();
            m_workerThread.detach();
            m_worker.reset();
            return ETIMEDOUT;
        }
    }
    return w.result;
}

QvResult CQvScsi_Nt::SendCommand(const CQvByteArray& cdb, std::uint32_t cdbLength, bool dataOut,
                                 CQvByteArray& response, std::uint32_t timeoutSeconds) {
    cdbLength = std::min<std::uint32_t>(cdbLength, std::min<std::uint32_t>(cdb.GetCount(), 16));
    const std::uint32_t payload = cdb.GetCount() - cdbLength;
    // A data-out command's response stays as it is.
    const std::uint32_t room = response.GetCount();
    std::uint32_t received = 0;
    const QvResult r = Exchange(cdb.GetData(), cdbLength, cdb.GetData() + cdbLength, payload, dataOut,
                                dataOut ? nullptr : response.GetData(), room, received, timeoutSeconds);
    if (r != QV_OK) return r;
    // Only what the device actually sent counts; the rest of the area is not data.
    if (!dataOut && received < room) response.Truncate(received);
    return QV_OK;
}

QvResult CQvScsi_Nt::SendDataCommand(CQvDdiApi& command, const std::uint8_t* dataOut, std::uint8_t* dataIn,
                                     std::uint32_t length, std::uint32_t& received) {
    received = 0;
    (void)command.PrepareCdb();
    const std::uint32_t block = std::min<std::uint32_t>({command.m_cdbLength, command.m_cdb.GetCount(), 16});
    return Exchange(command.m_cdb.GetData(), block, dataOut, dataOut ? length : 0, command.IsDataOut(), dataIn,
                    dataIn ? length : 0, received, command.m_timeout);
}

QvResult CQvScsi_Nt::Exchange(const std::uint8_t* cdb, std::uint32_t cdbLength, const std::uint8_t* payload,
                              std::uint32_t payloadLength, bool dataOut, std::uint8_t* in, std::uint32_t inRoom,
                              std::uint32_t& received, std::uint32_t timeoutSeconds) {
    received = 0;
    if (m_handle == qvplat::kInvalidHandle) {
        const QvResult r = Open();
        if (r != QV_OK) return r;
    }
    const std::uint32_t length = std::max(payloadLength, inRoom);
    const std::size_t total = static_cast<std::size_t>(length) + spt::kHeaderSize;

    Worker* state = CommandState();
    if (!state) return QV_E_NO_MEMORY;
    // Held commands run on the worker while this thread keeps the window alive; then the call
    // works on the transport's own data area, which stays valid if the call is given up on.
    // Otherwise it runs here, and the caller's memory is the data area when it covers it whole.
    const bool onWorker = StepsWhileHeld();
    std::uint8_t* data = nullptr;
    bool own = false;
    if (length) {
        if (!onWorker && dataOut && payloadLength == length) {
            // Only read by a data-out command.
            data = const_cast<std::uint8_t*>(payload);
        } else if (!onWorker && !dataOut && in && inRoom == length) {
            data = in;
        } else {
            data = DataArea(length);
            if (!data) return QV_E_NO_MEMORY;
            own = true;
            if (payloadLength) std::memcpy(data, payload, payloadLength);
            // A data-out command shorter than its data area sends zeros after its payload.
            if (payloadLength < length && dataOut) std::memset(data + payloadLength, 0, length - payloadLength);
        }
    }

    std::uint8_t* b = state->header;
    std::memset(b, 0, spt::kOffData);
    qvle::Put16(b + spt::kOffLength, 44);
    b[spt::kOffCdbLength] = static_cast<std::uint8_t>(cdbLength);
    b[spt::kOffSenseInfoLength] = static_cast<std::uint8_t>(spt::kSenseRoom);
    b[spt::kOffDataIn] = dataOut ? 0 : 1;
    qvle::Put32(b + spt::kOffDataTransferLength, length);
    qvle::Put32(b + spt::kOffTimeOut, timeoutSeconds);
    qvle::Put32(b + spt::kOffDataBufferOffset, spt::kOffData);
    qvle::Put32(b + spt::kOffSenseInfoOffset, spt::kOffSense);
    if (cdbLength) std::memcpy(b + spt::kOffCdb, cdb, cdbLength);
    qvle::Put32(b + spt::kOffTotalLength, static_cast<std::uint32_t>(total));

    // The line is only made when a log takes it.
    if (m_owner && m_owner->IsLogging()) {
        const std::uint8_t op = b[spt::kOffCdb];
        if (op == 0xC0 || op == 0xC1) {
            const std::uint8_t code = b[spt::kOffCdb + 1];
            const std::uint8_t type = b[spt::kOffCdb + 2];
            Log(QvFormat("    Sending Vendor-Specific SCSI %s cmd: 0x%02x(%d), type: 0x%02x(%d), timeout: %d seconds.",
                         op == 0xC0 ? "Read" : "Write", code, code, type, type, static_cast<int>(timeoutSeconds)));
        } else {
            Log(QvFormat("    Sending Formal SCSI cmd: 0x%02x(%d), timeout: %d seconds.", op, op,
                         static_cast<int>(timeoutSeconds)));
        }
    }

    m_passThrough = b;
    m_systemError = onWorker ? RunOnWorker(data, timeoutSeconds)
                             : g_globals.Storage().ScsiPassThroughDirect(m_handle, b, data);
    m_passThrough = nullptr;

    if (m_systemError != 0) {
        // (A call given up on keeps its header and data area; nothing is read from them.)
        const std::int32_t err = m_systemError;
        Log(QvFormat("     FAILED! error: 0x%08X(%d)", static_cast<unsigned>(err), err));
        RecordAndClear(QV_E_IOCTL_FAILED, err);
        return QV_E_IOCTL_FAILED;
    }

    if (b[spt::kOffScsiStatus] != 0) {
        const std::uint32_t senseLength = std::min<std::uint32_t>(b[spt::kOffSenseInfoLength], spt::kSenseRoom);
        std::string line = "     SCSI SENSE ERROR! data:";
        for (std::uint32_t i = 0; i < senseLength; ++i) line += QvFormat(" %02X", b[spt::kOffSense + i]);
        Log(line);
        m_lastError = QV_E_SCSI_COMMAND;
        SaveSense(b + spt::kOffSense, senseLength);
        if (m_owner) {
            if (CQvError* error = m_owner->GetError()) error->Record(*this, DescribeSense());
        }
        m_lastError = 0;
        return QV_E_SCSI_COMMAND;
    }

    if (!dataOut && in && inRoom > 0) {
        received = std::min({qvle::Get32(b + spt::kOffDataTransferLength), length, inRoom});
        if (received && own) std::memcpy(in, data, received);
    }
    return QV_OK;
}

std::string CQvScsi_Nt::GetLogicalDriveLetters() const {
    const std::uint32_t mask = g_globals.Storage().GetLogicalDrives();
    std::string letters;
    for (int i = 0; i < 26; ++i) {
        if (mask & (1u << i)) letters += static_cast<char>('A' + i);
    }
    return letters;
}

bool CQvScsi_Nt::IsDeviceVolume(char letter, std::uint16_t vid, std::uint16_t pid) const {
    std::string id;
    if (g_globals.Storage().GetUsbInstanceId(letter, id) != 0) return false;
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return id.find(QvFormat("vid_%04x&pid_%04x", vid, pid)) != std::string::npos;
}

CQvScsi_Nt::Expected CQvScsi_Nt::GetExpected(std::uint16_t updaterMode) const {
    Expected e;
    if (updaterMode) {
        e.vendor = "_Generic";
        e.product = "MSC Recovery    ";
        return e;
    }
    if (CQvConfigInfo* config = m_owner ? m_owner->GetConfig() : nullptr) {
        config->GetScsiVendor(e.vendor);
        config->GetScsiProduct(e.product);
        config->GetUsbVendorId(e.vid);
        config->GetUsbProductId(e.pid);
    }
    return e;
}

bool CQvScsi_Nt::InquiryMatches(const Expected& expected) {
    CQvScsiInquiry inquiry;
    if (inquiry.GetLastError() != QV_OK || SendDdiCommand(inquiry) != QV_OK) return false;
    std::uint8_t data[96] = {};
    const CQvByteArray* reply = inquiry.GetResponse();
    if (!reply || reply->GetCount() == 0) return false;
    const std::uint32_t n = std::min<std::uint32_t>(reply->GetCount(), sizeof data);
    inquiry.GetData(data, n);
    if ((data[0] & 0x1F) != 0) return false;
    if (n < 16 || !EqualsNoCase(data + 16, n - 16, expected.product)) return false;
    if (!EqualsNoCase(data + 8, n - 8, expected.vendor)) return false;
    return true;
}

QvResult CQvScsi_Nt::FindDriveLetter(std::uint16_t index, std::uint16_t updaterMode) {
    const VolumeViewHold view;
    const Expected expected = GetExpected(updaterMode);
    qvplat::IStorage& storage = g_globals.Storage();
    m_driveLetter = 0;
    std::uint16_t skipped = 0;

    for (const char letter : GetLogicalDriveLetters()) {
        if (letter == 'A') continue;
        if (storage.GetDriveType(letter) != qvplat::DriveType::Removable) continue;
        CloseQuietly();
        qvplat::Handle h = qvplat::kInvalidHandle;
        if (const int err = storage.OpenVolume(letter, h); err != 0 || h == qvplat::kInvalidHandle) {
            if ((err == EACCES || err == EPERM) && (updaterMode || IsDeviceVolume(letter, expected.vid, expected.pid)))
                LogAccessDenied(letter, err);
            continue;
        }
        m_handle = h;
        // A failed version query of this candidate must not inherit another one's version.
        m_protocolMajor = 0;
        m_protocolMinor = 0;

        if (!InquiryMatches(expected)) {
            CloseQuietly();
            continue;
        }
        if (skipped < index) {
            ++skipped;
            CloseQuietly();
            continue;
        }
        if (!updaterMode && !IsDeviceVolume(letter, expected.vid, expected.pid)) {
            CloseQuietly();
            continue;
        }
        {
            CQvGetProtocolVersion first;
            if (SendDdiCommand(first) == QV_OK) first.GetMajor(m_protocolMajor);
            CQvGetProtocolVersion second;
            if (SendDdiCommand(second) == QV_OK) second.GetMinor(m_protocolMinor);
        }
        if (m_protocolMajor == 2) {
            m_driveLetter = static_cast<std::uint16_t>(letter);
            CloseQuietly();
            return QV_E_LIMITED_DEVICE;
        }
        bool systemMedia = false;
        CQvGetLogicalMediaInfo info(QvMediaInfo::IsSystemMedia);
        if (info.GetLastError() == QV_OK && SendDdiCommand(info) == QV_OK) {
            if (info.IsSystemMedia(systemMedia) != QV_OK) systemMedia = false;
        }
        if (!systemMedia) {
            CloseQuietly();
            continue;
        }
        m_driveLetter = static_cast<std::uint16_t>(letter);
        CloseQuietly();
        return QV_OK;
    }
    CloseQuietly();
    return QV_E_DEVICE_NOT_CONNECTED;
}

QvResult CQvScsi_Nt::OpenPhysicalDrive(std::uint16_t index, std::uint16_t updaterMode) {
    const VolumeViewHold view;
    CloseQuietly();
    // The disk is the one that holds the player's volume of the same index, so no other disk
    // with similar INQUIRY strings can be taken for it.
    const std::uint16_t letterBefore = m_driveLetter;
    const std::uint8_t majorBefore = m_protocolMajor;
    const std::uint8_t minorBefore = m_protocolMinor;
    const QvResult found = FindDriveLetter(index, updaterMode);
    const std::uint16_t letter = m_driveLetter;
    m_driveLetter = letterBefore;
    m_protocolMajor = majorBefore;
    m_protocolMinor = minorBefore;
    if (found != QV_OK && found != QV_E_LIMITED_DEVICE) return found;

    int disk = -1;
    if (g_globals.Storage().GetDiskIndexOfVolume(static_cast<char>(letter), disk) != 0 || disk < 0)
        return OpenPhysicalDriveByInquiry(index, updaterMode);
    qvplat::Handle h = qvplat::kInvalidHandle;
    const int err = g_globals.Storage().OpenDisk(disk, h);
    if (err != 0 || h == qvplat::kInvalidHandle) {
        m_systemError = err != 0 ? err : ENODEV;
        return QV_E_INVALID_HANDLE;
    }
    m_handle = h;
    return QV_OK;
}

QvResult CQvScsi_Nt::OpenPhysicalDriveByInquiry(std::uint16_t index, std::uint16_t updaterMode) {
    const VolumeViewHold view;
    const Expected expected = GetExpected(updaterMode);
    std::uint16_t skipped = 0;
    CloseQuietly();
    for (int n = 0; n < kMaxPhysicalDrives; ++n) {
        qvplat::Handle h = qvplat::kInvalidHandle;
        if (g_globals.Storage().OpenDisk(n, h) != 0 || h == qvplat::kInvalidHandle) continue;
        m_handle = h;
        if (!InquiryMatches(expected)) {
            CloseQuietly();
            continue;
        }
        if (skipped < index) {
            ++skipped;
            CloseQuietly();
            continue;
        }
        return QV_OK;
    }
    return QV_E_DEVICE_NOT_CONNECTED;
}

QvResult CQvScsi_Nt::GetDriveGeometry(qvplat::DiskGeometry& geometry) {
    const int err = g_globals.Storage().GetGeometry(m_handle, geometry);
    if (err != 0) {
        RecordAndClear(QV_E_IOCTL_FAILED, err);
        return QV_E_IOCTL_FAILED;
    }
    return QV_OK;
}

QvResult CQvScsi_Nt::GetDriveLayout(qvplat::DriveLayout& layout) {
    const int err = g_globals.Storage().GetLayout(m_handle, layout);
    if (err != 0) {
        RecordAndClear(QV_E_IOCTL_FAILED, err);
        return QV_E_IOCTL_FAILED;
    }
    return QV_OK;
}

qvplat::DriveLayout CQvScsi_Nt::BuildLayout(const qvplat::DiskGeometry& g, std::uint32_t hiddenSectors,
                                            std::uint8_t partitionType, std::uint32_t partitionSectors) {
    qvplat::DriveLayout layout;
    layout.partitionCount = 4;
    layout.signature = 0;
    layout.partitions.resize(4);
    qvplat::PartitionInfo& first = layout.partitions[0];
    first.startingOffset = static_cast<std::int64_t>(hiddenSectors) * g.bytesPerSector;
    if (partitionSectors != 0) {
        first.partitionLength = static_cast<std::int64_t>(partitionSectors) * g.bytesPerSector;
    } else {
        const std::int64_t diskBytes = g.cylinders * static_cast<std::int64_t>(g.tracksPerCylinder) *
                                       static_cast<std::int64_t>(g.sectorsPerTrack) *
                                       static_cast<std::int64_t>(g.bytesPerSector);
        first.partitionLength = std::max<std::int64_t>(diskBytes - first.startingOffset, 0);
    }
    first.hiddenSectors = hiddenSectors;
    first.partitionNumber = 1;
    first.partitionType = partitionType;
    first.bootIndicator = false;
    first.recognizedPartition = true;
    first.rewritePartition = true;
    for (std::uint32_t i = 1; i < 4; ++i) {
        layout.partitions[i].partitionNumber = i + 1;
        layout.partitions[i].rewritePartition = true;
    }
    return layout;
}

QvResult CQvScsi_Nt::SetDriveLayout(const qvplat::DiskGeometry& geometry, std::uint32_t hiddenSectors,
                                    std::uint8_t partitionType, std::uint32_t partitionSectors) {
    const qvplat::DriveLayout layout = BuildLayout(geometry, hiddenSectors, partitionType, partitionSectors);
    (void)g_globals.Storage().DeleteLayout(m_handle);
    const int err = g_globals.Storage().SetLayout(m_handle, layout);
    if (err != 0) {
        RecordAndClear(QV_E_IOCTL_FAILED, err);
        return QV_E_IOCTL_FAILED;
    }
    return QV_OK;
}

QvResult CQvScsi_Nt::ReadSectors(CQvByteArray& out, std::uint32_t count, std::uint64_t startSector,
                                 std::uint32_t sectorSize) {
    const std::uint64_t bytes = static_cast<std::uint64_t>(count) * sectorSize;
    if (bytes > out.GetCount()) return QV_E_DATA_TOO_LARGE;
    std::vector<std::uint8_t> buffer;
    try {
        buffer.assign(static_cast<std::size_t>(bytes), 0);
    } catch (const std::bad_alloc&) {
        return QV_E_NO_MEMORY;
    }
    std::size_t done = 0;
    const int err = g_globals.Storage().ReadAt(m_handle, startSector * sectorSize, buffer.data(), buffer.size(), done);
    if (err != 0) {
        RecordAndClear(QV_E_READ_SECTOR, err);
        return QV_E_READ_SECTOR;
    }
    if (done < buffer.size()) {
        // Fewer bytes than asked for: the sectors are not there, they are not zeros.
        RecordAndClear(QV_E_INCOMPLETE_DATA, 0);
        return QV_E_INCOMPLETE_DATA;
    }
    if (!buffer.empty()) out.SetBytes(buffer.data(), static_cast<std::uint32_t>(buffer.size()), 0);
    return QV_OK;
}

QvResult CQvScsi_Nt::WriteSectors(const CQvByteArray& data, std::uint32_t count, std::uint64_t startSector,
                                  std::uint32_t sectorSize) {
    const std::uint64_t bytes = static_cast<std::uint64_t>(count) * sectorSize;
    if (bytes > data.GetCount()) return QV_E_DATA_TOO_LARGE;
    std::size_t done = 0;
    const int err = g_globals.Storage().WriteAt(m_handle, startSector * sectorSize, data.GetData(),
                                                static_cast<std::size_t>(bytes), done);
    if (err != 0 || done < bytes) {
        RecordAndClear(QV_E_WRITE_SECTOR, err);
        return QV_E_WRITE_SECTOR;
    }
    return QV_OK;
}
