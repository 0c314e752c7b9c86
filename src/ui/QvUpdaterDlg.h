// The application's main window in its minimal, standard or advanced layout. It shows the
// versions, the options, the status and the progress of a run, watches for the player, runs
// the update when the user presses Start (the engine's update run, which asks and shows through
// this window), and implements the progress interface through which the updater reports back.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QTimer>
#include <array>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/QvDeviceWork.h"
#include "engine/QvRunQuestions.h"
#include "foundation/QvProgress.h"
#include "foundation/QvResult.h"
#include "platform/QvPlatform.h"
#include "ui/QvDlgHost.h"

class CQvUpdater;
class CQvUpdateRun;
class CQvConfigInfo;
class CColorStaticST;
class QProgressBar;
class QCheckBox;
class QComboBox;
class QPushButton;
class QMenuBar;
class CQvRunObserver;

// An auto-reset event for the watch thread's requests: one waiter takes one request.
class CQvAutoResetEvent {
public:
    explicit CQvAutoResetEvent(bool initiallySet = false) : m_set(initiallySet) {}
    void Set();
    void Reset();
    void Wait();  // without a time limit

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_set;
};

// Finds the child of a window whose dynamic property "ctlId" holds id.
QWidget* QvFindControl(const QWidget* parent, int id);

class CQvUpdaterDlg : public QDialog, public CQvProgress, public CQvRunQuestions {
    Q_OBJECT
public:
    enum Layout { LayoutMinimal = 1, LayoutStandard = 2, LayoutAdvanced = 3 };
    // Command id of the About entry.
    static constexpr int kIdmAboutBox = 0x0010;
    // The firmware kit's button (a control of the program's own) and its text.
    static constexpr int kIdcKitFolder = 1200;
    static constexpr std::uint32_t kIdKitButton = 3673;
    static constexpr int kDetailCount = 24;
    // Settings resources read at start.
    static constexpr std::uint32_t kResLanguageTable = 150;
    static constexpr std::uint32_t kResBoundCount = 151;
    static constexpr std::uint32_t kResLanguageCount = 152;
    static constexpr std::uint32_t kResAllowDiskFiles = 155;
    static constexpr std::uint32_t kResSwitchMethod = 170;
    static constexpr std::uint32_t kResEraseByDefault = 171;
    static constexpr std::uint32_t kResFormatByDefault = 172;

    CQvUpdaterDlg(int layout, CQvUpdater* updater, CQvDlgHost* host, QWidget* parent = nullptr);
    ~CQvUpdaterDlg() override;

    // TRUE: run with exec(); FALSE: shown modeless, closing ends the event loop.
    void SetModal(bool modal) { m_isModal = modal; }
    bool IsModalRun() const { return m_isModal; }
    // Initialization: texts, settings, the recovery rule check, the watch thread (the first
    // scan starts at once). Called once the updater has this window as its progress.
    bool OnInitDialog();
    // Modeless start: waits for Start to be enabled, then runs it. FALSE when it gave up.
    bool AutoStart();
    // The window has been closed (OnClose or OnCancel ran to the end).
    bool IsClosed() const { return m_closed; }
    // A Start run is under way (its questions included): the window cannot be closed now.
    bool InRun() const { return m_inStart || IsBusy(); }
    // Waits, without a time limit, until no watch thread runs any more.
    void JoinWatchThread();

    int LayoutKind() const { return m_layout; }
    bool IsAdvanced() const { return m_advanced; }
    bool IsMinimal() const { return m_minimal; }
    QWidget* Control(int id) const { return QvFindControl(this, id); }
    std::string Detail(int index) const;
    std::uint16_t UpdateOptions() const;
    bool WatchThreadRunning() const { return m_watchThreadAlive.load(); }
    // A scan is requested or running.
    bool ScanPending() const { return m_scanPending.load() != 0; }
    bool IsDriverInstalled() const { return m_driverInstalled; }
    QMenuBar* WindowMenu() const { return m_menuBar; }
    // The firmware kit the window uses: found or not, and a description (its folder and
    // version) for the kit button's tip. Without one the status says so after every scan.
    void SetKitState(bool found, const std::string& description);
    bool KitMissing() const { return m_kitMissing.load(); }
    // The kit button: asks for a folder, hands it to the host, scans again with it.
    void OnChooseKit();
    // Follows the run besides the window (not owned; null for none). Set before OnInitDialog.
    void SetRunObserver(CQvRunObserver* observer) { m_observer = observer; }
    // The scans and the runs are done by another process (the device helper) and this window
    // only draws what it reports; the updater is then used for the kit's files alone. Not
    // owned; null (the default): the device work is done here. Set before OnInitDialog.
    void SetDeviceWork(CQvDeviceWork* work) { m_work = work; }

    // ---- progress interface ------------------------------------------------------------
    void SetOverallSteps(std::int32_t steps) override;
    void BeginDriveOperation(std::int32_t operation, std::int32_t range, std::int32_t driveIndex) override;
    void BeginOperation(std::int32_t operationId, std::int32_t range) override;
    void Step(std::int32_t count) override;
    // Only a shown window serviced on the caller's thread needs it.
    bool NeedsStepsWhileWaiting() const override;
    void StepOverall() override;
    void Notify() override {}
    void ShowDeviceMode() override;
    std::int32_t BeginUpdate() override;
    void EndUpdate() override;
    std::int32_t CurrentOperation() const { return m_currentOp.load(); }
    // The open device's mode as its three-letter code ("MSC", "UPD", ...); "" without one.
    const char* ModeCode() const;

    // ---- the run's questions (the check boxes, message boxes and panes) ------------------
    QvRunChoices Choices() override;
    bool Confirm(QvRunQuestion question) override;
    void Inform(QvRunNotice notice) override;
    // The error report from any thread; a worker waits for the box unless the window is closing.
    void Report(QvResult code) override;
    void ShowFormatChosen(bool withFullErase) override;
    void ClearProgress() override;
    void ShowVersions() override;
    void WhileWaiting() override;
    void BeforePause() override;

    // ---- handlers ----------------------------------------------------------------------
    void OnStart();
    void OnClose();
    void OnCancel();
    void OnDeviceChange(qvplat::DeviceChange change);
    void OnFormatClicked();
    void OnFullEraseClicked();
    void OnLanguageChanged(int index);
    void OnFileSystemChanged(int index);
    void OnShowDetails();
    void OnDownloadDetails() {}
    void OnAbout();
    // The About entry of the window's menu; disabled while a run is busy.
    void EnableAbout(bool enable);
    void EnableOptions(bool enable);

    // ---- details -----------------------------------------------------------------------
    QvResult RefreshVersions();
    void ShowDeviceDetails();
    void ShowMediaDetails();
    void ShowDataAreaDetails();
    void RefreshDataAreaAfterUpdate();
    void ClearDeviceDetails();
    void DumpDetails(bool all);
    // Rebuilds the File System list for a data drive of these sizes (advanced layout).
    void SetFileSystemList(std::uint64_t freeBytes, std::uint64_t capacityBytes, std::uint32_t sectorSize,
                           std::uint64_t sectorCount);

    // ---- recovery device access rule -----------------------------------------------------
    // True when a rule is in force: the package's in any rule folder, or the program's own.
    // A package rule masked by the administrator (a link to /dev/null) counts as present:
    // the program writes none in its place.
    bool IsRecoveryDriverInstalled();
    // Writes the program's own rule (its own file name) into the administrator's rule folder,
    // never over a file that is there.
    QvResult InstallRecoveryDriver();
    // The rule text: the bound one when the program carries it, else one built from the
    // product's USB identities.
    static std::string RecoveryRuleText();
    // Removes the rule the program wrote (--uninstall-rule). 0 when it is gone or was never
    // there, else the errno; message says what was done.
    static int UninstallOwnRule(std::string& message);

protected:
    void reject() override;
    void closeEvent(QCloseEvent* event) override;
    // The run proper, the engine's: 0 or the code it failed with (virtual so that tests can end
    // a run with a code the player cannot be made to give).
    virtual QvResult RunUpdate();
    // The folder the user picks for the kit ("" when none was picked; virtual for tests).
    virtual std::string AskKitFolder();
    QvResult DecideUpdateOptions();

private:
    std::int32_t m_overallDone = 0;  // overall steps taken since SetOverallSteps
    // Thread routines.
    void DeviceWatchThread();
    void StartWatchThread();
    void RefreshDevice();
    // The scan and the Start run when the device work is done elsewhere.
    void RefreshDeviceElsewhere();
    void RunElsewhere(const QvDlgOptions& opts);
    CQvDeviceWork::Target WorkTarget();
    void StartScanActivity();
    void StopScanActivity();
    void StepTaskBar();
    // Whether a run that ended with code lost its player: the device went away, or the
    // operating system answered that it is no longer there.
    bool PlayerLeft(QvResult code) const;
    // After a run that lost its player: the watch thread again, with a scan at once.
    void WatchForPlayerAgain();
    // Paints what changed, before the window's thread pauses.
    void PaintNow();

    void InitTexts();
    void FixWindowSize();
    void FillLanguageCombo(std::uint16_t& lang, bool& haveSelection);
    void ReadSettingsResources();
    void GatherNandDetails();

    // Runs f on the window's thread: at once when called there, else queued (never blocking).
    void OnUi(std::function<void()> f);
    bool OnUiThread() const;
    bool Cancelled() const { return m_cancelEvent.IsSet(); }
    // An Option question; the button code.
    int Ask(std::uint32_t stringId);
    void Inform(std::uint32_t stringId);
    std::string Text(std::uint32_t id);
    void Log(const std::string& text);
    void SetDetail(int index, const std::string& text);

    // Control helpers (thread-safe: they go through OnUi).
    void SetCtlText(int id, const std::string& text);
    void EnableCtl(int id, bool enable);
    void ShowCtl(int id, bool show);
    bool IsChecked(int id) const;
    void SetChecked(int id, bool checked);
    void SetBar(QProgressBar* bar, int lo, int hi);
    void SetBarPos(QProgressBar* bar, int pos);
    void StepBar(QProgressBar* bar);

    CQvConfigInfo* Config() const;

    // Layout.
    int m_layout;
    bool m_advanced;
    bool m_minimal;
    CQvUpdater* m_updater;
    CQvDlgHost* m_host;
    QMenuBar* m_menuBar = nullptr;
    QPushButton* m_kitButton = nullptr;
    std::atomic<bool> m_kitMissing{false};
    CQvRunObserver* m_observer = nullptr;
    CQvDeviceWork* m_work = nullptr;
    std::atomic<std::uint16_t> m_workOptions{0};  // the options word of the last run done elsewhere

    QProgressBar* m_overallProgress = nullptr;
    QProgressBar* m_taskProgress = nullptr;
    QCheckBox* m_formatCheck = nullptr;
    QCheckBox* m_fullEraseCheck = nullptr;
    QComboBox* m_languageCombo = nullptr;
    QComboBox* m_fileSystemCombo = nullptr;
    CColorStaticST* m_warningText = nullptr;
    bool m_isModal = false;

    // Synchronization of the watch thread, the scans and the run.
    qvplat::QvEvent m_cancelEvent;  // also the updater's stop event; never reset
    std::chrono::steady_clock::time_point m_lastServiced{};  // the last time Step serviced the window
    qvplat::QvEvent m_quitEvent;
    CQvAutoResetEvent m_scanRequestEvent{true};
    std::thread m_watchThread;
    std::atomic<bool> m_watchThreadAlive{false};
    std::mutex m_watchEndMutex;
    std::condition_variable m_watchEndCv;
    std::atomic<int> m_scanPending{1};
    std::atomic<bool> m_scanRunning{false};
    // The result of the last scan's search: what an automatic start that gives up ends with.
    std::atomic<int> m_lastScanError{0};
    std::atomic<std::int32_t> m_currentOp{0};
    std::atomic<std::int32_t> m_currentRange{0};
    int m_deviceChangeId = 0;

    // Timers that animate the task bar during a scan and a run.
    QTimer m_scanActivity;
    QTimer m_updateActivity;
    bool m_runActive = false;

    std::unique_ptr<CQvUpdateRun> m_run;  // over m_updater; none without one
    bool m_driverInstalled = false;
    bool m_allowDiskFiles = true;
    std::uint32_t m_boundResourceCount = 0;
    std::uint32_t m_languageCount = 0;
    std::vector<std::uint16_t> m_languageTable;
    bool m_largeNand = false;
    bool m_initialized = false;
    bool m_closed = false;
    bool m_inStart = false;
    bool m_showingDetails = false;
    bool m_scanDeferred = false;

    mutable std::mutex m_detailMutex;
    std::array<std::string, kDetailCount> m_detail;
};
