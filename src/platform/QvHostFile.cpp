#include "platform/QvHostFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace qvhost {
namespace {

constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
// O_NONBLOCK keeps an open from waiting on a pipe with no peer; it means nothing for files.
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
constexpr std::size_t kCopyChunk = 64 * 1024;

class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return m_fd; }
    int Release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    // Closes and reports the error of the close (a deferred write error shows here).
    int Close() {
        const int fd = m_fd;
        m_fd = -1;
        return fd >= 0 && ::close(fd) != 0 ? errno : 0;
    }

private:
    int m_fd;
};

int WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

std::string FolderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Makes the folder entry of a newly created or renamed file durable.
int SyncFolderOf(const std::string& path) {
    Fd folder(::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.Get() < 0) return errno;
    // A file system that cannot flush a folder on its own (EINVAL) writes its entries with the
    // files' data.
    if (::fsync(folder.Get()) != 0 && errno != EINVAL) return errno;
    return 0;
}

// A new file counts as created once its folder entry is on disk too; otherwise it goes again,
// so that the caller sees either a durable file or none.
int KeepOrUndo(const std::string& path) {
    const int e = SyncFolderOf(path);
    if (e != 0) ::unlink(path.c_str());
    return e;
}

// Opens a new file with exactly the mode of its access (whatever the umask) and fills it from
// write(fd). A file that cannot be completed is removed again.
template <typename Fill>
int WriteNewFile(const std::string& path, Access access, Fill fill) {
    const unsigned mode = FileMode(access);
    Fd fd(::open(path.c_str(), kCreateFlags, mode));
    if (fd.Get() < 0) return errno;
    int e = 0;
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) {
        e = errno;
    } else if ((st.st_mode & 07777) != mode && ::fchmod(fd.Get(), mode) != 0) {
        // A file system without modes of its own (FAT: one mode for all its files, set when it
        // is mounted) refuses to change it; nothing on the medium could keep it anyway.
        if (errno != EPERM) e = errno;
    }
    if (e == 0) e = fill(fd.Get());
    if (e == 0 && ::fsync(fd.Get()) != 0) e = errno;
    const int closed = fd.Close();
    if (e == 0) e = closed;
    if (e != 0) ::unlink(path.c_str());
    return e;
}

template <typename Buffer>
int ReadAll(const std::string& path, Buffer& out) {
    out.clear();
    Reader reader;
    if (const int e = reader.Open(path)) return e;
    out.resize(static_cast<std::size_t>(reader.Size()));
    if (const int e = reader.ReadAt(0, out.data(), out.size())) {
        out.clear();
        return e;
    }
    return 0;
}

}  // namespace

unsigned FileMode(Access access) { return access == Access::Owner ? 0600u : 0644u; }
unsigned FolderMode(Access access) { return access == Access::Owner ? 0700u : 0755u; }

int GetStatus(const std::string& path, Status& status) {
    status = {};
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno;
    if (S_ISREG(st.st_mode))
        status.kind = Kind::Regular;
    else if (S_ISDIR(st.st_mode))
        status.kind = Kind::Folder;
    else if (S_ISLNK(st.st_mode))
        status.kind = Kind::Link;
    status.size = static_cast<std::uint64_t>(st.st_size);
    return 0;
}

int CreateNew(const std::string& path, const void* data, std::size_t size, Access access) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (const int e = WriteNewFile(path, access, [&](int fd) { return WriteAll(fd, bytes, size); })) return e;
    return KeepOrUndo(path);
}

int Replace(const std::string& path, const void* data, std::size_t size, Access access) {
    const std::string part = path + ".part";
    // A part file left by an interrupted writer holds nothing anyone needs. Anything else in
    // the way (a folder) stays, and the write fails on it.
    ::unlink(part.c_str());
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (const int e = WriteNewFile(part, access, [&](int fd) { return WriteAll(fd, bytes, size); })) return e;
    if (::rename(part.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(part.c_str());
        return e;
    }
    return SyncFolderOf(path);
}

int CopyNew(const std::string& from, const std::string& to, Access access) {
    Reader source;
    if (const int e = source.Open(from)) return e;
    const std::uint64_t size = source.Size();
    const int e = WriteNewFile(to, access, [&](int fd) {
        std::vector<std::uint8_t> chunk(static_cast<std::size_t>(size < kCopyChunk ? size : kCopyChunk));
        for (std::uint64_t done = 0; done < size;) {
            const std::size_t n = static_cast<std::size_t>(size - done < chunk.size() ? size - done : chunk.size());
            if (const int r = source.ReadAt(done, chunk.data(), n)) return r;
            if (const int w = WriteAll(fd, chunk.data(), n)) return w;
            done += n;
        }
        return 0;
    });
    return e != 0 ? e : KeepOrUndo(to);
}

int ReadFile(const std::string& path, std::vector<std::uint8_t>& out) { return ReadAll(path, out); }
int ReadFile(const std::string& path, std::string& out) { return ReadAll(path, out); }

Reader::~Reader() { Close(); }

int Reader::Open(const std::string& path) {
    Close();
    Fd fd(::open(path.c_str(), kReadFlags));
    if (fd.Get() < 0) return errno;
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    m_size = static_cast<std::uint64_t>(st.st_size);
    m_fd = fd.Release();
    return 0;
}

int Reader::ReadAt(std::uint64_t offset, void* out, std::size_t length) const {
    if (m_fd < 0) return EBADF;
    auto* bytes = static_cast<std::uint8_t*>(out);
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(m_fd, bytes + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

void Reader::Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_size = 0;
}

int OpenForWriting(const std::string& path, Access access, int& fd) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, FileMode(access));
    if (fd < 0) return errno;
    // Writes wait as usual once the file is open.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int e = errno;
        ::close(fd);
        fd = -1;
        return e;
    }
    return 0;
}

int TryLockExclusive(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return errno == EAGAIN ? EWOULDBLOCK : errno;
    }
    return 0;
}

void CloseFile(int fd) {
    if (fd >= 0) ::close(fd);
}

int CreateFolder(const std::string& path, Access access) {
    return ::mkdir(path.c_str(), FolderMode(access)) == 0 ? 0 : errno;
}

int EnsureFolder(const std::string& path, Access access) {
    if (::mkdir(path.c_str(), FolderMode(access)) == 0) return 0;
    if (errno != EEXIST) return errno;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

int Remove(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

int MoveAside(const std::string& path, const std::string& suffix, std::string& aside) {
    aside.clear();
    for (int n = 1; n < 1000; ++n) {
        const std::string name = path + suffix + std::to_string(n);
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
            aside = name;
            // Not flushed: a move that is lost leaves the file under its old name, which is
            // moved aside again next time.
            return 0;
        }
        if (errno == EEXIST) continue;
        if (errno != EINVAL && errno != ENOSYS) return errno;
        // A file system that cannot refuse to replace: look first, then move.
        struct stat st {};
        if (::lstat(name.c_str(), &st) == 0) continue;
        if (::rename(path.c_str(), name.c_str()) != 0) return errno;
        aside = name;
        return 0;
    }
    return EEXIST;
}

}  // namespace qvhost
