// Gaining the privilege an update needs, the desktop way: the program restarts itself through
// pkexec, which asks for the administrator's password (the polkit action of the package keeps
// the display) and runs it in the same folder with the same arguments.
#pragma once

#include <string>
#include <vector>

class CQvPrivilegedRestart {
public:
    // exe: the program's own path; args: its arguments as given (without the program).
    CQvPrivilegedRestart(std::string exe, std::vector<std::string> args);
    virtual ~CQvPrivilegedRestart() = default;

    // pkexec's command: the same program in the same folder with the same arguments.
    std::vector<std::string> Command() const;
    // Runs the command and waits for it: the exit status of the privileged program, or -1 when
    // it never ran (no pkexec, the password dialog dismissed, authorization refused).
    int Run();
    // pkexec's own statuses: 126 the dialog was dismissed, 127 not authorized or no pkexec.
    static bool NeverRan(int status) { return status < 0 || status == 126 || status == 127; }
    // The program's own path, as the kernel knows it.
    static std::string OwnPath();
    // pkexec is an executable file in a folder of PATH.
    static bool PkexecInstalled();

protected:
    // Runs argv (searched on the PATH) and waits: its exit status, or -1.
    virtual int Spawn(const std::vector<std::string>& argv);

private:
    std::string m_exe;
    std::vector<std::string> m_args;
};

// While it lives, files are opened with the file-system identity of the user who started the
// program through pkexec (PKEXEC_UID), not as root: a log or a result file named on the command
// line can then only be one that user may write. Without pkexec it changes nothing. The
// identity is the calling thread's; the program opens these files before it starts threads.
class CQvCallerFileAccess {
public:
    CQvCallerFileAccess();
    ~CQvCallerFileAccess();
    CQvCallerFileAccess(const CQvCallerFileAccess&) = delete;
    CQvCallerFileAccess& operator=(const CQvCallerFileAccess&) = delete;
    bool Active() const { return m_active; }
    // The user pkexec was started by; false when not started through pkexec as root.
    static bool CallingUser(unsigned& uid, unsigned& gid);

private:
    bool m_active = false;
};

