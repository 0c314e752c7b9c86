// The application object: creates the long-lived objects in their order, checks that the
// program may run, reads the command line, opens the log, and runs the main window modally
// or, for unattended runs, modeless with an automatic start.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/QvResult.h"
#include "ui/QvDlgHost.h"

class CQvConfigInfo;
class CQvResource;
class CQvCmdLineProcessor;
class CQvLogger;
class CQvUpdater;
class CQvUpdaterDlg;
class CQvErrorReport;
class CQvMessageBoxes;
class CAutoPlayReject;
class CQvMessageSink;
class CQvTerminalProgress;
class CQvRunRecorder;
class CQvRunObserver;
class CQvHelperClient;

class CQvUpdaterApp : public CQvDlgHost {
public:
    // commandLine: the arguments joined by blanks, without the program's path. The backend
    // must be installed before the application object is made.
    explicit CQvUpdaterApp(std::string commandLine);
    // The arguments one by one (without the program), as a restart with privilege passes them
    // on and the result record keeps them.
    void SetArguments(std::vector<std::string> arguments) { m_arguments = std::move(arguments); }
    // The exit: the updater, the logger, the command line, the texts and the configuration,
    // in this order.
    ~CQvUpdaterApp() override;
    CQvUpdaterApp(const CQvUpdaterApp&) = delete;
    CQvUpdaterApp& operator=(const CQvUpdaterApp&) = delete;

    // The start routine and the run of the window; the process exit status afterwards.
    int Run();
    // The exit status for an exit code: its magnitude (a status cannot be negative).
    static int ExitStatus(int exitCode);
    // The code of a window run asked for where there is no display: the request cannot be
    // served ("Request is invalid").
    static constexpr QvResult kNoDisplayCode = QV_E_BAD_REQUEST;

    // Whether Qt must be started on its offscreen platform for this command line: "silent",
    // or no display to show a window on.
    static bool WantsOffscreen(const std::string& commandLine);

    // Accessors.
    CQvConfigInfo* GetConfig() const { return m_config; }
    CQvResource* GetResourceObject() const { return m_resource; }
    CQvCmdLineProcessor* GetCmdLine() const { return m_cmdLine; }
    CQvLogger* GetLogger() const { return m_logger; }
    CQvUpdater* GetUpdater() const { return m_updater; }
    CQvUpdaterDlg* GetDialog() const { return m_dialog; }
    int GetDialogKind() const { return m_dialogKind; }
    // The name of the single-instance lock.
    std::string InstanceLockName() const;

    // CQvDlgHost
    const QvDlgOptions& Options() const override { return m_options; }
    CQvResource& Resource() override { return *m_resource; }
    CQvMessageSink& Messages() override;
    void ReportError(QvResult code, QWidget* parent) override;
    void ReportPlayerLost(QWidget* parent) override;
    bool UseKitFolder(const std::string& folder, std::string& problem) override;

private:
    // Returns false at every end before the window runs.
    bool InitInstance();
    void RunDialog();
    // A start-up failure: reported and kept as the exit code.
    void StartFailure(QvResult code);
    // Step 7: a log that was refused is also told in a box when the window is shown.
    void TellLogProblem();
    // On Qt's offscreen platform (no display, or silent) only an automatic run can end by
    // itself: without autostart the program says so and ends with kNoDisplayCode; with it the
    // window closes after the run, as with autoquit. False when the program ends.
    bool CheckUnseenWindow();
    // Whether the window is ever shown (not silent, and a display to show it on).
    bool WindowShown() const;
    void Log(const std::string& text);
    // Without privilege on a display: TRUE when the device helper can be asked for (pkexec is
    // installed); otherwise a box says what to install and how to grant access. The window
    // itself never runs as root.
    bool WantsDeviceHelper();
    // Starts the device helper through pkexec and hands it the kit; FALSE after the reason was
    // shown and logged.
    bool StartDeviceHelper();
    // Hands the kit's files to the device helper (when there is one and a kit was found).
    bool SendKitToHelper(std::string& problem);
    // --json: the result file is opened (created) at start, so that a name that cannot be
    // written stops the program before anything is done; false after the failure is reported.
    bool OpenResultRecord();
    // At the end: the result line of --progress and the record of --json.
    void FinishTerminalOutput(int status);
    // The firmware kit: --kit, else the first folder that holds it; logged and shown.
    void FindKit();
    // Its folder and versions, as the kit button's tip and the log show them.
    std::string KitDescription() const;
    // The text of an exit code: in the user's language, or in English for the record.
    std::string ResultText(QvResult code, bool english);
    // SIGINT or SIGTERM (a thread of its own): the run stops at its next safe point and the
    // window closes once the run is over.
    void OnStopSignal(int signal);
    // On the window's thread: closes the window as soon as no run is under way.
    void CloseWhenRunEnds();

    std::string m_commandLine;
    bool m_earlySilent = false;
    CQvResource* m_resource = nullptr;
    CQvConfigInfo* m_config = nullptr;
    CQvCmdLineProcessor* m_cmdLine = nullptr;
    CQvLogger* m_logger = nullptr;
    CQvUpdater* m_updater = nullptr;
    std::uint16_t m_userLanguage = 0x0409;
    int m_dialogKind = 2;
    CQvUpdaterDlg* m_dialog = nullptr;
    std::unique_ptr<CAutoPlayReject> m_autoplay;
    std::unique_ptr<CQvErrorReport> m_report;
    std::unique_ptr<CQvMessageBoxes> m_boxes;
    std::unique_ptr<CQvMessageSink> m_unseen;
    QvDlgOptions m_options;
    bool m_instanceLocked = false;

    std::vector<std::string> m_arguments;
    bool m_helperWanted = false;              // the device work goes to the device helper
    std::unique_ptr<CQvHelperClient> m_helper;  // the device helper, once started
    std::int64_t m_startedMs = 0;
    std::unique_ptr<CQvTerminalProgress> m_progress;
    std::unique_ptr<CQvRunRecorder> m_recorder;
    std::unique_ptr<CQvRunObserver> m_observers;
    int m_recordFd = -1;
    bool m_recordFailed = false;
    std::string m_serialNumber;
    bool m_playerLost = false;  // the last failed run lost its player
    bool m_kitFound = false;
    std::vector<std::string> m_kitLooked;  // where the kit was looked for
};
