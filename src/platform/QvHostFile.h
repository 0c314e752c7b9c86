// Files and folders of the host: the one place where the program creates, replaces, reads,
// moves and removes them. The program runs as root, so every call here refuses to act through
// a symbolic link at the named path, creates with the final mode (never wider first and
// narrowed afterwards), and makes what it wrote durable before it reports success (the file and
// the folder entry naming it are flushed), because the caller often erases the original next.
//
// The same calls serve both backends: the files are real files of this machine in either case
// (the simulated computer keeps its players in host folders too). Results are 0 or an errno
// value, like the other platform services.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvhost {

// Who may read what the program writes. Nothing it writes is writable by anyone but its owner
// (on a file system without modes of its own, such as a player's FAT volume, the mount decides).
enum class Access {
    Owner,     // files 0600, folders 0700: settings copies, protected files, the log
    Readable,  // files 0644, folders 0755: what other programs read (the device access rule)
};

// The mode a file or a folder of that access is created with.
unsigned FileMode(Access access);
unsigned FolderMode(Access access);

enum class Kind { Regular, Folder, Link, Other };

struct Status {
    Kind kind = Kind::Other;
    std::uint64_t size = 0;
};

// What is at path itself (a link is reported as a link, not followed). ENOENT when nothing is.
int GetStatus(const std::string& path, Status& status);

// Writes a new file; fails with EEXIST when anything is at path already (a file, a folder, a
// dangling link). A file that could not be written completely is removed again.
int CreateNew(const std::string& path, const void* data, std::size_t size, Access access);
inline int CreateNew(const std::string& path, const std::string& text, Access access) {
    return CreateNew(path, text.data(), text.size(), access);
}

// Replaces path with a complete new file: the content goes to "<path>.part" first and is moved
// over path only once it is all on disk, so path is always either the old file or the whole
// new one. One writer at a time per path (the callers hold their own locks); a part file left
// by an interrupted writer is taken over. A link at path is replaced, never followed.
int Replace(const std::string& path, const void* data, std::size_t size, Access access);
inline int Replace(const std::string& path, const std::string& text, Access access) {
    return Replace(path, text.data(), text.size(), access);
}

// Copies a regular file to a new file; the source is not read through a link and nothing
// already at the destination is overwritten (EEXIST).
int CopyNew(const std::string& from, const std::string& to, Access access);

// Reads a whole regular file, never through a link (ELOOP) and never from a device, a pipe or
// a folder (EINVAL, EISDIR).
int ReadFile(const std::string& path, std::vector<std::uint8_t>& out);
int ReadFile(const std::string& path, std::string& out);

// A regular file opened for positioned reads, under the same rules as ReadFile.
class Reader {
public:
    Reader() = default;
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    int Open(const std::string& path);
    bool IsOpen() const { return m_fd >= 0; }
    std::uint64_t Size() const { return m_size; }
    // Reads exactly length bytes from offset; EIO when the file ends first.
    int ReadAt(std::uint64_t offset, void* out, std::size_t length) const;
    void Close();

private:
    int m_fd = -1;
    std::uint64_t m_size = 0;
};

// Opens a file for writing, creating it when missing, without truncating it and never through
// a link. For files held open (the log, lock files): fd receives the descriptor, which the
// caller closes.
int OpenForWriting(const std::string& path, Access access, int& fd);

// Takes the exclusive lock of a file held open (OpenForWriting) without waiting: EWOULDBLOCK
// while another open of the file, in this process or another, holds it. The lock lasts until
// the descriptor is closed (CloseFile), or the process ends.
int TryLockExclusive(int fd);
void CloseFile(int fd);

// Creates a folder with its mode; EEXIST when anything is at path.
int CreateFolder(const std::string& path, Access access);
// Creates the folder when missing; an existing folder is fine, anything else at path (a file,
// a link, even to a folder) is ENOTDIR.
int EnsureFolder(const std::string& path, Access access);

// Removes a file or a link (never what a link points to); folders are refused (EISDIR).
// Nothing at path is ENOENT.
int Remove(const std::string& path);

// Moves a file out of the way to the first free name "<path><suffix>1", "<path><suffix>2", ...
// without ever replacing anything there; aside receives the name it now has.
int MoveAside(const std::string& path, const std::string& suffix, std::string& aside);

}  // namespace qvhost
