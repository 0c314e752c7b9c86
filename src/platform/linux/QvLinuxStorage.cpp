/*
 * Serves drive letters, disks and volumes on Linux through block device nodes, sysfs and the mount
 * table, with SCSI-style requests, disk layouts and volume paths in the form Windows callers use.
 * Letter queries work on a snapshot that joins disks, mounts and assigned letters; open handles
 * are entries in m_open, and commands, transfers, locks and partition changes go through them. Two
 * flags keep SCSI commands and ordinary transfers in step: dirty data is synced before a command,
 * and stale cache is dropped before a buffered read. m_mutex guards the handle table and the
 * private mounts, m_viewMutex the held snapshots. Results are 0 or an errno value.
 */
#include "platform/linux/QvLinuxStorage.h"

#include <fcntl.h>
#include <linux/blkpg.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <linux/msdos_fs.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/linux/QvLinuxBlock.h"

namespace qvlinux {

using qvplat::Handle;

namespace {

// The most caller bytes one direct round in Transfer moves. The area it goes through is two
// sectors larger, because an unaligned piece can spill into a partial sector at either end.
constexpr std::size_t kChunk = 1u << 20;
// O_DIRECT wants memory aligned to the device's logical sector, so 4096 serves both 512-byte and
// 4096-byte sectors.
constexpr std::size_t kAlign = 4096;
// What the kernel needs of a data area to map it to the device as it is (the sector size).
constexpr std::uintptr_t kSgAlign = 512;

// Memory from aligned_alloc has to go back through free; the default deleter of unique_ptr would
// use delete.
struct AlignedFree {
    void operator()(std::uint8_t* p) const { std::free(p); }
};
using AlignedBuffer = std::unique_ptr<std::uint8_t, AlignedFree>;

// The size is rounded up to a multiple of the alignment, as aligned_alloc expects: 5000 becomes
// 8192. The result is null when memory runs out, so callers test it before use.
AlignedBuffer AllocAligned(std::size_t size) {
    const std::size_t rounded = (size + kAlign - 1) / kAlign * kAlign;
    return AlignedBuffer(static_cast<std::uint8_t*>(std::aligned_alloc(kAlign, rounded)));
}

void CloseFd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    // With -1 stored, a second call on the same variable does nothing, and a number the kernel has
    // since given to another file cannot be closed by mistake.
    fd = -1;
}

// Opens a block node for reading and writing; a disk without media is opened anyway (SCSI
// commands still reach it), a write-protected one read-only (writes then fail on their own).
int OpenBlock(const std::string& node, int extraFlags) {
    int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC | extraFlags);
    if (fd < 0 && errno == ENOMEDIUM)
        fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | extraFlags);
    // errno here belongs to whichever open ran last, so a disk without media that is also
    // write-protected still ends up read-only.
    if (fd < 0 && errno == EROFS)
        fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | extraFlags);
    // On failure this is negative and errno tells why the last attempt failed; callers read errno
    // before making any other call.
    return fd;
}

std::string ReadWholeFile(const std::string& path) { return ReadKernelFile(path); }

// "major:minor" of the file system that holds a path; empty when it cannot be read.
std::string DevNumberOf(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return {};
    // st_dev is the device that holds the path, not the one a node stands for. The text, for
    // example "8:17", has the form of the device numbers in the mount table, so the two can be
    // compared as strings.
    return std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
}

// A folder made (or found) for this user only: a real directory, owned by us, no access for
// others. Symbolic links are not followed.
int MakePrivateFolder(const std::string& path) {
    // An existing folder is no error yet; the checks below decide whether it may be used.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return errno;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return errno;
    // A symbolic link fails S_ISDIR because lstat reports the link itself. A mode of 0750 fails
    // too, as 0750 & 077 leaves 050.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return EPERM;
    return 0;
}

// Needs 512 readable bytes. Besides the jump and the 55 AA signature it tests the bytes per sector
// at 11 and the sectors per cluster at 13, which must be a power of two: 8 & 7 is 0 and passes, 6
// & 5 is 4 and fails. Zero is excluded on its own, since the bit test would let it through.
bool IsFatBootSector(const std::uint8_t* s) {
    const std::uint16_t bps = GetLe16(s + 11);
    const bool jump = s[0] == 0xEB || s[0] == 0xE9;
    return jump && s[510] == 0x55 && s[511] == 0xAA &&
           (bps == 512 || bps == 1024 || bps == 2048 || bps == 4096) && s[13] != 0 &&
           (s[13] & (s[13] - 1)) == 0;
}

std::vector<std::string> BlockFileSystems() {
    std::vector<std::string> out;
    std::istringstream in(ReadWholeFile("/proc/filesystems"));
    std::string line;
    while (std::getline(in, line)) {
        // Types that need no block device are marked "nodev" in this list; the others have only a
        // tab before the name, which Trim removes. The kernel's order is kept and becomes the
        // order in which EnsureMounted tries them.
        if (line.rfind("nodev", 0) == 0)
            continue;
        const std::string t = Trim(line);
        if (!t.empty())
            out.push_back(t);
    }
    return out;
}

}  // namespace

LinuxStorage::LinuxStorage(const LinuxOptions& options) : m_options(options) {}

// Each handle is synced while its descriptors are still open. The mount folders go before their
// base folder because rmdir removes only empty directories. The unmounts are not forced, so a
// mount still in use stays, and its folder with it.
LinuxStorage::~LinuxStorage() {
    for (auto& [h, n] : m_open) {
        Sync(n);
        CloseFd(n.fd);
        CloseFd(n.directFd);
        CloseFd(n.diskFd);
    }
    for (const auto& pm : m_privateMounts) {
        ::umount2(pm.folder.c_str(), 0);
        ::rmdir(pm.folder.c_str());
    }
    if (!m_privateBase.empty())
        ::rmdir(m_privateBase.c_str());
}

// A thread without a held view gets a fresh reading on every call; one that holds a view gets the
// same reading until it is invalidated. The result is a copy, so pointers into it stay good for as
// long as the caller keeps its own snapshot.
LinuxStorage::Snapshot LinuxStorage::TakeSnapshot() const {
    const std::thread::id self = std::this_thread::get_id();
    bool held = false;
    {
        std::lock_guard<std::mutex> lock(m_viewMutex);
        auto it = std::find_if(m_held.begin(), m_held.end(), [&](const HeldView& v) { return v.thread == self; });
        if (it != m_held.end() && it->valid)
            return it->snapshot;
        held = it != m_held.end();
    }
    if (!held)
        return FreshSnapshot();
    // The system is read without the lock; only this thread's own entry takes the result.
    Snapshot fresh = FreshSnapshot();
    std::lock_guard<std::mutex> lock(m_viewMutex);
    // The entry is looked up again because other threads may have added or removed views while the
    // lock was free, which can move the elements of the vector.
    auto it = std::find_if(m_held.begin(), m_held.end(), [&](const HeldView& v) { return v.thread == self; });
    if (it != m_held.end()) {
        it->snapshot = fresh;
        it->valid = true;
    }
    return fresh;
}

// Holds nest per thread: after two holds, the first release only lowers the depth and the second
// removes the entry. A release without a hold is ignored. The release must come from the thread
// that took the hold, as the entry is found by thread id.
void LinuxStorage::HoldVolumeView(bool hold) {
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(m_viewMutex);
    auto it = std::find_if(m_held.begin(), m_held.end(), [&](const HeldView& v) { return v.thread == self; });
    if (hold) {
        if (it == m_held.end()) {
            HeldView v;
            v.thread = self;
            m_held.push_back(std::move(v));
            it = m_held.end() - 1;
        }
        ++it->depth;
    } else if (it != m_held.end() && --it->depth <= 0) {
        m_held.erase(it);
    }
}

void LinuxStorage::InvalidateHeldViews() {
    std::lock_guard<std::mutex> lock(m_viewMutex);
    // Entries and their depths stay, so a holder still owes its release; only its next
    // TakeSnapshot reads the system again.
    for (auto& v : m_held) v.valid = false;
}

LinuxStorage::Snapshot LinuxStorage::FreshSnapshot() const {
    // Closing a disk we wrote to makes udev re-read its partition table: for a moment the
    // partitions are gone, then back with the kernel's default owner until udev's rules have run.
    // A look at the disks waits (a while at most) until udev has no event left to handle.
    if (m_options.sysfsRoot == "/sys")
        for (int i = 0; i < kUdevSettleMs / 50 && ::access("/run/udev/queue", F_OK) == 0; ++i)
            ::usleep(50 * 1000);
    Snapshot s;
    // The order matters from here on: disks are marked and filtered before letters are assigned,
    // because a letter's diskIndex is a position in this very list. Erasing a disk afterwards
    // would make the indexes point at the wrong ones.
    s.disks = EnumerateDisks(m_options.sysfsRoot);
    for (auto& d : s.disks)
        if (std::find(m_options.extraRemovable.begin(), m_options.extraRemovable.end(), d.name) !=
            m_options.extraRemovable.end())
            d.removable = true;
    // With a port set, a disk that could receive a letter stays only if it is a USB disk on an
    // allowed port. Disks that are no letter candidates are kept whatever their port, so the
    // filter does not take them from the list.
    if (m_ports && !m_ports->port.empty()) {
        s.disks.erase(std::remove_if(s.disks.begin(), s.disks.end(),
                                     [&](const DiskEntry& d) {
                                         return d.IsLetterCandidate() &&
                                                !(d.usb.present && m_ports->Allows(d.usb.busPort));
                                     }),
                      s.disks.end());
    }
    s.mounts = ParseMountInfo(ReadWholeFile(m_options.mountInfoPath));
    // A root that the table does not list (a chroot, a container) is still the root: it stands
    // in the table as the mount on "/", so that C: finds its volume and its mount point.
    const MountEntry root = RootMount(s.mounts, DevNumberOf(m_options.rootPath));
    if (std::none_of(s.mounts.begin(), s.mounts.end(), [](const MountEntry& m) { return m.mountPoint == "/"; }) &&
        !root.devNumber.empty())
        s.mounts.push_back(root);
    s.letters = AssignLetters(s.disks, root.devNumber);
    return s;
}

// Kernel names carry '!' where the node's path has '/': with /dev as root, "cciss!c0d0" becomes
// "/dev/cciss/c0d0".
std::string LinuxStorage::DeviceNode(const std::string& kernelName) const {
    std::string name = kernelName;
    std::replace(name.begin(), name.end(), '!', '/');
    return m_options.devRoot + "/" + name;
}

// The pointer leads into the snapshot passed in, so callers keep that snapshot in a local variable
// while they use the result. Lower-case letters are accepted; null means the letter is not
// assigned.
const LetterEntry* LinuxStorage::FindLetter(const Snapshot& s, char letter) const {
    if (letter >= 'a' && letter <= 'z')
        letter = static_cast<char>(letter - 'a' + 'A');
    for (const auto& l : s.letters)
        if (l.letter == letter)
            return &l;
    return nullptr;
}

std::uint32_t LinuxStorage::GetLogicalDrives() {
    std::uint32_t mask = 0;
    // Bit 0 stands for A: with C and E assigned the mask is 4 + 16 = 20.
    for (const auto& l : TakeSnapshot().letters) mask |= 1u << (l.letter - 'A');
    return mask;
}

qvplat::DriveType LinuxStorage::GetDriveType(char letter) {
    const Snapshot s = TakeSnapshot();
    const LetterEntry* l = FindLetter(s, letter);
    if (!l)
        return qvplat::DriveType::NoRootDir;
    // The letter alone decides: C is fixed, every other assigned letter is removable, whatever the
    // disk's own removable flag says.
    return l->letter == 'C' ? qvplat::DriveType::Fixed : qvplat::DriveType::Removable;
}

// Opens the node and enters it in the handle table. A nodeName equal to diskName marks a handle on
// the whole disk; DiskFd, FlushCacheIfStale and the partition code rely on that comparison to tell
// it from a handle on a partition.
int LinuxStorage::OpenNodeHandle(const std::string& nodeName, const std::string& diskName,
                                 bool removable, Handle& out) {
    out = qvplat::kInvalidHandle;
    OpenNode n;
    n.node = DeviceNode(nodeName);
    n.nodeName = nodeName;
    n.diskName = diskName;
    n.removable = removable;
    n.fd = OpenBlock(n.node, 0);
    // A node the kernel has just made belongs to root until udev's rules have given it its
    // group: while udev runs, a refused open is tried again for a while before it counts.
    if (n.fd < 0 && (errno == EACCES || errno == EPERM) && m_options.sysfsRoot == "/sys" &&
        ::access("/run/udev/control", F_OK) == 0) {
        // Each failed try sets errno anew, so the wait ends at once when the reason changes, for
        // instance when the node has disappeared.
        for (int i = 0; i < kUdevSettleMs / 100 && n.fd < 0 && (errno == EACCES || errno == EPERM); ++i) {
            ::usleep(100 * 1000);
            n.fd = OpenBlock(n.node, 0);
        }
    }
    if (n.fd < 0)
        return errno;
    // The lock is taken only now, so that the wait above does not hold up calls on other handles.
    std::lock_guard<std::mutex> lock(m_mutex);
    out = m_nextHandle++;
    m_open.emplace(out, std::move(n));
    return 0;
}

int LinuxStorage::OpenVolume(char letter, Handle& out) {
    out = qvplat::kInvalidHandle;
    const Snapshot s = TakeSnapshot();
    const LetterEntry* l = FindLetter(s, letter);
    // A letter may exist without a block node of its own; there is nothing to open then.
    if (!l || l->volumeName.empty())
        return ENOENT;
    const DiskEntry* d =
        l->diskIndex >= 0 ? &s.disks[static_cast<std::size_t>(l->diskIndex)] : nullptr;
    // Without a known disk the volume's own name stands in for the disk name, and the handle is
    // then treated as one on a whole disk.
    return OpenNodeHandle(l->volumeName, d ? d->name : l->volumeName, d && d->removable, out);
}

// The index is a position in the current snapshot, not a lasting number of the disk. Within
// HoldVolumeView it stays in step with GetDiskIndexOfVolume, as both then read the same held view.
int LinuxStorage::OpenDisk(int index, Handle& out) {
    out = qvplat::kInvalidHandle;
    const Snapshot s = TakeSnapshot();
    if (index < 0 || static_cast<std::size_t>(index) >= s.disks.size())
        return ENOENT;
    const DiskEntry& d = s.disks[static_cast<std::size_t>(index)];
    return OpenNodeHandle(d.name, d.name, d.removable, out);
}

int LinuxStorage::GetDiskIndexOfVolume(char letter, int& index) {
    const Snapshot s = TakeSnapshot();
    const LetterEntry* l = FindLetter(s, letter);
    if (!l || l->diskIndex < 0)
        return ENOENT;
    index = l->diskIndex;
    return 0;
}

// The lock covers the lookup only, and the entry is used after it is released. A handle must
// therefore not be closed while another call on it is still running.
LinuxStorage::OpenNode* LinuxStorage::Find(Handle h) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_open.find(h);
    return it == m_open.end() ? nullptr : &it->second;
}

int LinuxStorage::Close(Handle h) {
    OpenNode n;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_open.find(h);
        if (it == m_open.end())
            return EBADF;
        // The entry leaves the table first: later calls with this handle get EBADF, and the slow
        // sync below runs without the lock.
        n = std::move(it->second);
        m_open.erase(it);
    }
    // Both this step and the cache flush need the descriptors, so they come before the closes.
    Sync(n);
    // Whoever reads the disk next (a mount, another program) reads what the commands wrote.
    FlushCacheIfStale(n);
    CloseFd(n.fd);
    CloseFd(n.directFd);
    CloseFd(n.diskFd);
    return 0;
}

// Costs nothing when no write is pending, so it can stand in front of every command. Direct writes
// need it as well: they bypass the page cache, but fdatasync also makes the device empty its own
// write cache.
void LinuxStorage::Sync(OpenNode& n) {
    if (!n.dirty)
        return;
    if (n.directFd >= 0)
        ::fdatasync(n.directFd);
    if (n.fd >= 0)
        ::fdatasync(n.fd);
    n.dirty = false;
}

// The descriptor for work on the whole disk: the handle's own if it is one, otherwise a second one
// opened at first use and kept until the handle is closed. A failure comes back as a negative
// errno, so ENOENT is -2 and callers return -fd.
int LinuxStorage::DiskFd(OpenNode& n) {
    if (n.nodeName == n.diskName)
        return n.fd;
    if (n.diskFd < 0) {
        // O_NONBLOCK lets the open succeed without media in the drive.
        n.diskFd = OpenBlock(DeviceNode(n.diskName), O_NONBLOCK);
        if (n.diskFd < 0)
            return -errno;
    }
    return n.diskFd;
}

// Header and data share one buffer here, with the data at kOffData. ScsiPassThroughDirect takes
// them as two pointers; both end in SendScsi.
int LinuxStorage::ScsiPassThrough(Handle h, std::uint8_t* buffer, std::size_t length) {
    OpenNode* n = Find(h);
    if (!n)
        return EBADF;
    SptRequest req;
    if (int err = ParseSptRequest(buffer, length, req))
        return err;
    return SendScsi(*n, req, buffer, req.dataLength ? buffer + qvplat::spt::kOffData : nullptr);
}

int LinuxStorage::ScsiPassThroughDirect(Handle h, std::uint8_t* header, std::uint8_t* data) {
    OpenNode* n = Find(h);
    if (!n)
        return EBADF;
    SptRequest req;
    if (int err = ParseSptHeader(header, req))
        return err;
    if (req.dataLength && !data)
        return EINVAL;
    return SendScsi(*n, req, header, req.dataLength ? data : nullptr);
}

// Runs one parsed request through SG_IO on the whole disk, even when the handle is on a partition,
// and writes the outcome back into the caller's header through ApplySgOutcome.
int LinuxStorage::SendScsi(OpenNode& n, const SptRequest& req, std::uint8_t* header, std::uint8_t* data) {
    const int fd = DiskFd(n);
    if (fd < 0)
        return -fd;
    Sync(n);  // what was written through the handle reaches the device before the command

    // The kernel maps an aligned data area straight to the device; any other it copies through
    // bounce pages of its own. A misaligned one is moved through an aligned area here instead,
    // one per thread and kept from one command to the next.
    std::uint8_t* io_data = data;
    thread_local AlignedBuffer scratch;
    thread_local std::size_t scratchSize = 0;
    // An address ending in 0x010 gives 16 here and goes through the scratch area; one ending in
    // 0x200 gives 0 and is handed to the kernel as it is.
    const bool bounce = data && reinterpret_cast<std::uintptr_t>(data) % kSgAlign != 0;
    if (bounce) {
        // The area only ever grows. The new one is allocated before the old one is given up, so on
        // ENOMEM the thread still has a usable area that matches scratchSize.
        if (scratchSize < req.dataLength) {
            AlignedBuffer grown = AllocAligned(req.dataLength);
            if (!grown)
                return ENOMEM;
            scratch = std::move(grown);
            // The same rounding as in AllocAligned, so that the spare room counts: after a request
            // of 5000 bytes the size is 8192, and a later one of 8000 needs no new area.
            scratchSize = (req.dataLength + kAlign - 1) / kAlign * kAlign;
        }
        io_data = scratch.get();
        if (!req.dataIn)
            std::memcpy(io_data, data, req.dataLength);
    }

    std::uint8_t sense[32] = {};
    std::uint8_t cdb[16];
    std::memcpy(cdb, req.cdb, sizeof cdb);
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    io.cmd_len = req.cdbLength;
    io.cmdp = cdb;
    io.mx_sb_len = sizeof sense;
    io.sbp = sense;
    io.dxfer_len = req.dataLength;
    io.dxferp = req.dataLength ? io_data : nullptr;
    io.dxfer_direction =
        req.dataLength == 0 ? SG_DXFER_NONE : (req.dataIn ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV);
    const std::uint64_t ms = static_cast<std::uint64_t>(req.timeoutSeconds) * 1000u;
    // The product is formed in 64 bits and then capped: 30 seconds give 30000, while 5,000,000
    // seconds give 5,000,000,000, more than the 32-bit field holds, and become 0xFFFFFFFF instead
    // of wrapping to a short timeout.
    io.timeout = ms > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<unsigned int>(ms);

    SgOutcome o;
    // A failed ioctl is kept apart from the status fields below, which are what the device, the
    // host adapter and the driver reported; ApplySgOutcome gets both.
    if (::ioctl(fd, SG_IO, &io) != 0)
        o.ioctlError = errno;
    o.status = io.status;
    o.hostStatus = io.host_status;
    o.driverStatus = io.driver_status;
    o.senseWritten = io.sb_len_wr;
    o.resid = io.resid;
    const int err = ApplySgOutcome(o, sense, header, qvplat::spt::kOffData);
    // The length is read from the header after ApplySgOutcome has run, and the request's own
    // length caps it, so the copy stays within the caller's area and old scratch content behind a
    // short transfer is not handed out.
    if (err == 0 && bounce && req.dataIn)
        std::memcpy(data, io_data, std::min<std::size_t>(GetLe32(header + qvplat::spt::kOffDataTransferLength),
                                                          req.dataLength));
    // A command that wrote to the media leaves the kernel's cached blocks of the disk stale;
    // they are dropped before anything reads through the cache (see FlushCacheIfStale).
    if (err == 0 && !req.dataIn && req.dataLength)
        n.cacheStale = true;
    return err;
}

void LinuxStorage::FlushCacheIfStale(OpenNode& n) {
    if (!n.cacheStale)
        return;
    n.cacheStale = false;
    const int disk = DiskFd(n);
    if (disk >= 0)
        ::ioctl(disk, BLKFLSBUF, 0);
    // Linux caches a partition's blocks separately from those of the whole disk, so a handle on a
    // partition has to flush its own node too.
    if (n.nodeName != n.diskName && n.fd >= 0)
        ::ioctl(n.fd, BLKFLSBUF, 0);
}

int LinuxStorage::UnmountDisk(const std::string& diskName) {
    const ViewChange change(*this);
    // Our own mounts go first and the snapshot is taken afterwards, so the loop below deals with
    // the mounts that are left.
    ReleaseMountsOfDisk(diskName);
    const Snapshot s = TakeSnapshot();
    const DiskEntry* d = nullptr;
    for (const auto& e : s.disks)
        if (e.name == diskName)
            d = &e;
    // A disk that is no longer there has nothing mounted that could be found by its device
    // numbers, so this counts as done.
    if (!d)
        return 0;
    // A file system can lie on the bare disk as well as on a partition, so both kinds of device
    // number are collected, such as 8:16 and 8:17.
    std::vector<std::string> devs{d->devNumber};
    for (const auto& p : d->partitions) devs.push_back(p.devNumber);
    // Later mounts first, so that mounts stacked on the disk's file systems go before them.
    for (auto it = s.mounts.rbegin(); it != s.mounts.rend(); ++it) {
        if (std::find(devs.begin(), devs.end(), it->devNumber) == devs.end())
            continue;
        // Without force or detach flags, a file system in use makes this fail and ends the loop.
        // Mounts removed before that point are not put back.
        if (::umount2(it->mountPoint.c_str(), 0) != 0) {
            const int err = errno;
            if (err == EINVAL || err == ENOENT)
                continue;  // already gone
            return err;
        }
    }
    return 0;
}

// Everything mounted from the disk is unmounted, not only this volume. The exclusive open then
// keeps the file systems off the node: for block devices O_EXCL fails while it is mounted, and
// mounting fails while it is held. Locking twice is harmless and does nothing the second time.
int LinuxStorage::LockVolume(Handle h) {
    OpenNode* n = Find(h);
    if (!n)
        return EBADF;
    if (n->locked)
        return 0;
    if (int err = UnmountDisk(n->diskName))
        return err;
    return Reopen(*n, true);
}

// Lock and unlock both open the node anew: exclusively to lock, shared to unlock; pending
// writes go out first.
int LinuxStorage::Reopen(OpenNode& n, bool exclusive) {
    Sync(n);
    int fd = OpenBlock(n.node, exclusive ? O_EXCL : 0);
    // Right after we wrote to the disk, udev re-reads its table and probes its partitions: for
    // a moment a partition is busy, gone, or root's. While udev runs, that moment is waited out.
    if (fd < 0 && m_options.sysfsRoot == "/sys" && ::access("/run/udev/control", F_OK) == 0) {
        for (int i = 0; i < kUdevSettleMs / 100 && fd < 0 &&
                        (errno == EBUSY || errno == ENOENT || errno == ENXIO || errno == EACCES);
             ++i) {
            ::usleep(100 * 1000);
            fd = OpenBlock(n.node, exclusive ? O_EXCL : 0);
        }
    }
    if (fd < 0)
        return errno;
    // The old descriptors are closed only once the new one is open, so after a failure the handle
    // still works in its former state. The direct descriptor is not replaced here; DirectFd opens
    // it again when it is needed.
    CloseFd(n.fd);
    CloseFd(n.directFd);
    n.fd = fd;
    n.locked = exclusive;
    return 0;
}

// Gives up the exclusive open only. File systems that LockVolume unmounted are not mounted again
// here.
int LinuxStorage::UnlockVolume(Handle h) {
    OpenNode* n = Find(h);
    if (!n)
        return EBADF;
    if (!n->locked)
        return 0;
    return Reopen(*n, false);
}

// The handle stays open and its lock state does not change; only the disk's mounts go.
int LinuxStorage::DismountVolume(Handle h) {
    OpenNode* n = Find(h);
    if (!n)
        return EBADF;
    Sync(*n);
    return UnmountDisk(n->diskName);
}

// Describes the whole disk, even for a handle on a partition, because SetLayout needs the geometry
// the partition table refers to.
int LinuxStorage::GetGeometry(Handle h, qvplat::DiskGeometry& out) {
    OpenNode* n = Find(h);
    if (!n)
        return EBADF;
    const int fd = DiskFd(*n);
    if (fd < 0)
        return -fd;
    std::uint64_t size = 0;
    int ssz = 0;
    if (::ioctl(fd, BLKGETSIZE64, &size) != 0)
        return errno;
    if (::ioctl(fd, BLKSSZGET, &ssz) != 0)
        return errno;
    hd_geometry geo{};
    // Heads and sectors stay 0 when the driver knows no such geometry. That is no error, and
    // MakeGeometry is called all the same.
    std::uint32_t heads = 0, sectors = 0;
    if (::ioctl(fd, HDIO_GETGEO, &geo) == 0) {
        heads = geo.heads;
        sectors = geo.sectors;
    }
    out = MakeGeometry(size, static_cast<std::uint32_t>(ssz), heads, sectors, n->removable);
    return 0;
}

// Reads the disk's first sector even through a partition handle, in the device's own sector size;
// 512 stands in when the size cannot be read. A short read is reported as EIO, so callers get a
// full sector or an error.
int LinuxStorage::ReadSector0(OpenNode& n, std::vector<std::uint8_t>& sector,
                              std::uint32_t& bytesPerSector) {
    const int fd = DiskFd(n);
    if (fd < 0)
        return -fd;
    int ssz = 512;
    if (::ioctl(fd, BLKSSZGET, &ssz) != 0 || ssz < 512)
        ssz = 512;
    bytesPerSector = static_cast<std::uint32_t>(ssz);
    sector.assign(static_cast<std::size_t>(ssz), 0);
    // Through a whole-disk node of our own with O_DIRECT, so the kernel's cache is not read.
    OpenNode disk;
    disk.node = DeviceNode(n.diskName);
    disk.nodeName = disk.diskName = n.diskName;
    disk.fd = fd;
    std::size_t done = 0;
    const int err = Transfer(disk, 0, sector.data(), sector.size(), false, done);
    // Only the direct descriptor was opened for this temporary node. Its fd is borrowed from the
    // caller's handle and must stay open.
    CloseFd(disk.directFd);
    if (err)
        return err;
    return done == sector.size() ? 0 : EIO;
}

int LinuxStorage::WriteSector0(OpenNode& n, const std::vector<std::uint8_t>& sector) {
    const ViewChange change(*this);
    const int fd = DiskFd(n);
    if (fd < 0)
        return -fd;
    OpenNode disk;
    disk.node = DeviceNode(n.diskName);
    disk.nodeName = disk.diskName = n.diskName;
    disk.fd = fd;
    std::size_t done = 0;
    int err =
        Transfer(disk, 0, const_cast<std::uint8_t*>(sector.data()), sector.size(), true, done);
    if (err == 0 && done != sector.size())
        err = EIO;
    // The sector has to be on the device before the caller asks the kernel to read the partition
    // table again.
    if (err == 0 && disk.directFd >= 0 && ::fdatasync(disk.directFd) != 0)
        err = errno;
    CloseFd(disk.directFd);
    return err;
}

// The layout comes from the sector on the disk, not from the partitions the kernel currently has,
// so the two can differ until a re-read.
int LinuxStorage::GetLayout(Handle h, qvplat::DriveLayout& out) {
    OpenNode* n = Find(h);
    if (!n)
        return EBADF;
    std::vector<std::uint8_t> sector;
    std::uint32_t bps = 512;
    if (int err = ReadSector0(*n, sector, bps))
        return err;
    ParseMbr(sector.data(), bps, out);
    return 0;
}

int LinuxStorage::RereadPartitions(OpenNode& n) {
    const int fd = DiskFd(n);
    if (fd < 0)
        return -fd;
    // Our own handles on the disk's partitions (the locked data volume above all) keep the
    // kernel from replacing them: they let go of the partitions while the table changes and
    // open them again afterwards, locked ones exclusively as before.
    std::vector<OpenNode*> held;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only partitions of this disk are collected; handles on the whole disk do not block the
        // change and stay open.
        for (auto& [handle, o] : m_open)
            if (o.diskName == n.diskName && o.nodeName != o.diskName && (o.fd >= 0 || o.directFd >= 0))
                held.push_back(&o);
    }
    // The lock is free again at this point, which is needed because the work that follows takes
    // m_mutex itself in AwaitPartitionsFromUdev.
    for (OpenNode* o : held) {
        Sync(*o);
        CloseFd(o->fd);
        CloseFd(o->directFd);
    }
    const int err = ChangePartitions(n, fd);
    for (OpenNode* o : held)
        o->fd = OpenBlock(o->node, o->locked ? O_EXCL : 0);
    return err;
}

int LinuxStorage::ChangePartitions(OpenNode& n, int fd) {
    const ViewChange change(*this);
    ::ioctl(fd, BLKFLSBUF, 0);
    // The reason for a refused re-read is kept, and returned in place of the errno of a later
    // single step, as it is the cause of the whole detour.
    const int rr = ::ioctl(fd, BLKRRPART, 0) == 0 ? 0 : errno;
    // The kernel may refuse the re-read while a partition is open, or may not read this kind of
    // table at all; bring its partitions 1 to 4 in line with the table one by one instead.
    std::vector<std::uint8_t> sector;
    std::uint32_t bps = 512;
    if (int err = ReadSector0(n, sector, bps))
        return err;
    qvplat::DriveLayout table;
    ParseMbr(sector.data(), bps, table);
    // Gives start and length of a table entry in bytes. Both are 0 for an entry that is missing,
    // of type 0 or not recognised, and a length of 0 means that no such partition should exist.
    auto wanted = [&](int number, std::uint64_t& start, std::uint64_t& length) {  // bytes
        start = length = 0;
        if (static_cast<std::size_t>(number) <= table.partitions.size()) {
            const auto& p = table.partitions[static_cast<std::size_t>(number - 1)];
            if (p.partitionType != 0 && p.recognizedPartition) {
                start = static_cast<std::uint64_t>(p.startingOffset);
                length = static_cast<std::uint64_t>(p.partitionLength);
            }
        }
    };
    // Reads sysfs directly instead of a snapshot, since this is polled to see the kernel's
    // partitions change. If the disk is gone the entry is empty and has no partitions.
    auto current = [&] {
        DiskEntry disk;
        for (const auto& d : EnumerateDisks(m_options.sysfsRoot))
            if (d.name == n.diskName)
                disk = d;
        return disk;
    };
    auto inLine = [&](const DiskEntry& disk, int number) {
        std::uint64_t wantStart = 0, wantLength = 0;
        wanted(number, wantStart, wantLength);
        const PartitionEntry* have = nullptr;
        for (const auto& p : disk.partitions)
            if (p.number == number)
                have = &p;
        // sysfs counts in units of 512 bytes whatever the sector size, so start 2048 is byte
        // 1048576. A partition the kernel does not have is in line when none is wanted.
        return have ? have->startSector * 512 == wantStart && have->sizeSectors * 512 == wantLength
                    : wantLength == 0;
    };
    const DiskEntry disk = current();
    // After a successful re-read these normally match already and the loop changes nothing.
    // Numbers above 4 are left alone.
    for (int number = 1; number <= 4; ++number) {
        if (inLine(disk, number))
            continue;
        std::uint64_t wantStart = 0, wantLength = 0;
        wanted(number, wantStart, wantLength);
        const PartitionEntry* have = nullptr;
        for (const auto& p : disk.partitions)
            if (p.number == number)
                have = &p;
        blkpg_partition part{};
        part.pno = number;
        blkpg_ioctl_arg arg{};
        arg.datalen = sizeof part;
        arg.data = &part;
        int err = 0;
        // A partition with the wrong place or size is deleted before it is added again, because
        // the kernel accepts neither a number already in use nor an overlap.
        if (have) {
            arg.op = BLKPG_DEL_PARTITION;
            if (::ioctl(fd, BLKPG, &arg) != 0)
                err = rr ? rr : errno;
        }
        if (!err && wantLength) {
            part.start = static_cast<long long>(wantStart);
            part.length = static_cast<long long>(wantLength);
            arg.op = BLKPG_ADD_PARTITION;
            if (::ioctl(fd, BLKPG, &arg) != 0)
                err = rr ? rr : errno;
        }
        // Missing rights would stop the remaining entries as well, so the wait covers all four at
        // once and its result ends the loop.
        if (err == EACCES || err == EPERM)
            return AwaitPartitionsFromUdev(n, [&] {
                const DiskEntry now = current();
                for (int k = 1; k <= 4; ++k)
                    if (!inLine(now, k))
                        return false;
                return true;
            }, err);
        if (err)
            return err;
    }
    return 0;
}

// Changing the kernel's partitions takes CAP_SYS_ADMIN, which a user who runs the program with
// CAP_SYS_RAWIO and the disk group does not have. On a desktop the udev daemon does it for them:
// it watches disks and re-reads the table of one that a writer has closed (unless a partition is
// open at that moment, its own probes included). So the disk is opened for writing and closed,
// again every second, while the kernel's partitions are awaited for a while.
int LinuxStorage::AwaitPartitionsFromUdev(OpenNode& n, const std::function<bool()>& inLine, int refused) {
    if (::access("/run/udev/control", F_OK) != 0)
        return refused;  // no udev daemon: nobody else will do it
    // The kernel re-reads a table for nobody while someone holds the whole disk exclusively: our
    // own locks on it are shared while we wait, and exclusive again afterwards.
    std::vector<OpenNode*> exclusive;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& [handle, o] : m_open)
            if (o.diskName == n.diskName && o.nodeName == o.diskName && o.locked)
                exclusive.push_back(&o);
    }
    for (OpenNode* o : exclusive)
        Reopen(*o, false);
    const std::string node = DeviceNode(n.diskName);
    int result = refused;
    // Each round lasts 100 ms, and every tenth one (0, 10, 20 and so on) opens and closes the
    // disk, which makes one trigger per second.
    for (int i = 0; i < kUdevPartitionWaitMs / 100; ++i) {
        if (i % 10 == 0) {
            const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
            if (fd < 0)
                break;
            ::close(fd);
        }
        ::usleep(100 * 1000);
        if (inLine()) {
            result = 0;
            break;
        }
    }
    // The locks are taken again after a timeout too. An error in doing so is returned only if the
    // wait itself succeeded; otherwise the earlier error is the one to report.
    for (OpenNode* o : exclusive)
        if (int err = Reopen(*o, true); err && result == 0)
            result = err;
    return result;
}

int LinuxStorage::DeleteLayout(Handle h) {
    OpenNode* n = Find(h);
    if (!n)
        return EBADF;
    std::vector<std::uint8_t> sector;
    std::uint32_t bps = 512;
    if (int err = ReadSector0(*n, sector, bps))
        return err;
    // The sector is changed in memory and written back whole. The kernel's partitions follow only
    // after the write has succeeded.
    ClearMbr(sector.data());
    if (int err = WriteSector0(*n, sector))
        return err;
    return RereadPartitions(*n);
}

int LinuxStorage::SetLayout(Handle h, const qvplat::DriveLayout& layout) {
    OpenNode* n = Find(h);
    if (!n)
        return EBADF;
    qvplat::DiskGeometry g;
    if (int err = GetGeometry(h, g))
        return err;
    std::vector<std::uint8_t> sector;
    std::uint32_t bps = 512;
    if (int err = ReadSector0(*n, sector, bps))
        return err;
    // The layout is checked and built before anything is written, so a layout that BuildMbr
    // refuses leaves the disk as it was.
    if (int err = BuildMbr(sector.data(), layout, g))
        return err;
    if (int err = WriteSector0(*n, sector))
        return err;
    return RereadPartitions(*n);
}

// The direct descriptor is opened at first use and then kept. It is opened without O_EXCL, which
// works beside our own exclusive lock, as that only shuts out other exclusive users. The flag
// tells Transfer whether it must keep to whole sectors.
int LinuxStorage::DirectFd(OpenNode& n, bool& direct) {
    direct = false;
    if (n.directFd < 0)
        n.directFd = ::open(n.node.c_str(), O_RDWR | O_CLOEXEC | O_DIRECT);
    if (n.directFd < 0 && errno == EROFS)
        n.directFd = ::open(n.node.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
    if (n.directFd >= 0) {
        direct = true;
        return n.directFd;
    }
    return n.fd;  // the node does not take O_DIRECT (a plain file): buffered transfers
}

// Moves bytes at any offset and length. The count in done is valid on errors as well and covers
// what was moved before them. A result of 0 with done below length means the transfer stopped
// early, as at the end of the device.
int LinuxStorage::Transfer(OpenNode& n, std::uint64_t offset, std::uint8_t* buffer,
                           std::size_t length, bool write, std::size_t& done) {
    done = 0;
    bool direct = false;
    const int fd = DirectFd(n, direct);
    if (fd < 0)
        return EBADF;
    if (!direct) {
        // Only buffered reads go through the cache; direct ones fetch from the device and need no
        // flush.
        if (!write)
            FlushCacheIfStale(n);
        while (done < length) {
            const ssize_t r =
                write
                    ? ::pwrite(fd, buffer + done, length - done, static_cast<off_t>(offset + done))
                    : ::pread(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                return errno;
            if (r == 0)
                break;
            done += static_cast<std::size_t>(r);
        }
        if (write && done)
            n.dirty = true;
        return 0;
    }
    int bs = 512;
    if (::ioctl(fd, BLKSSZGET, &bs) != 0 || bs < 512)
        bs = 512;
    const std::uint64_t b = static_cast<std::uint64_t>(bs);
    AlignedBuffer bounce = AllocAligned(kChunk + 2 * b);
    if (!bounce)
        return ENOMEM;
    // Each round widens the piece to whole sectors, as O_DIRECT demands. With 512-byte sectors,
    // 100 bytes at 1000 give start 512, head 488, end 1536 and span 1024: two sectors are moved,
    // and the caller's bytes lie at 488 to 587 of the aligned area.
    while (done < length) {
        const std::uint64_t pos = offset + done;
        const std::uint64_t start = pos - pos % b;
        const std::size_t head = static_cast<std::size_t>(pos - start);
        const std::size_t n0 = std::min<std::size_t>(length - done, kChunk);
        const std::uint64_t end = (pos + n0 + b - 1) / b * b;
        const std::size_t span = static_cast<std::size_t>(end - start);
        if (!write) {
            ssize_t r;
            do r = ::pread(fd, bounce.get(), span, static_cast<off_t>(start));
            while (r < 0 && errno == EINTR);
            if (r < 0)
                return errno;
            // The read ended before the first wanted byte, so this round has nothing for the
            // caller.
            if (static_cast<std::size_t>(r) <= head)
                break;
            // Only bytes that belong to the caller count: with head 488, a read of just 512 bytes
            // yields 24.
            const std::size_t got = std::min(n0, static_cast<std::size_t>(r) - head);
            std::memcpy(buffer + done, bounce.get() + head, got);
            done += got;
            if (static_cast<std::size_t>(r) < span)
                break;
        } else {
            // When both edges fall on sector borders, every byte of the span is about to be
            // replaced and no read is needed.
            if (head != 0 || (pos + n0) % b != 0) {
                // Partial sectors at either edge: read them first, then change the bytes.
                std::memset(bounce.get(), 0, span);
                ssize_t r;
                if (head != 0) {
                    do r = ::pread(fd, bounce.get(), b, static_cast<off_t>(start));
                    while (r < 0 && errno == EINTR);
                    if (r < 0)
                        return errno;
                }
                // The last sector is read to its place at the end of the span. If the span is a
                // single sector, this is the same sector as above and the second read repeats the
                // first.
                if ((pos + n0) % b != 0) {
                    do r = ::pread(fd, bounce.get() + span - b, b, static_cast<off_t>(end - b));
                    while (r < 0 && errno == EINTR);
                    if (r < 0)
                        return errno;
                }
            }
            std::memcpy(bounce.get() + head, buffer + done, n0);
            ssize_t w;
            do w = ::pwrite(fd, bounce.get(), span, static_cast<off_t>(start));
            while (w < 0 && errno == EINTR);
            if (w < 0)
                return errno;
            n.dirty = true;
            // After a short write, done grows only by the caller's bytes that went out, not by the
            // leading bytes that were merely written back.
            if (static_cast<std::size_t>(w) < span) {
                if (static_cast<std::size_t>(w) > head)
                    done += std::min(n0, static_cast<std::size_t>(w) - head);
                break;
            }
            done += n0;
        }
    }
    return 0;
}

// The offset counts from the start of the opened node: from the partition for a volume handle,
// from sector 0 for a disk handle.
int LinuxStorage::ReadAt(Handle h, std::uint64_t offset, void* buffer, std::size_t length,
                         std::size_t& done) {
    done = 0;
    OpenNode* n = Find(h);
    if (!n)
        return EBADF;
    return Transfer(*n, offset, static_cast<std::uint8_t*>(buffer), length, false, done);
}

int LinuxStorage::WriteAt(Handle h, std::uint64_t offset, const void* buffer, std::size_t length,
                          std::size_t& done) {
    done = 0;
    OpenNode* n = Find(h);
    if (!n)
        return EBADF;
    // The const is cast away only to share Transfer with reading; with write set it only reads
    // from the buffer.
    return Transfer(*n, offset, const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(buffer)),
                    length, true, done);
}

int LinuxStorage::GetVolumeName(char letter, std::string& out) {
    const Snapshot s = TakeSnapshot();
    const LetterEntry* l = FindLetter(s, letter);
    if (!l)
        return ENOENT;
    std::string seq;
    // The kernel gives each attached disk or medium a new sequence number, so another stick that
    // gets the same node name still has another volume name. For sdb1 with sequence 7 the result
    // is \\?\Volume{sdb1-7}\; without the attribute the "-7" is left out.
    if (l->diskIndex >= 0)
        seq = ReadAttribute(m_options.sysfsRoot + "/block/" +
                            s.disks[static_cast<std::size_t>(l->diskIndex)].name + "/diskseq");
    out = "\\\\?\\Volume{" + (l->volumeName.empty() ? l->volumeDevNumber : l->volumeName) +
          (seq.empty() ? "" : "-" + seq) + "}\\";
    return 0;
}

int LinuxStorage::GetUsbInstanceId(char letter, std::string& out) {
    const Snapshot s = TakeSnapshot();
    const LetterEntry* l = FindLetter(s, letter);
    if (!l || l->diskIndex < 0)
        return ENOENT;
    const UsbIdentity& u = s.disks[static_cast<std::size_t>(l->diskIndex)].usb;
    if (!u.present)
        return ENODEV;
    char text[64];
    std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X\\", u.vendorId, u.productId);
    out = text + (u.serial.empty() ? u.busPort : u.serial);
    return 0;
}

int LinuxStorage::GetUsbSerialNumber(char letter, std::string& out) {
    out.clear();
    const Snapshot s = TakeSnapshot();
    const LetterEntry* l = FindLetter(s, letter);
    if (!l || l->diskIndex < 0)
        return ENOENT;
    const UsbIdentity& u = s.disks[static_cast<std::size_t>(l->diskIndex)].usb;
    if (!u.present)
        return ENODEV;
    // Unlike GetUsbInstanceId this offers no substitute: ENODEV means the disk is not on USB,
    // ENOENT that the letter or the serial number is missing.
    if (u.serial.empty())
        return ENOENT;
    out = u.serial;
    return 0;
}

// Only looks and mounts nothing: for a known letter that is not mounted it returns 0 with an empty
// mount point.
int LinuxStorage::DescribeVolume(char letter, std::string& deviceNode, std::string& mountPoint) {
    deviceNode.clear();
    mountPoint.clear();
    const Snapshot s = TakeSnapshot();
    const LetterEntry* l = FindLetter(s, letter);
    if (!l)
        return ENOENT;
    if (!l->volumeName.empty())
        deviceNode = DeviceNode(l->volumeName);
    for (const auto& m : s.mounts)
        if (m.devNumber == l->volumeDevNumber) {
            // The root device can be mounted in several places, for example by bind mounts; for C
            // only the one on "/" counts.
            if (l->letter == 'C' && m.mountPoint != "/")
                continue;
            mountPoint = m.mountPoint;
            break;
        }
    return 0;
}

// Makes the base folder at first need and remembers it; the process id keeps two running instances
// apart. An empty result means that no private folder could be had. EnsureMounted calls this with
// m_mutex held, so it must not take that lock itself.
std::string LinuxStorage::PrivateMountBase() {
    if (!m_privateBase.empty())
        return m_privateBase;
    const std::string runtime =
        m_options.runtimeDir.empty() ? DefaultRuntimeDir() : m_options.runtimeDir;
    if (runtime.empty())
        return {};
    const std::string base = runtime + "/qvupdater-volumes-" + std::to_string(::getpid());
    if (MakePrivateFolder(base) != 0)
        return {};
    m_privateBase = base;
    return m_privateBase;
}

int LinuxStorage::EnsureMounted(char letter, std::string& mountPoint, std::string& fsType,
                                std::string& nodeName, bool* mountedHere) {
    const ViewChange change(*this);
    if (mountedHere)
        *mountedHere = false;
    const Snapshot s = TakeSnapshot();
    const LetterEntry* l = FindLetter(s, letter);
    if (!l)
        return ENOENT;
    nodeName = l->volumeName;
    // A mount that already exists is used as it is and mountedHere stays false, so the caller will
    // not remove what someone else mounted.
    for (const auto& m : s.mounts) {
        if (m.devNumber != l->volumeDevNumber)
            continue;
        if (l->letter == 'C' && m.mountPoint != "/")
            continue;
        mountPoint = m.mountPoint;
        fsType = m.fsType;
        return 0;
    }
    // The system volume is not mounted privately, and without a block node there is nothing to
    // mount.
    if (l->letter == 'C' || l->volumeName.empty())
        return ENOENT;
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string base = PrivateMountBase();
    if (base.empty())
        return EACCES;
    const std::string folder = base + "/" + std::string(1, l->letter);
    if (int err = MakePrivateFolder(folder))
        return err;
    const std::string node = DeviceNode(l->volumeName);
    // Which file system: a FAT boot sector is recognised here; everything else is tried with the
    // block file systems the kernel knows, as mount(8) does without a probing library.
    std::vector<std::string> types;
    {
        std::uint8_t sector[512] = {};
        const int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::ioctl(fd, BLKFLSBUF, 0);
            // The buffers were dropped just before, so that a boot sector written by SCSI commands
            // is seen. For FAT, vfat is tried first; otherwise the msdos type might take the
            // volume and show short names only.
            if (::pread(fd, sector, sizeof sector, 0) == static_cast<ssize_t>(sizeof sector) &&
                IsFatBootSector(sector))
                types.push_back("vfat");
            ::close(fd);
        }
        for (const auto& t : BlockFileSystems())
            if (t != "vfat")
                types.push_back(t);
    }
    int err = ENODEV;
    for (const auto& t : types) {
        // Nothing on the volume may gain rights through set-user-id bits, act as a device node or
        // be run as a program.
        if (::mount(node.c_str(), folder.c_str(), t.c_str(), MS_NOSUID | MS_NODEV | MS_NOEXEC,
                    nullptr) == 0) {
            const DiskEntry& d = s.disks[static_cast<std::size_t>(l->diskIndex)];
            // Recorded so that ReleaseMountsOfDisk, ReleasePrivateMount and the destructor can
            // find it; mounts made by others never enter this list.
            m_privateMounts.push_back({folder, l->volumeDevNumber, d.name});
            mountPoint = folder;
            fsType = t;
            if (mountedHere)
                *mountedHere = true;
            return 0;
        }
        err = errno;
        // These errors concern the node, the folder or our rights and would come back for each
        // type. Others, such as EINVAL for the wrong file system, let the next type have its turn.
        if (err == EBUSY || err == EACCES || err == EPERM || err == ENOENT || err == ENXIO)
            break;
    }
    ::rmdir(folder.c_str());
    return err;
}

// Removes our own mounts of this disk and leaves those of others alone. A mount that is still busy
// keeps its entry for a later try and does not stop the rest; the last such error is returned.
int LinuxStorage::ReleaseMountsOfDisk(const std::string& diskName) {
    const ViewChange change(*this);
    std::lock_guard<std::mutex> lock(m_mutex);
    int result = 0;
    for (auto it = m_privateMounts.begin(); it != m_privateMounts.end();) {
        if (it->diskName != diskName) {
            ++it;
            continue;
        }
        // EINVAL and ENOENT mean that the folder is no longer a mount point or is gone, so the
        // entry can be dropped as if the unmount had worked.
        if (::umount2(it->folder.c_str(), 0) != 0 && errno != EINVAL && errno != ENOENT) {
            result = errno;
            ++it;
            continue;
        }
        ::rmdir(it->folder.c_str());
        it = m_privateMounts.erase(it);
    }
    return result;
}

// Goes by disk, so private mounts of the disk's other partitions are released too. An unknown
// letter has nothing to release and returns 0.
int LinuxStorage::ReleaseVolumePaths(char letter) {
    const Snapshot s = TakeSnapshot();
    const LetterEntry* l = FindLetter(s, letter);
    if (!l || l->diskIndex < 0)
        return 0;
    return ReleaseMountsOfDisk(s.disks[static_cast<std::size_t>(l->diskIndex)].name);
}

int LinuxStorage::ReleasePrivateMount(const std::string& folder) {
    const ViewChange change(*this);
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_privateMounts.begin(); it != m_privateMounts.end(); ++it) {
        if (it->folder != folder)
            continue;
        if (::umount2(it->folder.c_str(), 0) != 0 && errno != EINVAL && errno != ENOENT)
            return errno;
        ::rmdir(it->folder.c_str());
        m_privateMounts.erase(it);
        return 0;
    }
    return 0;
}

int LinuxStorage::GetVolumeInfo(char letter, qvplat::VolumeInfo& out) {
    // A volume that nobody had mounted is mounted for this query only: a mount left behind
    // would keep the file system marked in use while the player resets and leaves the bus.
    bool mountedHere = false;
    std::string mp;
    const int err = ReadVolumeInfo(letter, out, mp, mountedHere);
    // This runs after a failed query too: if the mount worked but statvfs did not, mountedHere is
    // already set and the mount still goes away.
    if (mountedHere)
        ReleasePrivateMount(mp);
    return err;
}

int LinuxStorage::ReadVolumeInfo(char letter, qvplat::VolumeInfo& out, std::string& mp, bool& mountedHere) {
    out = qvplat::VolumeInfo{};
    std::string fsType, nodeName;
    if (int err = EnsureMounted(letter, mp, fsType, nodeName, &mountedHere))
        return err;
    struct statvfs sv {};
    if (::statvfs(mp.c_str(), &sv) != 0)
        return errno;
    out.fileSystemName = fsType;
    // statvfs counts blocks in units of f_frsize, not f_bsize. Free space uses f_bavail, which
    // leaves out blocks reserved for the superuser.
    out.totalBytes = static_cast<std::uint64_t>(sv.f_blocks) * sv.f_frsize;
    out.freeBytes = static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize;
    std::uint32_t bps = 512, spc = 0;
    if (!nodeName.empty()) {
        const int fd = ::open(DeviceNode(nodeName).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            int ssz = 0;
            if (::ioctl(fd, BLKSSZGET, &ssz) == 0 && ssz >= 512)
                bps = static_cast<std::uint32_t>(ssz);
            std::uint8_t s[512] = {};
            if ((fsType == "vfat" || fsType == "msdos") && ::pread(fd, s, sizeof s, 0) == 512 &&
                IsFatBootSector(s)) {
                // The 16-bit count of sectors per FAT at offset 22 is 0 on FAT32, which keeps a
                // 32-bit count elsewhere; that tells FAT32 from the older kinds.
                const bool fat32 = GetLe16(s + 22) == 0;
                out.fileSystemName = fat32 ? "FAT32" : "FAT";
                // The boot sector's own sector size replaces the device's, because its sectors per
                // cluster are counted in that unit.
                bps = GetLe16(s + 11);
                spc = s[13];
                const std::size_t ext = fat32 ? 64 : 38;  // extended boot record: signature 0x29
                if (s[ext] == 0x29) {
                    out.serialNumber = GetLe32(s + ext + 1);
                    out.volumeLabel =
                        Trim(std::string(reinterpret_cast<const char*>(s + ext + 5), 11));
                }
            }
            ::close(fd);
        }
    }
    // Without a FAT boot sector the cluster comes from the file system's block size: 4096 / 512
    // gives 8 sectors. The minimum of 1 keeps the divisions below from dividing by zero.
    if (spc == 0)
        spc = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(sv.f_bsize / bps));
    out.bytesPerSector = bps;
    out.sectorsPerCluster = spc;
    const std::uint64_t cluster = static_cast<std::uint64_t>(bps) * spc;
    // The field has 32 bits, so a larger count is capped rather than wrapped. 1 GiB with clusters
    // of 4096 bytes gives 262144.
    out.totalNumberOfClusters =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(out.totalBytes / cluster, 0xFFFFFFFFu));
    out.numberOfFreeClusters =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(out.freeBytes / cluster, 0xFFFFFFFFu));
    return 0;
}

// Turns a path with a drive letter into one on the host: with E mounted on /mnt/e, "E:\a\.\b"
// becomes "/mnt/e/a/b". The volume is mounted if need be, and that mount stays so that the path
// remains usable, until the disk's private mounts are released.
int LinuxStorage::MapVolumePath(const std::string& volumePath, std::string& hostPath) {
    hostPath.clear();
    if (volumePath.size() < 2 || volumePath[1] != ':' ||
        !std::isalpha(static_cast<unsigned char>(volumePath[0])))
        return EINVAL;
    // Components of the volume path; ".." could leave the volume and is refused.
    std::string rel;
    std::string part;
    // The added separator makes the loop finish the last component as well.
    const std::string rest = volumePath.substr(2) + "\\";
    for (char c : rest) {
        if (c == '\\' || c == '/') {
            if (part == "..")
                return EINVAL;
            if (!part.empty() && part != ".")
                rel += "/" + part;
            part.clear();
        } else if (c == '\0') {
            // A zero byte would cut the path short in system calls, so that another file than the
            // one checked here would be opened.
            return EINVAL;
        } else {
            part += c;
        }
    }
    std::string mp, fsType, nodeName;
    if (int err = EnsureMounted(volumePath[0], mp, fsType, nodeName))
        return err;
    // A mount on "/" adds nothing, which avoids a double slash: "C:\etc" gives "/etc" and "C:"
    // alone gives "/".
    hostPath = (mp == "/" ? std::string() : mp) + (rel.empty() ? "/" : rel);
    return 0;
}

int LinuxStorage::GetFileAttributes(const std::string& hostPath, std::uint32_t& attributes) {
    attributes = 0;
    // O_NONBLOCK keeps the open from hanging on a named pipe, and O_NOFOLLOW makes it fail if the
    // last component is a symbolic link.
    const int fd = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return errno;
    std::uint32_t a = 0;
    if (::ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &a) == 0) {
        attributes = a;
        ::close(fd);
        return 0;
    }
    // Not a FAT file system: the attributes this file system can express.
    struct stat st {};
    const int err = ::fstat(fd, &st) == 0 ? 0 : errno;
    ::close(fd);
    if (err)
        return err;
    if (S_ISDIR(st.st_mode))
        attributes |= qvplat::kAttrDirectory;
    else
        attributes |= qvplat::kAttrArchive;
    // Read-only means that nobody has a write bit: 0444 counts, 0644 does not.
    if ((st.st_mode & 0222) == 0)
        attributes |= qvplat::kAttrReadOnly;
    return 0;
}

int LinuxStorage::SetFileAttributes(const std::string& hostPath, std::uint32_t attributes) {
    // Read access is enough here, as neither the FAT ioctl nor fchmod needs a descriptor open for
    // writing.
    const int fd = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    // The directory bit is the file's own and cannot be changed.
    std::uint32_t a = attributes & ~qvplat::kAttrDirectory;
    if (S_ISDIR(st.st_mode))
        a |= qvplat::kAttrDirectory;
    if (::ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &a) == 0) {
        ::close(fd);
        return 0;
    }
    // Only errors saying that the file system does not know this request lead on to the permission
    // bits. A real refusal, such as EPERM or EROFS, is returned.
    if (errno != ENOTTY && errno != EINVAL && errno != ENOTSUP) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    // Elsewhere only read-only has a meaning: the owner's write permission.
    mode_t mode = st.st_mode & 07777;
    // Setting read-only turns 0664 into 0444; clearing it gives 0644, since only the owner's write
    // bit comes back.
    mode = (attributes & qvplat::kAttrReadOnly) ? (mode & ~0222) : (mode | 0200);
    const int err = ::fchmod(fd, mode) == 0 ? 0 : errno;
    ::close(fd);
    return err;
}

}  // namespace qvlinux
