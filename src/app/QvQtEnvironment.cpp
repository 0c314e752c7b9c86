/*
 * Gives Qt a private runtime folder and routes its messages into the program's log. The folder
 * object keeps a usable XDG_RUNTIME_DIR or makes a temporary folder, which it deletes on
 * destruction. Messages pass through one handler; while no logger is set they wait in a bounded
 * list, which is written out when a logger arrives. One mutex guards both the logger pointer and
 * the list.
 */
#include "app/QvQtEnvironment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QString>
#include <QtGlobal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "foundation/QvBase.h"

// ---------------------------------------------------------------------------------------------
// The runtime folder

bool CQvRuntimeFolder::IsUsable(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    // The mode must match exactly, so 0755 and 01700 both fail; a symbolic link fails too, since
    // lstat reports the link itself.
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700;
}

CQvRuntimeFolder::CQvRuntimeFolder() {
    const char* given = std::getenv("XDG_RUNTIME_DIR");
    if (given && IsUsable(given)) {
        m_path = given;
        return;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp && *tmp == '/' ? tmp : "/tmp";
    std::string name = base + "/qvupdater-runtime-XXXXXX";
    // mkdtemp makes the folder with mode 0700, under a name nobody could have prepared.
    if (::mkdtemp(name.data()) == nullptr) {
        // The template is written afresh because mkdtemp needs the six X at its end. If this try
        // fails too, the path stays empty and the destructor removes nothing.
        name = "/tmp/qvupdater-runtime-XXXXXX";
        if (::mkdtemp(name.data()) == nullptr) return;
    }
    m_path = name;
    m_made = true;
    ::setenv("XDG_RUNTIME_DIR", m_path.c_str(), 1);
}

CQvRuntimeFolder::~CQvRuntimeFolder() {
    if (!m_made) return;
    std::error_code ec;
    // remove_all does not follow symbolic links; the folder was ours alone.
    std::filesystem::remove_all(m_path, ec);
}

// ---------------------------------------------------------------------------------------------
// Qt's messages

namespace {

// Once the list is full, later lines are dropped, so the earliest messages survive.
constexpr std::size_t kMaxPending = 50;

struct QtMessageLog {
    std::mutex mutex;
    CQvBaseToLogger* logger = nullptr;
    std::vector<std::string> pending;
};

QtMessageLog& MessageLog() {
    static QtMessageLog log;
    return log;
}

const char* KindName(QtMsgType type) {
    switch (type) {
        case QtDebugMsg: return "debug";
        case QtInfoMsg: return "info";
        case QtWarningMsg: return "warning";
        case QtCriticalMsg: return "critical";
        case QtFatalMsg: return "fatal";
    }
    return "message";
}

void Handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    std::string line = std::string("Qt ") + KindName(type);
    if (context.category && std::string(context.category) != "default") line += std::string(" (") + context.category + ")";
    line += ": " + message.toStdString();
    QtMessageLog& log = MessageLog();
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        if (log.logger) {
            log.logger->Log(line);
        } else if (log.pending.size() < kMaxPending) {
            log.pending.push_back(line);
        }
    }
    // Qt aborts the program after a fatal message, so a line still pending would be lost without
    // this copy.
    if (type == QtFatalMsg) std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace

void QvInstallQtMessageHandler() { qInstallMessageHandler(Handler); }

void QvSetQtMessageLog(CQvBaseToLogger* logger) {
    QtMessageLog& log = MessageLog();
    std::lock_guard<std::mutex> lock(log.mutex);
    log.logger = logger;
    // Null detaches the logger, which must happen before it is destroyed; later messages wait in
    // the list again.
    if (!logger) return;
    // Written under the lock, so a message from another thread cannot get ahead of the older
    // lines.
    for (const std::string& line : log.pending) logger->Log(line);
    log.pending.clear();
}
