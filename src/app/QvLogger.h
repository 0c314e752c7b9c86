// The log file of a run: one time-stamped entry per call, written with CR LF line ends and
// handed to the kernel at once. Only written when the command line asks for a log.
#pragma once

#include <mutex>
#include <string>

#include "foundation/QvBase.h"

class CQvLogger : public CQvBaseToLogger {
public:
    // The name used when the command line gives none.
    static constexpr const char* kDefaultFileName = "updater_log.txt";

    // When enabled, creates the file anew (a relative name is relative to the current folder).
    // The file is never opened through a symbolic link, is created with mode 0640 (less what
    // the umask takes away) and is locked exclusively before an existing one is truncated;
    // a file that cannot be opened or locked is left as it is, GetLastError is -11 and one
    // line on standard error says that nothing will be logged. When not enabled, GetLastError
    // is -11 as well and nothing is ever written.
    // When given, the error record receives an open failure (-11, component index 0xFF, the
    // file's path as its text).
    CQvLogger(const std::string& fileName, bool enabled, CQvError* error = nullptr);
    ~CQvLogger() override;
    CQvLogger(const CQvLogger&) = delete;
    CQvLogger& operator=(const CQvLogger&) = delete;

    // One entry: the local time as "%c: " (C locale), the text, the line end. Each "\n" of the
    // text starts a new line. Returns 0, or -11 when enabled but the file is not open.
    QvResult Log(const std::string& text) override;

    bool IsEnabled() const { return m_enabled; }
    bool IsOpen() const { return m_fd >= 0; }
    // The path the log is (or would have been) written to.
    const std::string& GetFileName() const { return m_fileName; }

    // The entry text for a moment, without writing it (also what Log writes).
    static std::string FormatEntry(long long unixTime, const std::string& text);

private:
    bool m_enabled;
    std::string m_fileName;
    int m_fd = -1;
    std::mutex m_mutex;
};
