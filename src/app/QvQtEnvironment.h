// What the program does for Qt before Qt starts, so that Qt has nothing to complain about on
// the user's terminal: a private runtime folder when the session gives none, and Qt's own
// messages routed into the program's log.
#pragma once

#include <string>

class CQvBaseToLogger;

// XDG_RUNTIME_DIR for this process: kept when it names a folder of this user that only this
// user may enter; otherwise a new private folder (mode 0700) is made and named there, and
// removed again when the object goes. Under sudo or pkexec the session's folder belongs to
// another user, and without a login session there is none.
class CQvRuntimeFolder {
public:
    CQvRuntimeFolder();
    ~CQvRuntimeFolder();
    CQvRuntimeFolder(const CQvRuntimeFolder&) = delete;
    CQvRuntimeFolder& operator=(const CQvRuntimeFolder&) = delete;

    // The folder XDG_RUNTIME_DIR names now; empty when none could be made.
    const std::string& Path() const { return m_path; }
    // Whether this object made it.
    bool Made() const { return m_made; }
    // Whether path is a folder that Qt accepts as this user's runtime folder.
    static bool IsUsable(const std::string& path);

private:
    std::string m_path;
    bool m_made = false;
};

// Qt's debug, warning and critical messages go to the log, never to the terminal. Messages
// that come before the log exists are kept (a few dozen at most) and written once it does.
// A fatal message also goes to standard error, since the program ends with it.
void QvInstallQtMessageHandler();
// The log for Qt's messages (not owned; null to stop logging them).
void QvSetQtMessageLog(CQvBaseToLogger* logger);
