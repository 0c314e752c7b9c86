// The program: chooses the device backend, starts Qt (on its offscreen platform for silent
// runs and machines without a display) and runs the application.
#include <QApplication>
#include <QGuiApplication>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/QvCmdLineProcessor.h"
#include "app/QvDeviceHelper.h"
#include "app/QvQtEnvironment.h"
#include "app/QvStationMain.h"
#include "app/QvUpdaterApp.h"
#include "config/QvProduct.h"
#include "foundation/QvGlobals.h"
#include "platform/QvPlatform.h"
#include "resources/QvBoundResources.h"
#include "ui/QvUpdaterDlg.h"
#if QV_HAVE_SIM_BACKEND
#include "platform/sim/QvSimComputer.h"
#endif
#if QV_HAVE_LINUX_BACKEND
#include "platform/linux/QvLinuxBackend.h"
#endif

namespace {

// Exit status of a start whose simulated computer's folder is missing (outside the range of the
// program's result codes).
constexpr int kExitNoSimFolder = 78;
// As a run without the privilege it needs.
constexpr int kExitNotPrivileged = 58;

// The simulated computer lives in an existing folder; a name that is no folder would otherwise
// surface later as a failed single-instance lock. FALSE, with the reason on standard error,
// when the folder is missing.
bool SimFolderExists(const char* folder) {
    struct stat st {};
    if (::stat(folder, &st) == 0 && S_ISDIR(st.st_mode)) return true;
    const bool exists = ::stat(folder, &st) == 0;
    std::fprintf(stderr,
                 "QVUPDATER_SIM=%s: the simulated computer's folder %s. Create a player there first "
                 "(qvsim create %s) or name an existing folder.\n",
                 folder, exists ? "is not a folder" : "does not exist", folder);
    return false;
}

// QVUPDATER_SIM names the simulated computer's players; otherwise the real devices.
std::unique_ptr<qvplat::IBackend> ChooseBackend() {
    const char* sim = std::getenv("QVUPDATER_SIM");
    if (sim && *sim) {
#if QV_HAVE_SIM_BACKEND
        if (auto backend = qvsim::CreateBackendFromEnvironment()) return backend;
        std::fprintf(stderr, "QVUPDATER_SIM=%s: no simulated computer could be set up there.\n", sim);
#else
        std::fprintf(stderr, "QVUPDATER_SIM is set, but this build has no simulated computer.\n");
#endif
        return nullptr;
    }
#if QV_HAVE_LINUX_BACKEND
    return qvlinux::CreateLinuxBackend();
#else
    // Fallback while the Linux backend is not part of the build: a backend without devices.
    std::fprintf(stderr, "This build has no device backend; no player can be found.\n");
    return qvplat::CreateNullBackend();
#endif
}

// Qt reads its own options (-platform, -stylesheet, -platformpluginpath, ...) from the
// arguments it is given, and some of them load files or plugins. It is given only the program
// name: every argument is the program's, and one it does not know is ignored.
struct QtArguments {
    explicit QtArguments(char* programName) : argv{programName, nullptr} {}
    int argc = 1;
    char* argv[2];
};

// The Qt platform: offscreen when asked for (silent, no display); otherwise the one the
// session calls for, with offscreen after it, so a display that cannot be opened leaves the
// program running without a window instead of ending it.
void ChooseQtPlatform(bool offscreen) {
    if (offscreen) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return;
    }
    QByteArray wanted = qgetenv("QT_QPA_PLATFORM");
    if (wanted.isEmpty())
        wanted = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") && qgetenv("XDG_SESSION_TYPE") == "wayland"
                     ? "wayland;xcb"
                     : "xcb";
    qputenv("QT_QPA_PLATFORM", wanted + ";offscreen");
}

// Says so when the display could not be opened and Qt fell back to its offscreen platform.
void ReportPlatformFallback(bool offscreenAsked) {
    if (offscreenAsked || QGuiApplication::platformName() != QLatin1String("offscreen")) return;
    const QByteArray display = qEnvironmentVariableIsEmpty("DISPLAY") ? qgetenv("WAYLAND_DISPLAY") : qgetenv("DISPLAY");
    std::fprintf(stderr, "%s: the display %s cannot be opened; running without a window.\n", qvproduct::kExeName,
                 display.constData());
}

// --uninstall-rule: removes the device access rule the program wrote itself (never the
// package's), then ends.
bool WantsRuleRemoved(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--uninstall-rule") return true;
    return false;
}

int RemoveOwnRule() {
    std::string message;
    const int e = CQvUpdaterDlg::UninstallOwnRule(message);
    std::fprintf(e ? stderr : stdout, "%s\n", message.c_str());
    if (e == EACCES || e == EPERM) {
        std::fprintf(stderr, "Run it as root: sudo %s --uninstall-rule\n", qvproduct::kExeName);
        return kExitNotPrivileged;
    }
    return e ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The usage text needs no simulated computer.
    if (const char* sim = std::getenv("QVUPDATER_SIM");
        sim && *sim && !CQvCmdLineProcessor(CQvCmdLineProcessor::JoinArguments(argc, argv), nullptr).m_help &&
        !SimFolderExists(sim))
        return kExitNoSimFolder;
    // A state folder named by a relative path would move with the folder a run starts in, which
    // is what the state folder exists to avoid: it is not used, and the user is told so.
    if (const char* state = std::getenv("QVUPDATER_STATE_DIR"); state && *state && state[0] != '/')
        std::fprintf(stderr,
                     "QVUPDATER_STATE_DIR=%s is not an absolute path: it is not used, and what a run keeps "
                     "for a player goes to the default state folder.\n",
                     state);
    auto backend = ChooseBackend();
    if (!backend) return 1;
    g_globals.SetBackend(std::move(backend));
    QvInstallBuiltinResourceStore();
    if (WantsRuleRemoved(argc, argv)) return RemoveOwnRule();
    // The device helper of a window that runs as its user: no window, no Qt. Its standard
    // output is the protocol's alone; anything else that would print there goes to standard
    // error.
    if (QvIsDeviceHelperCommand(argc, argv)) {
        const int protocolOut = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
        if (protocolOut < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 1;
        return QvRunDeviceHelper(STDIN_FILENO, protocolOut);
    }
    // The station watches ports and starts workers; it never makes a window.
    if (QvIsStationCommand(argc, argv)) return QvRunStation(argc, argv);
    if (const int status = QvBindPortFromCommandLine(argc, argv)) return status;
    QvInstallStationWorkerReport();

    const std::string commandLine = CQvCmdLineProcessor::JoinArguments(argc, argv);
    const bool offscreen = CQvUpdaterApp::WantsOffscreen(commandLine);
    ChooseQtPlatform(offscreen);
    // What Qt needs is set before it starts, and what it says goes to the log.
    const CQvRuntimeFolder runtimeFolder;
    QvInstallQtMessageHandler();
    QtArguments qtArgs(argc > 0 ? argv[0] : const_cast<char*>(qvproduct::kExeName));
    QApplication app(qtArgs.argc, qtArgs.argv);
    ReportPlatformFallback(offscreen);

    int status = 0;
    {
        CQvUpdaterApp theApp(commandLine);
        theApp.SetArguments(std::vector<std::string>(argv + 1, argv + argc));
        status = theApp.Run();
    }
    return status;
}
