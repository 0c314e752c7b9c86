// What the main window needs from the application that runs it: the options of the command
// line that steer a run, the texts, the message boxes and the error report. The application
// implements it; window tests give a small host of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "foundation/QvResult.h"

class CQvResource;
class CQvMessageSink;
class QWidget;

// The command-line switches the window reads, copied from the command line at start.
struct QvDlgOptions {
    bool m_default = false;     // default answers ("default", "autoall", "silent")
    bool m_autoStart = false;
    bool m_autoQuit = false;
    bool m_format = false;
    bool m_eraseMedia = false;
    bool m_log = false;
    bool m_recover2dd = false;
    bool m_silent = false;
    std::uint16_t m_languageOverride = 0;
};

class CQvDlgHost {
public:
    virtual ~CQvDlgHost() = default;
    virtual const QvDlgOptions& Options() const = 0;
    virtual CQvResource& Resource() = 0;
    virtual CQvMessageSink& Messages() = 0;
    // Shows the message of a code (unless silent) and always logs it. Called on the window's
    // thread only.
    virtual void ReportError(QvResult code, QWidget* parent) = 0;
    // The player left during a run: the message says so and what to do next (reconnect it and
    // press Start again). A host without such a message reports the code.
    virtual void ReportPlayerLost(QWidget* parent) { ReportError(QV_E_DEVICE_NOT_CONNECTED, parent); }
    // The user chose a folder for the firmware kit: true when it holds the kit and is used
    // (and remembered) from now on, else false with the reason in problem.
    virtual bool UseKitFolder(const std::string& folder, std::string& problem) {
        (void)folder;
        problem = "This program cannot change its firmware kit.";
        return false;
    }
};

// The process exit code: 0, or the code of the last failed run (negative; the process exits
// with its magnitude).
extern std::atomic<int> g_exitCode;
