#include "app/QvLogger.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "config/QvProduct.h"
#include "platform/QvHostFile.h"

CQvLogger::CQvLogger(const std::string& fileName, bool enabled, CQvError* error)
    : CQvBaseToLogger(),
      m_enabled(enabled),
      m_fileName(fileName.empty() ? std::string(kDefaultFileName) : fileName) {
    m_lastError = QV_E_OPEN_FIRMWARE_FILE;
    if (!m_enabled)
        return;

    // Opened without truncating: the file is emptied only once this process holds the lock, so
    // a log another instance is writing, or a file that is not ours to take, is left untouched.
    int fd = -1;
    int err = qvhost::OpenForWriting(m_fileName, qvhost::Access::Owner, fd);
    if (err == 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        err = errno;
        ::close(fd);
    } else if (err == 0) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
            err = errno;
            ::close(fd);
        } else {
            m_fd = fd;
        }
    }
    if (m_fd >= 0) {
        m_lastError = 0;
        return;
    }
    m_systemError = err;
    std::fprintf(stderr, "%s: cannot write the log file %s: %s; nothing will be logged\n",
                 qvproduct::kExeName, m_fileName.c_str(), std::strerror(err));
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
    while (done < entry.size()) {
        const ssize_t n = ::write(m_fd, entry.data() + done, entry.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}
