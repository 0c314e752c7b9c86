// The data-area services of the mass-storage device: formatting the data volumes, saving and
// restoring the protected-content files, filling the second data volume, and the two file
// operations they share.
#include <cerrno>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "config/QvConfigInfo.h"
#include "device/msc/QvMscImpl.h"
#include "device/msc/QvUsbMscDev.h"
#include "foundation/QvFormat.h"
#include "foundation/QvGlobals.h"
#include "foundation/QvProgress.h"
#include "media/QvFormatter.h"
#include "platform/QvHostFile.h"

namespace fs = std::filesystem;

namespace {

// Paths the program builds are limited to this many characters; a longer one is not copied.
constexpr std::size_t kMaxPath = 260;
// Attribute mask that selects every file, whatever its attributes.
constexpr std::uint32_t kEveryFile = 0xFFFFFFFFu;
// Keeps the FAT attributes of the files saved into a local folder, which may be on a file
// system without them.
constexpr const char* kAttributeList = ".attributes";

bool IsVolumeRoot(const std::string& path) {
    return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
           (path[2] == '\\' || path[2] == '/');
}

// A program path on a volume ("E:\HDS") becomes a host path through the storage service; other
// paths are host paths already.
std::string ToHost(const std::string& path) {
    if (!IsVolumeRoot(path)) return path;
    std::string host;
    if (g_globals.Storage().MapVolumePath(path, host) != 0) return {};
    return host;
}

std::string Join(const std::string& folder, const std::string& name) {
    if (folder.size() == 3 && IsVolumeRoot(folder)) return folder + name;
    const char sep = IsVolumeRoot(folder) ? '\\' : '/';
    if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) return folder + name;
    return folder + sep + name;
}

bool WildcardMatch(const char* pattern, const char* name) {
    if (std::strcmp(pattern, "*.*") == 0 || std::strcmp(pattern, "*") == 0) return true;
    while (*pattern) {
        if (*pattern == '*') {
            ++pattern;
            if (!*pattern) return true;
            for (const char* n = name; *n; ++n)
                if (WildcardMatch(pattern, n)) return true;
            return false;
        }
        if (!*name) return false;
        if (*pattern != '?' && std::tolower(static_cast<unsigned char>(*pattern)) !=
                                   std::tolower(static_cast<unsigned char>(*name)))
            return false;
        ++pattern;
        ++name;
    }
    return *name == 0;
}

std::uint32_t AttributesOf(const std::string& host, bool isFolder) {
    std::uint32_t attributes = 0;
    if (g_globals.Storage().GetFileAttributes(host, attributes) != 0) attributes = 0;
    if (isFolder) attributes |= qvplat::kAttrDirectory;
    return attributes;
}

// Copies one regular file without overwriting an existing one, never through a symbolic link.
// What the program keeps on the host is for its owner only.
bool CopyOneFile(const std::string& from, const std::string& to) {
    return qvhost::CopyNew(from, to, qvhost::Access::Owner) == 0;
}

// A local folder may lie on a file system without FAT attributes: the attributes of the files
// copied into it are kept in a small list beside them, so they go back to the player unchanged.
void RememberAttributes(const std::string& hostFolder, const std::string& name, std::uint32_t attributes) {
    const std::string file = hostFolder + "/" + kAttributeList;
    std::string list;
    if (qvhost::ReadFile(file, list) != 0) list.clear();
    list += name + '\t' + std::to_string(attributes) + '\n';
    (void)qvhost::Replace(file, list, qvhost::Access::Owner);
}

void LookUpSavedAttributes(const std::string& hostFolder, const std::string& name, std::uint32_t& attributes) {
    std::string text;
    if (qvhost::ReadFile(hostFolder + "/" + kAttributeList, text) != 0) return;
    std::istringstream list(text);
    std::string line;
    while (std::getline(list, line)) {
        const auto tab = line.rfind('\t');
        if (tab == std::string::npos || line.compare(0, tab, name) != 0 || tab != name.size()) continue;
        attributes = static_cast<std::uint32_t>(std::strtoul(line.c_str() + tab + 1, nullptr, 10));
    }
}

std::string CurrentFolder() {
    std::error_code ec;
    const fs::path p = fs::current_path(ec);
    return ec ? std::string(".") : p.string();
}

std::string LocalFolder(const std::string& name) { return Join(CurrentFolder(), name); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// File operations

std::uint32_t CQvUsbMscDev::CopyFileTree(const std::string& source, const std::string& destination,
                                         const std::string& pattern, bool countOnly, bool recurse,
                                         std::uint32_t attributeMask) {
    const std::string hostSource = ToHost(source);
    if (hostSource.empty()) return 0;
    std::error_code ec;
    fs::directory_iterator it(hostSource, ec);
    if (ec) return 0;
    CQvProgress* progress = m_owner ? m_owner->GetProgress() : nullptr;
    std::uint32_t count = 0;
    std::vector<fs::directory_entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        entries.push_back(*it);
    }
    std::sort(entries.begin(), entries.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
    for (const fs::directory_entry& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (name == "." || name == ".." || name == kAttributeList) continue;
        // The pattern applies to folder names too.
        if (!WildcardMatch(pattern.c_str(), name.c_str())) continue;
        const std::string from = Join(source, name);
        const std::string to = Join(destination, name);
        const bool isFolder = entry.is_directory(ec) && !entry.is_symlink(ec);
        if (isFolder) {
            if (!recurse) continue;
            // A folder whose path would not fit is not created and its files are not copied;
            // counting still sees them, so the caller learns that some did not arrive.
            if (!countOnly && (to.size() > kMaxPath || from.size() > kMaxPath)) continue;
            if (!countOnly) {
                const std::string hostTo = ToHost(to);
                // Files go only into a real folder, never through a link in the way.
                if (hostTo.empty() || qvhost::EnsureFolder(hostTo, qvhost::Access::Owner) != 0) continue;
            }
            count += CopyFileTree(from, to, pattern, countOnly, recurse, attributeMask);
            continue;
        }
        if (!entry.is_regular_file(ec)) continue;
        std::uint32_t attributes = AttributesOf(entry.path().string(), false);
        if (!IsVolumeRoot(source)) LookUpSavedAttributes(hostSource, name, attributes);
        const bool selected = attributeMask == kEveryFile || (attributeMask != 0 && (attributes & attributeMask) != 0);
        if (!selected) continue;
        if (countOnly) {
            ++count;
            continue;
        }
        // A path that would not fit is not copied (and not counted as copied).
        if (to.size() > kMaxPath || from.size() > kMaxPath) {
            if (progress) progress->Step(1);
            continue;
        }
        const std::string hostTo = ToHost(to);
        if (!hostTo.empty() && CopyOneFile(entry.path().string(), hostTo)) {
            g_globals.Storage().SetFileAttributes(hostTo, attributes & ~qvplat::kAttrDirectory);
            if (!IsVolumeRoot(destination)) RememberAttributes(ToHost(destination), name, attributes);
            ++count;
        }
        if (progress) progress->Step(1);
    }
    return count;
}

std::uint32_t CQvUsbMscDev::DeleteFiles(const std::string& folder, const std::string& pattern) {
    const std::string host = ToHost(folder);
    std::error_code ec;
    if (host.empty() || !fs::is_directory(host, ec)) return 0;
    std::uint32_t count = 0;
    for (fs::directory_iterator it(host, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (it->is_directory(ec) || !WildcardMatch(pattern.c_str(), name.c_str())) continue;
        std::error_code rm;
        if (fs::remove(it->path(), rm)) ++count;
    }
    return count;
}

// ---------------------------------------------------------------------------------------------
// Formatting

namespace {

// The formatter's view of one data drive and the device's transport.
class CQvFormatterLinkImpl final : public CQvFormatterLink {
public:
    CQvFormatterLinkImpl(CQvDataDrive& drive, CQvScsi& transport, CQvOwner* owner, std::int16_t mode)
        : m_drive(drive), m_transport(transport), m_owner(owner), m_mode(mode) {}

    QvResult ReadCapacity(std::uint32_t& lastLba, std::uint32_t& blockLength) override {
        return m_drive.ReadCapacity(lastLba, blockLength);
    }
    QvResult WriteVolumeSectors(CQvByteArray& data, std::uint32_t count, std::uint32_t start,
                                std::uint32_t sectorSize) override {
        return m_drive.WriteVolumeSectors(data, count, start, sectorSize);
    }
    QvResult ReadVolumeSectors(CQvByteArray& data, std::uint32_t count, std::uint32_t start,
                               std::uint32_t sectorSize) override {
        return m_drive.ReadVolumeSectors(data, count, start, sectorSize);
    }
    QvResult Open() override { return m_transport.Open(); }
    QvResult Lock(int arg) override { return m_transport.Lock(arg); }
    QvResult Unlock(int arg) override { return m_transport.Unlock(arg); }
    QvResult Close() override { return m_transport.Close(); }
    QvResult ReleaseVolume(int mediaErased) override { return m_transport.ReleaseVolume(mediaErased); }
    QvResult OpenPhysicalDrive(std::uint16_t index, std::uint16_t updaterMode) override {
        return m_transport.OpenPhysicalDrive(index, updaterMode);
    }
    QvResult GetDriveGeometry(qvplat::DiskGeometry& geometry) override { return m_transport.GetDriveGeometry(geometry); }
    QvResult SetDriveLayout(const qvplat::DiskGeometry& geometry, std::uint32_t hiddenSectors,
                            std::uint8_t partitionType, std::uint32_t partitionSectors) override {
        return m_transport.SetDriveLayout(geometry, hiddenSectors, partitionType, partitionSectors);
    }
    std::uint8_t GetFileSystemChoice() override {
        CQvConfigInfo* config = m_owner ? m_owner->GetConfig() : nullptr;
        return config ? config->GetFileSystemChoice() : 0;
    }
    std::string GetRecoverImagePath() override {
        CQvConfigInfo* config = m_owner ? m_owner->GetConfig() : nullptr;
        std::string path;
        if (config) config->GetRecoverImagePath(path);
        return path;
    }
    std::int16_t GetDeviceMode() override { return m_mode; }

private:
    CQvDataDrive& m_drive;
    CQvScsi& m_transport;
    CQvOwner* m_owner;
    std::int16_t m_mode;
};

}  // namespace

QvResult CQvUsbMscDev::FormatDataDrives() {
    Impl& d = *m_impl;
    if (!d.transport) return QV_E_DEVICE_STATE_NOT_INITIALIZED;
    CQvScsi& t = *d.transport;
    CQvProgress* progress = m_owner ? m_owner->GetProgress() : nullptr;
    CQvConfigInfo* config = m_owner ? m_owner->GetConfig() : nullptr;
    const std::int16_t mode = d.updaterMode ? 5 : 3;

    std::string label;
    if (config && config->GetVolumeLabel(label) != QV_OK) label.clear();  // -5: no label configured

    QvResult first = QV_OK;
    for (std::uint8_t i = 0; i < d.volumeCount && i < d.dataDriveCount; ++i) {
        CQvDataDrive* drive = d.dataDrives->Get(i);
        if (!drive || drive->GetTag() != QvDataDriveTag(i)) continue;
        if (i > 0) {
            t.Close();
            t.FindDriveLetter(i, d.updaterMode);
            t.Open();
            d.holdsLock = t.Lock(d.mediaErased) == QV_OK;
        }
        CQvFormatterLinkImpl link(*drive, t, m_owner, mode);
        CQvFormatter formatter(m_owner, &link);
        if (progress) {
            progress->BeginOperation(QvOp::ErasingDataDrive, 2);
            progress->Step(1);
        }
        QvResult r = drive->Erase();
        if (progress) progress->Step(1);
        if (r != QV_OK) return first != QV_OK ? first : r;

        const MediaAllocationEntry entry = drive->GetDeviceEntry();
        m_owner->LogF(" Formatting Volume %c, Data Drive[%d] on Logical Drive %d, tag: 0x%02x",
                      static_cast<char>(t.GetDriveLetter()), i, entry.m_driveNumber, drive->GetTag());
        r = formatter.Format(d.mediaErased != 0, reinterpret_cast<const std::uint8_t*>(label.data()),
                             static_cast<std::uint32_t>(label.size()), i);
        m_owner->Log(r == QV_OK ? "  PASS" : "  FAIL");
        // The first failure is the one reported, whichever volume it was on.
        if (r != QV_OK && first == QV_OK) first = r;
        const bool last = i + 1 >= d.volumeCount;
        if (!last) {
            t.Unlock(d.mediaErased);
            t.Close();
            d.holdsLock = false;
            // A failed volume does not keep the later ones (already erased) unformatted.
        }
    }
    return first;
}

// ---------------------------------------------------------------------------------------------
// Protected-content files

namespace {

std::uint32_t CountFiles(const std::string& folder, const std::string& pattern) {
    std::error_code ec;
    std::uint32_t n = 0;
    for (fs::recursive_directory_iterator it(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file(ec) && WildcardMatch(pattern.c_str(), it->path().filename().string().c_str())) ++n;
    }
    return n;
}

// The protected files below a host folder, by path relative to it ('/'-separated), chosen as
// the copy chooses them: the pattern applies to folder names too, and only files with the
// hidden attribute count (or every file, for a local copy).
void ListProtected(const std::string& hostFolder, const std::string& relative, bool hiddenOnly,
                   std::vector<std::string>& out) {
    std::error_code ec;
    fs::directory_iterator it(hostFolder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (name == kAttributeList || !WildcardMatch("*.hds", name.c_str())) continue;
        const std::string rel = relative.empty() ? name : relative + "/" + name;
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            ListProtected(it->path().string(), rel, hiddenOnly, out);
            continue;
        }
        if (!it->is_regular_file(ec)) continue;
        if (hiddenOnly && !(AttributesOf(it->path().string(), false) & qvplat::kAttrHidden)) continue;
        out.push_back(rel);
    }
}

// Both regular files (never read through a link) with the same bytes.
bool SameBytes(const std::string& a, const std::string& b) {
    std::vector<std::uint8_t> x;
    std::vector<std::uint8_t> y;
    return qvhost::ReadFile(a, x) == 0 && qvhost::ReadFile(b, y) == 0 && x == y;
}

}  // namespace

void CQvUsbMscDev::SetLeftoverHdsValid(bool valid) { m_impl->leftoverHdsValid = valid; }

void CQvUsbMscDev::SetProtectedFilesFolder(const std::string& folder) { m_impl->hdsFolder = folder; }

std::string CQvUsbMscDev::ProtectedFilesFolder() const {
    return m_impl->hdsFolder.empty() ? LocalFolder("HDS") : m_impl->hdsFolder;
}

bool CQvUsbMscDev::HasHdsCopy() const { return CountFiles(ProtectedFilesFolder(), "*.hds") > 0; }

QvResult CQvUsbMscDev::CheckDataFileSystem(bool& present) {
    Impl& d = *m_impl;
    present = false;
    if (!d.transport) return QV_E_DEVICE_STATE_NOT_INITIALIZED;
    CQvScsi& t = *d.transport;
    // The volume is looked at through its files, as the protected files are: released by this
    // run first, and locked again afterwards.
    t.Unlock(d.mediaErased);
    t.Close();
    d.holdsLock = false;
    t.FindDriveLetter(0, d.updaterMode);
    t.Open();
    QvResult r = t.Lock(d.mediaErased);
    if (r != QV_OK) return r;
    t.Unlock(d.mediaErased);
    const char letter = static_cast<char>(t.GetDriveLetter());
    t.Close();
    g_globals.Storage().ReleaseVolumePaths(letter);
    qvplat::VolumeInfo info;
    present = letter != 0 && g_globals.Storage().GetVolumeInfo(letter, info) == 0 && !info.fileSystemName.empty();
    g_globals.Storage().ReleaseVolumePaths(letter);
    t.FindDriveLetter(0, d.updaterMode);
    t.Open();
    r = t.Lock(d.mediaErased);
    d.holdsLock = r == QV_OK;
    return r;
}

QvResult CQvUsbMscDev::SetAsideHdsCopy() {
    const std::string local = ProtectedFilesFolder();
    if (CountFiles(local, "*.hds") == 0) return QV_OK;
    // Left by a run that stopped before erasing anything: the player still has these files
    // (perhaps newer ones), so this copy is never put back.
    std::string aside;
    if (qvhost::MoveAside(local, ".unrestored-", aside) != 0) {
        m_owner->LogF("  %s holds protected files of an earlier run and cannot be moved aside.", local.c_str());
        return QV_E_WRITE_FIRMWARE_FILE;
    }
    m_owner->LogF("  %s was left by a run that erased nothing; it is kept as %s and not restored.", local.c_str(),
                  aside.c_str());
    return QV_OK;
}

QvResult CQvUsbMscDev::SaveRestoreHds(int restore) {
    Impl& d = *m_impl;
    if (!GetPlayerFacts().TakesStoreCommands()) return QV_OK;
    if (!d.transport) return QV_E_DEVICE_STATE_NOT_INITIALIZED;
    CQvScsi& t = *d.transport;
    CQvProgress* progress = m_owner ? m_owner->GetProgress() : nullptr;

    if (progress) progress->BeginOperation(QvOp::LockingDrives, d.volumeCount + 1);
    t.Unlock(d.mediaErased);
    t.Close();
    d.holdsLock = false;
    t.FindDriveLetter(0, d.updaterMode);
    t.Open();
    QvResult r = t.Lock(d.mediaErased);
    if (r != QV_OK) return r;
    t.Unlock(d.mediaErased);
    const char letter = static_cast<char>(t.GetDriveLetter());
    t.Close();
    // The volume is reached through its files now; release it again before locking.
    g_globals.Storage().ReleaseVolumePaths(letter);

    const std::string local = ProtectedFilesFolder();
    const std::string root = QvFormat("%c:\\", letter);
    std::error_code ec;

    if (!restore) {
        // The protected files are read through the volume's file system. Where the user may not
        // reach it (mounting takes a privilege the program was not given), they cannot be saved,
        // and the erase that follows would lose them: the run stops here, nothing erased.
        {
            std::string host;
            const int e = g_globals.Storage().MapVolumePath(root, host);
            if (e == EACCES || e == EPERM) {
                m_owner->LogF("  The files of volume %c: cannot be read (%s), so its protected files cannot be "
                              "saved; nothing was erased. Run the program as root to keep them.",
                              letter, std::strerror(e));
                return QV_E_NOT_ADMIN;
            }
        }
        if (!d.leftoverHdsValid) {
            r = SetAsideHdsCopy();
            if (r != QV_OK) return r;
        }
        const std::uint32_t leftover = CountFiles(local, "*.hds");
        if (leftover > 0) {
            // A copy left by a run that got past its erase: it is the last good copy and stays
            // until it has been put back. What the player has now is added beside it.
            m_owner->LogF("  Keeping %u protected file(s) left in %s by an unfinished run.", leftover, local.c_str());
        } else {
            DeleteFiles(local, "*.hds");
            fs::remove_all(local, ec);
            // For the owner only from the moment it exists.
            if (qvhost::CreateFolder(local, qvhost::Access::Owner) != 0) return QV_E_WRITE_FIRMWARE_FILE;
        }
        if (progress) progress->BeginOperation(QvOp::SavingLicense, 6);
        CopyFileTree(root, local, "*.hds", false, true, qvplat::kAttrHidden);
        d.hdsSavedThisRun = true;
        // The media is erased next: every protected file of the player must have its copy here,
        // by name, size and content.
        const std::string hostRoot = ToHost(root);
        std::vector<std::string> onPlayer;
        if (!hostRoot.empty()) ListProtected(hostRoot, "", true, onPlayer);
        std::uint32_t missing = 0;
        for (const std::string& rel : onPlayer) {
            if (SameBytes(hostRoot + "/" + rel, local + "/" + rel)) continue;
            if (leftover > 0 && d.leftoverHdsValid && fs::is_regular_file(local + "/" + rel, ec)) {
                // The copy from before the earlier run's erase is the one that goes back.
                m_owner->LogF("  %s differs from the copy left by the unfinished run; the earlier copy is kept.",
                              rel.c_str());
                continue;
            }
            m_owner->LogF("  The protected file %s could not be saved to %s.", rel.c_str(), local.c_str());
            ++missing;
        }
        g_globals.Storage().ReleaseVolumePaths(letter);
        if (hostRoot.empty())
            m_owner->Log("  The data volume holds no file system: the player has no protected files to save.");
        if (missing > 0) {
            m_owner->LogF("  %u of %u protected files have no copy; nothing was erased.", missing,
                          static_cast<unsigned>(onPlayer.size()));
            return QV_E_WRITE_FIRMWARE_FILE;
        }
    } else {
        const bool haveCopy = d.hdsSavedThisRun || (d.leftoverHdsValid && CountFiles(local, "*.hds") > 0);
        if (!haveCopy) {
            // Only what this run saved, or a copy from a run that got past its erase, goes back.
            t.FindDriveLetter(0, d.updaterMode);
            t.Open();
            t.Dismount();
            t.Close();
            d.holdsLock = false;
            return QV_OK;
        }
        if (!d.hdsSavedThisRun)
            m_owner->LogF("  Putting back the protected files left in %s by an unfinished run.", local.c_str());
        if (progress) progress->BeginOperation(QvOp::RestoringLicense, 6);
        CopyFileTree(local, root, "*.hds", false, true, kEveryFile);
        // Every local copy must now be on the player with the same bytes.
        const std::string hostRoot = ToHost(root);
        std::vector<std::string> copies;
        ListProtected(local, "", false, copies);
        std::uint32_t missing = 0;
        for (const std::string& rel : copies) {
            if (hostRoot.empty() || !SameBytes(local + "/" + rel, hostRoot + "/" + rel)) {
                m_owner->LogF("  The protected file %s did not reach the player.", rel.c_str());
                ++missing;
            }
        }
        g_globals.Storage().ReleaseVolumePaths(letter);
        t.Open();
        r = t.Lock(d.mediaErased);
        t.Unlock(d.mediaErased);
        t.Close();
        if (missing == 0) {
            DeleteFiles(local, "*.hds");
            fs::remove_all(local, ec);
            d.hdsSavedThisRun = false;
            d.leftoverHdsValid = false;
        } else {
            // Keep the local copy: not every file reached the player.
            m_owner->LogF("  Only %u of %u protected files were put back; %s is kept.",
                          static_cast<unsigned>(copies.size()) - missing, static_cast<unsigned>(copies.size()),
                          local.c_str());
            r = QV_E_WRITE_FIRMWARE_FILE;
        }
    }

    t.FindDriveLetter(0, d.updaterMode);
    t.Open();
    if (restore) {
        t.Dismount();
        t.Close();
        d.holdsLock = false;
    } else {
        const QvResult l = t.Lock(d.mediaErased);
        d.holdsLock = l == QV_OK;
        r = l;
    }
    return r;
}

QvResult CQvUsbMscDev::TransferSecondDataDrive() {
    Impl& d = *m_impl;
    if (d.volumeCount <= 1) {
        m_owner->Log("  The player has no second data drive.");
        return QV_OK;
    }
    if (!d.transport) return QV_E_DEVICE_STATE_NOT_INITIALIZED;
    CQvScsi& t = *d.transport;
    CQvProgress* progress = m_owner ? m_owner->GetProgress() : nullptr;
    CQvConfigInfo* config = m_owner ? m_owner->GetConfig() : nullptr;

    t.Unlock(d.mediaErased);
    t.Close();
    t.FindDriveLetter(1, d.updaterMode);
    t.Open();
    const QvResult b = t.Lock(d.mediaErased);
    t.Unlock(d.mediaErased);
    const char letter = static_cast<char>(t.GetDriveLetter());
    t.Close();
    d.holdsLock = false;
    if (b != QV_OK) return QV_E_LOCK;

    QvResult r = QV_OK;
    std::string image;
    if (config) config->GetRecoverImagePath(image);
    if (config && config->GetRecoverToDataDrive() && !image.empty()) {
        CQvDataDrive* drive = d.dataDrives->GetCount() > 1 ? d.dataDrives->Get(1) : nullptr;
        if (!drive) return QV_E_NULL_DRIVE;
        t.Open();
        t.Lock(d.mediaErased);
        CQvFormatterLinkImpl link(*drive, t, m_owner, d.updaterMode ? 5 : 3);
        CQvFormatter formatter(m_owner, &link);
        r = formatter.WriteImage();
        t.Unlock(d.mediaErased);
        t.Close();
    } else {
        std::string folderName = "recover";
        if (config) config->GetRecoverFolderName(folderName);
        const std::string source = LocalFolder(folderName);
        const std::string destination = QvFormat("%c:\\", letter);
        const std::uint32_t n = CopyFileTree(source, destination, "*.*", true, true, kEveryFile);
        if (progress) progress->BeginOperation(QvOp::LoadingContent, static_cast<std::int32_t>(n));
        const std::uint32_t m = CopyFileTree(source, destination, "*.*", false, true, kEveryFile);
        g_globals.Storage().ReleaseVolumePaths(letter);
        if (m == n) {
            t.Open();
            r = t.Lock(d.mediaErased);
            t.Unlock(d.mediaErased);
            t.Close();
        } else {
            r = QV_E_WRITE_FIRMWARE_FILE;
        }
    }
    t.FindDriveLetter(0, d.updaterMode);
    t.Open();
    t.Close();
    return r;
}
