#include "app/QvLogger.h"

#include <fcntl.h>
#include <limits.h>
#include <locale.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "config/QvProduct.h"
#include "platform/QvHostFile.h"

namespace {

namespace fs = std::filesystem;

// How a refusal names a file that is not a regular one.
const char* KindName(mode_t mode) {
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a named pipe";
    if (S_ISBLK(mode))
        return "a block device (a disk)";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISLNK(mode))
        return "a symbolic link";
    return "a special file";
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The canonical form of an existing folder; empty when it cannot be resolved.
std::string Canonical(const std::string& path) {
    char buf[PATH_MAX];
    if (!::realpath(path.empty() ? "." : path.c_str(), buf))
        return {};
    return buf;
}

// Whether canonical path p is folder f or inside it.
bool IsInside(const std::string& p, const std::string& f) {
    if (p.empty() || f.empty())
        return false;
    if (p == f)
        return true;
    const std::string prefix = f.back() == '/' ? f : f + "/";
    return p.compare(0, prefix.size(), prefix) == 0;
}

std::string ParentFolder(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// Whether st is one of the kept files, or a file inside a kept folder; what names it.
bool IsKeptFile(const struct stat& st, const std::vector<CQvLogger::Kept>& kept,
                std::string& what) {
    for (const CQvLogger::Kept& k : kept) {
        struct stat ks {};
        if (!k.folder) {
            if (::stat(k.path.c_str(), &ks) == 0 && SameFile(st, ks)) {
                what = "it is " + k.what + ", which the program reads or keeps";
                return true;
            }
            continue;
        }
        // A file of the folder under another name (a hard link) is still one of its files.
        std::error_code ec;
        fs::recursive_directory_iterator it(k.path, fs::directory_options::none, ec);
        int budget = 10000;
        for (; !ec && it != fs::recursive_directory_iterator() && budget-- > 0; it.increment(ec)) {
            if (::lstat(it->path().c_str(), &ks) == 0 && S_ISREG(ks.st_mode) && SameFile(st, ks)) {
                what = "it is one of the files of " + k.what + ", which the program keeps";
                return true;
            }
        }
    }
    return false;
}

}  // namespace

CQvLogger::CQvLogger(const std::string& fileName, bool enabled, CQvError* error,
                     const std::vector<Kept>& kept)
    : CQvBaseToLogger(),
      m_enabled(enabled),
      m_fileName(fileName.empty() ? std::string(kDefaultFileName) : fileName) {
    m_lastError = QV_E_OPEN_FIRMWARE_FILE;
    if (!m_enabled)
        return;

    // Refused by its name first, so a disk, a pipe or a kept file is never even opened.
    std::string reason = CheckPath(m_fileName, kept);
    if (!reason.empty()) {
        Refuse(reason, 0, error);
        return;
    }

    // Opened without truncating: the file is emptied only once this process holds the lock and
    // has seen that it is an ordinary file of nobody else's, so a log another instance is
    // writing, or a file that is not ours to take, is left untouched. The open never follows a
    // link and never waits (a named pipe put in the file's place meanwhile cannot hold it).
    int fd = -1;
    if (const int err = qvhost::OpenForWriting(m_fileName, qvhost::Access::Owner, fd); err != 0) {
        Refuse(err == ELOOP ? std::string("it is a symbolic link") : std::strerror(err), err,
               error);
        return;
    }
    reason = CheckOpenFile(fd, kept);
    if (!reason.empty()) {
        ::close(fd);
        Refuse(reason, 0, error);
        return;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        Refuse(
            err == EWOULDBLOCK ? std::string("another program is writing it") : std::strerror(err),
            err, error);
        return;
    }
    if (::ftruncate(fd, 0) != 0) {
        const int err = errno;
        ::close(fd);
        Refuse(std::strerror(err), err, error);
        return;
    }
    m_fd = fd;
    m_lastError = 0;
}

std::string CQvLogger::CheckPath(const std::string& path, const std::vector<Kept>& kept) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            if (S_ISLNK(st.st_mode))
                return "it is a symbolic link";
            return std::string("it is ") + KindName(st.st_mode) + ", not a regular file";
        }
        std::string what;
        if (IsKeptFile(st, kept, what))
            return what;
    }
    // A new file in a kept folder would be taken for one of its files.
    const std::string parent = Canonical(ParentFolder(path));
    for (const Kept& k : kept) {
        if (k.folder && IsInside(parent, Canonical(k.path)))
            return "it is inside " + k.what + ", whose files the program keeps";
    }
    return {};
}

std::string CQvLogger::CheckOpenFile(int fd, const std::vector<Kept>& kept) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::strerror(errno);
    if (!S_ISREG(st.st_mode))
        return std::string("it is ") + KindName(st.st_mode) + ", not a regular file";
    std::string what;
    if (IsKeptFile(st, kept, what))
        return what;
    return {};
}

void CQvLogger::Refuse(const std::string& reason, int err, CQvError* error) {
    m_systemError = err;
    m_problem = "cannot write the log file " + m_fileName + ": " + reason +
                "; nothing will be logged. Name another file after /log.";
    std::fprintf(stderr, "%s: %s\n", qvproduct::kExeName, m_problem.c_str());
    if (error) {
        error->SetComponentIndex(0xFF);
        error->Record(*this, m_fileName);
    }
}

CQvLogger::~CQvLogger() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd >= 0) {
        ::close(m_fd);  // closing also releases the lock
        m_fd = -1;
    }
}

std::string CQvLogger::FormatEntry(long long unixTime, const std::string& text) {
    const std::time_t t = static_cast<std::time_t>(unixTime);
    std::tm local{};
    ::localtime_r(&t, &local);
    char stamp[128] = {0};
    // The date-and-time representation of the C locale, whatever the user's locale is.
    if (locale_t c = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0))) {
        ::strftime_l(stamp, sizeof stamp, "%c: ", &local, c);
        ::freelocale(c);
    }
    std::string entry = stamp;
    entry.reserve(entry.size() + text.size() + 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (ch == '\n' && (i == 0 || text[i - 1] != '\r'))
            entry.push_back('\r');
        entry.push_back(ch);
    }
    entry += "\r\n";
    return entry;
}

QvResult CQvLogger::Log(const std::string& text) {
    if (!m_enabled)
        return 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd < 0)
        return QV_E_OPEN_FIRMWARE_FILE;
    const std::string entry = FormatEntry(static_cast<long long>(std::time(nullptr)), text);
    // One entry, written whole; write() hands it to the kernel, so nothing waits in a buffer.
    std::size_t done = 0;
    int err = 0;
    while (done < entry.size()) {
        const ssize_t n = ::write(m_fd, entry.data() + done, entry.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            break;
        }
        if (n == 0) {
            err = EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (done == entry.size())
        return 0;
    // A full disk or a failing one: said once, where the user sees it; the run goes on, and
    // its result is not changed by the log.
    if (!m_writeFailed) {
        m_writeFailed = true;
        std::fprintf(stderr,
                     "%s: writing the log file %s failed: %s; entries from now on may be missing\n",
                     qvproduct::kExeName, m_fileName.c_str(), std::strerror(err));
    }
    return QV_E_WRITE_FIRMWARE_FILE;
}
