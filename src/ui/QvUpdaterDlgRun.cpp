// The main window over time: the device watch thread and its scans, the Start button around
// the engine's update run (the window answers its questions and shows its choices), closing,
// and the automatic start.
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <chrono>
#include <memory>

#include "config/QvConfigInfo.h"
#include "engine/QvRunObserver.h"
#include "engine/QvUpdateRun.h"
#include "engine/QvUpdater.h"
#include "foundation/QvGlobals.h"
#include "foundation/QvVersionInfo.h"
#include "resources/QvResource.h"
#include "ui/QvFwVersionDlg.h"
#include "ui/QvMessageSink.h"
#include "ui/QvUpdaterDlg.h"

// ---------------------------------------------------------------------------------------------
// Error reports from any thread

void CQvUpdaterDlg::Report(QvResult code) {
    if (!m_host) return;
    if (OnUiThread()) {
        m_host->ReportError(code, this);
        return;
    }
    // A worker waits for the box to be answered, unless the window is closing: then it goes
    // on at once and the report only reaches the log once the window thread gets to it.
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        bool abandoned = false;
    };
    auto state = std::make_shared<State>();
    QPointer<CQvUpdaterDlg> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, state, code] {
            if (!self) return;
            bool abandoned = false;
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                abandoned = state->abandoned;
            }
            if (!abandoned) self->m_host->ReportError(code, self.data());
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                state->done = true;
            }
            state->cv.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock<std::mutex> lock(state->mutex);
    while (!state->done) {
        if (Cancelled()) {
            state->abandoned = true;
            break;
        }
        state->cv.wait_for(lock, std::chrono::milliseconds(50));
    }
}

// ---------------------------------------------------------------------------------------------
// Device watching

void CQvUpdaterDlg::StartWatchThread() {
    if (m_watchThread.joinable()) m_watchThread.join();
    m_watchThreadAlive = true;
    m_watchThread = std::thread([this] { DeviceWatchThread(); });
}

void CQvUpdaterDlg::JoinWatchThread() {
    if (m_watchThread.joinable()) m_watchThread.join();
    m_watchThreadAlive = false;
}

void CQvUpdaterDlg::DeviceWatchThread() {
    for (;;) {
        m_scanRequestEvent.Wait();
        if (m_quitEvent.IsSet()) break;
        m_scanRunning = true;
        RefreshDevice();
        m_scanRunning = false;
        int pending = m_scanPending.load();
        while (pending > 0 && !m_scanPending.compare_exchange_weak(pending, pending - 1)) {
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_watchEndMutex);
        m_watchThreadAlive = false;
    }
    m_watchEndCv.notify_all();
}

void CQvUpdaterDlg::OnDeviceChange(qvplat::DeviceChange change) {
    // Only devices that come and go count; media changes of removable disks would make every
    // scan reset the player again.
    if (change != qvplat::DeviceChange::Arrival && change != qvplat::DeviceChange::Removal) return;
    if (!m_watchThreadAlive || m_closed) return;
    int expected = 0;
    if (!m_scanPending.compare_exchange_strong(expected, 1)) return;
    if (!m_minimal) EnableCtl(1017, false);
    EnableCtl(1012, false);
    EnableOptions(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // Changes within the next 3 seconds are taken by this one scan.
    QPointer<CQvUpdaterDlg> self(this);
    QTimer::singleShot(3000, this, [self] {
        QApplication::restoreOverrideCursor();
        if (!self) return;
        if (self->m_showingDetails) {
            self->m_scanDeferred = true;
        } else {
            self->m_scanRequestEvent.Set();
        }
    });
}

void CQvUpdaterDlg::StartScanActivity() {
    SetOverallSteps(1);
    BeginOperation(QvOp::Searching, 10);
    OnUi([this] { m_scanActivity.start(); });
}

void CQvUpdaterDlg::StopScanActivity() {
    OnUi([this] {
        m_scanActivity.stop();
        SetBarPos(m_taskProgress, 0);
    });
}

void CQvUpdaterDlg::RefreshDevice() {
    if (m_work) {
        RefreshDeviceElsewhere();
        return;
    }
    if (!m_updater) return;
    // 1-2.
    if (!m_minimal) EnableCtl(1017, false);
    StartScanActivity();
    // 4.
    const QvResult err = m_updater->FindAndPrepareDevice(0);
    m_lastScanError = err;
    // 6.
    StopScanActivity();
    // 7.
    if (Cancelled()) return;
    // 8. The engine's word that more than one player is connected stays in the status line.
    const std::int32_t op = m_currentOp.load();
    if (op != QvOp::Searching && op != QvOp::Initializing77 && op != QvOp::SeveralPlayers) {
        BeginOperation(QvOp::None, 0);
        SetBarPos(m_taskProgress, 0);
        if (!m_minimal) SetBarPos(m_overallProgress, 0);
    }
    // 9-10.
    if (err != QV_OK) Report(err);
    const QvResult v = RefreshVersions();
    // 11-12. Start is enabled only once nothing of the player is held open any more.
    bool enableStart = false;
    if (!m_updater->HasUsableDevice()) {
        SetCtlText(1015, "");
        EnableOptions(false);
        EnableCtl(1012, false);
        const std::int32_t now = m_currentOp.load();
        if (now == QvOp::Searching || now == QvOp::Initializing77) BeginOperation(QvOp::PleaseConnect, 0);
        ClearDeviceDetails();
    } else if (v == QV_OK) {
        for (int i = 4; i <= 17; ++i) SetDetail(i, {});
        m_largeNand = false;
        ShowDeviceDetails();
        ShowMediaDetails();
        ShowDataAreaDetails();
        enableStart = true;
    }
    if (m_updater->GetDeviceMode() != DeviceModeNone) m_updater->CloseDevices();
    if (enableStart && !Cancelled()) {
        EnableOptions(true);
        EnableCtl(1012, true);
        BeginOperation(QvOp::Ready, 0);
        Log("START button enabled.");
    }
    // Without a kit nothing can be sent: the status says so, and the kit button is the way on
    // (a program that carries its firmware bound in is ready without one).
    if (m_kitMissing && !enableStart) BeginOperation(QvOp::NoKit, 0);
    // 13.
    if (!m_minimal) EnableCtl(1017, true);
}

// ---------------------------------------------------------------------------------------------
// Show Details

void CQvUpdaterDlg::OnShowDetails() {
    if (m_minimal || !m_updater || m_showingDetails || IsBusy() || m_inStart) return;
    if (m_scanRunning || m_scanPending.load() != 0) return;
    m_showingDetails = true;
    QWidget* start = Control(1012);
    const bool startWasEnabled = start && start->isEnabled();
    EnableCtl(1017, false);
    EnableCtl(1012, false);
    EnableOptions(false);

    // The player's own versions need the device; without it here only the kit's are shown.
    QvResult r = QV_E_DEVICE_NOT_CONNECTED;
    if (!m_work) {
        r = m_updater->FindMscDevice(0);
        m_updater->CloseTransport();
        if (r != QV_OK && r != QV_E_MEDIA_STATE_NOT_INITIALIZED)
            Report(r == QV_E_DEVICE_NOT_CONNECTED ? QV_E_RECONNECT_TO_READ_VERSIONS : r);
    }
    CQvVersionInfoPtrArray* current = nullptr;
    CQvVersionInfoPtrArray* upgrade = nullptr;
    bool both = false;
    if ((r == QV_OK || r == QV_E_MEDIA_STATE_NOT_INITIALIZED) && !m_updater->IsLimitedMode()) {
        const QvResult a = m_updater->GetDeviceVersions(current);
        const QvResult b = m_updater->GetFileVersions(upgrade);
        both = a == QV_OK && b == QV_OK && current && upgrade;
    }
    if (!both) {
        delete upgrade;
        upgrade = nullptr;
        r = m_updater->GetComponentVersions(nullptr, &upgrade);
        if (r != QV_OK) Report(r);
    }
    m_updater->CloseDevices();
    {
        CQvFwVersionDlg dlg(current, upgrade, Config(), m_host ? &m_host->Resource() : nullptr, this);
        dlg.exec();
    }
    delete current;
    delete upgrade;
    EnableCtl(1017, true);
    if (startWasEnabled) {
        EnableCtl(1012, true);
        EnableOptions(true);
    }
    m_showingDetails = false;
    if (m_scanDeferred) {
        m_scanDeferred = false;
        m_scanRequestEvent.Set();
    }
}

// ---------------------------------------------------------------------------------------------
// The Start run

void CQvUpdaterDlg::OnStart() {
    if (m_inStart || IsBusy() || m_closed || !m_updater) return;
    m_inStart = true;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const QvDlgOptions opts = m_host ? m_host->Options() : QvDlgOptions{};
    Log("<User clicked START.>");

    // The question comes before anything is stopped, so that No leaves everything as it was.
    if (!m_minimal && m_formatCheck && m_formatCheck->isChecked()) {
        bool formatByDefault = false;
        if (CQvConfigInfo* config = Config()) config->GetFormatByDefault(formatByDefault);
        if (formatByDefault && !opts.m_default && Ask(3631) != kMsgResultYes) {
            QApplication::restoreOverrideCursor();
            m_inStart = false;
            return;
        }
    }

    // Stop the watch thread and wait until it has really ended (a scan may be switching the
    // player); the window stays serviced meanwhile, Start and Close stay disabled.
    EnableCtl(1012, false);
    EnableCtl(1, false);
    if (m_watchThreadAlive) {
        m_quitEvent.Set();
        m_scanRequestEvent.Set();
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(m_watchEndMutex);
                if (m_watchEndCv.wait_for(lock, std::chrono::milliseconds(50), [this] { return !m_watchThreadAlive; }))
                    break;
            }
            QCoreApplication::processEvents();
        }
        JoinWatchThread();
    }
    if (m_work) {
        RunElsewhere(opts);
        return;
    }

    DumpDetails(true);
    m_run->Begin();
    m_runActive = true;
    SetBar(m_taskProgress, 0, 12);
    m_updateActivity.start();

    const QvResult b = RunUpdate();

    m_updateActivity.stop();
    SetBarPos(m_taskProgress, 0);
    m_runActive = false;

    const bool playerLost = PlayerLeft(b);
    if (b != QV_OK) {
        g_exitCode = b;
        if (playerLost && m_host) {
            m_host->ReportPlayerLost(this);
        } else {
            Report(b);
        }
    }
    if (b == QV_E_NEEDS_RECOVERY_MODE) {
        Log("Waiting for user to put device in recovery-mode manually...");
        m_quitEvent.Reset();
        m_scanRequestEvent.Reset();
        m_scanPending = 0;
        BeginOperation(QvOp::PleaseConnect, 0);
        StartWatchThread();
    } else {
        RefreshDataAreaAfterUpdate();
    }

    // The chip reset, the end of the update state and the end status; a reset the player
    // refused fails a run that had succeeded.
    const QvResult end = m_run->Finish(b);
    if (end != b) {
        g_exitCode = end;
        Report(end);
    }
    // A player that left during the run is looked for again, as after a recovery-mode request;
    // so is the one player to update when the run touched none because there were more.
    if ((playerLost || m_updater->SeveralPlayersConnected()) && !opts.m_autoQuit) WatchForPlayerAgain();
    QApplication::restoreOverrideCursor();
    m_inStart = false;
    if (opts.m_autoQuit) OnClose();
}

QvResult CQvUpdaterDlg::RunUpdate() { return m_run->RunUpdate(); }

QvResult CQvUpdaterDlg::DecideUpdateOptions() { return m_run->DecideUpdateOptions(); }

std::uint16_t CQvUpdaterDlg::UpdateOptions() const {
    if (m_work) return m_workOptions.load();
    return m_run ? m_run->UpdateOptions() : 0;
}

// ---------------------------------------------------------------------------------------------
// The device work done elsewhere: the window draws what the other process reports, through the
// same progress, questions and observer calls the engine makes here.

CQvDeviceWork::Target CQvUpdaterDlg::WorkTarget() {
    CQvDeviceWork::Target t;
    t.progress = this;
    t.questions = this;
    t.observer = m_observer;
    t.log = m_updater ? m_updater->GetLogger() : nullptr;
    t.detail = [this](const std::string& key, const std::string& value) {
        if (key == "mode") {
            SetDetail(9, value);
            if (m_advanced) SetCtlText(1066, value);
        } else if (key == "chip") {
            SetDetail(4, value);
            if (m_observer) m_observer->OnFact("chip", value);
        } else if (key == "rom") {
            SetDetail(5, value);
        } else if (key == "protocol" && m_advanced) {
            SetCtlText(1165, value);
        }
    };
    t.idle = [this] {
        if (OnUiThread()) QCoreApplication::processEvents();
    };
    return t;
}

void CQvUpdaterDlg::RefreshDeviceElsewhere() {
    if (!m_minimal) EnableCtl(1017, false);
    StartScanActivity();
    CQvDeviceWork::Target target = WorkTarget();
    const CQvDeviceWork::ScanOutcome scan = m_work->Scan(target);
    m_lastScanError = scan.result;
    StopScanActivity();
    if (Cancelled()) return;
    const std::int32_t op = m_currentOp.load();
    if (op != QvOp::Searching && op != QvOp::Initializing77 && op != QvOp::SeveralPlayers) {
        BeginOperation(QvOp::None, 0);
        SetBarPos(m_taskProgress, 0);
        if (!m_minimal) SetBarPos(m_overallProgress, 0);
    }
    if (scan.result != QV_OK) Report(scan.result);
    SetCtlText(1015, scan.current);
    SetCtlText(1016, scan.upgrade);
    const bool enableStart = scan.usable && !scan.upgrade.empty();
    if (!scan.usable) {
        SetCtlText(1015, "");
        EnableOptions(false);
        EnableCtl(1012, false);
        const std::int32_t now = m_currentOp.load();
        if (now == QvOp::Searching || now == QvOp::Initializing77) BeginOperation(QvOp::PleaseConnect, 0);
        ClearDeviceDetails();
    }
    if (enableStart && !Cancelled()) {
        EnableOptions(true);
        EnableCtl(1012, true);
        BeginOperation(QvOp::Ready, 0);
        Log("START button enabled.");
    }
    if (m_kitMissing && !enableStart) BeginOperation(QvOp::NoKit, 0);
    if (!m_minimal) EnableCtl(1017, true);
}

void CQvUpdaterDlg::RunElsewhere(const QvDlgOptions& opts) {
    DumpDetails(true);
    m_runActive = true;
    SetBar(m_taskProgress, 0, 12);
    m_updateActivity.start();
    CQvDeviceWork::Target target = WorkTarget();
    std::uint16_t options = 0;
    // The other process reports a failure itself (as a "report") and ends with the end status.
    const QvResult b = m_work->Run(Choices(), target, options);
    m_workOptions = options;
    m_updateActivity.stop();
    SetBarPos(m_taskProgress, 0);
    m_runActive = false;
    if (b != QV_OK) g_exitCode = b;
    if (IsBusy()) EndUpdate();  // a helper that ended in the middle of the run
    if (b != QV_OK && !opts.m_autoQuit) WatchForPlayerAgain();
    QApplication::restoreOverrideCursor();
    m_inStart = false;
    if (opts.m_autoQuit) OnClose();
}

// ---------------------------------------------------------------------------------------------
// The run's questions

QvRunChoices CQvUpdaterDlg::Choices() {
    const QvDlgOptions opts = m_host ? m_host->Options() : QvDlgOptions{};
    QvRunChoices c;
    c.formatBox = !m_minimal;
    c.format = !m_minimal && m_formatCheck && m_formatCheck->isChecked();
    c.fullErase = m_fullEraseCheck && m_fullEraseCheck->isChecked();
    c.eraseMedia = opts.m_eraseMedia;
    c.defaultAnswers = opts.m_default;
    c.recoverSecondDataDrive = opts.m_recover2dd;
    c.autoQuit = opts.m_autoQuit;
    return c;
}

bool CQvUpdaterDlg::Confirm(QvRunQuestion question) {
    return Ask(static_cast<std::uint32_t>(question)) == kMsgResultYes;
}

void CQvUpdaterDlg::Inform(QvRunNotice notice) { Inform(static_cast<std::uint32_t>(notice)); }

void CQvUpdaterDlg::ShowFormatChosen(bool withFullErase) {
    if (m_minimal) return;
    if (m_formatCheck) m_formatCheck->setChecked(true);
    if (m_fileSystemCombo) m_fileSystemCombo->setEnabled(true);
    if (withFullErase && m_fullEraseCheck) m_fullEraseCheck->setChecked(true);
}

void CQvUpdaterDlg::ClearProgress() {
    SetBarPos(m_taskProgress, 0);
    if (!m_minimal) SetBarPos(m_overallProgress, 0);
}

void CQvUpdaterDlg::ShowVersions() { RefreshVersions(); }

void CQvUpdaterDlg::WhileWaiting() { QCoreApplication::processEvents(); }

// The run's first pause comes right after Start: the window is painted first.
void CQvUpdaterDlg::BeforePause() { PaintNow(); }

// ---------------------------------------------------------------------------------------------
// Closing and the automatic start

void CQvUpdaterDlg::OnClose() {
    if (m_closed) return;
    Log("<User clicked CLOSE.>");
    if (m_watchThreadAlive) {
        if (m_work) m_work->Stop();
        m_cancelEvent.Set();
        m_quitEvent.Set();
        m_scanRequestEvent.Set();
        std::unique_lock<std::mutex> lock(m_watchEndMutex);
        m_watchEndCv.wait_for(lock, std::chrono::seconds(10), [this] { return !m_watchThreadAlive; });
    }
    m_closed = true;
    if (m_deviceChangeId) {
        g_globals.Shell().UnregisterDeviceChange(m_deviceChangeId);
        m_deviceChangeId = 0;
    }
    if (m_isModal) {
        done(QDialog::Accepted);
    } else {
        hide();
        QCoreApplication::exit(g_exitCode.load());
    }
}

void CQvUpdaterDlg::OnCancel() {
    if (IsBusy() || m_inStart || m_closed) return;
    // The watch thread is stopped as Close stops it, so it never outlives the window.
    if (m_watchThreadAlive) {
        m_cancelEvent.Set();
        m_quitEvent.Set();
        m_scanRequestEvent.Set();
        std::unique_lock<std::mutex> lock(m_watchEndMutex);
        m_watchEndCv.wait_for(lock, std::chrono::seconds(10), [this] { return !m_watchThreadAlive; });
    }
    m_closed = true;
    if (m_deviceChangeId) {
        g_globals.Shell().UnregisterDeviceChange(m_deviceChangeId);
        m_deviceChangeId = 0;
    }
    if (m_isModal) {
        QDialog::reject();
    } else {
        hide();
        QCoreApplication::exit(g_exitCode.load());
    }
}

void CQvUpdaterDlg::reject() { OnCancel(); }

void CQvUpdaterDlg::closeEvent(QCloseEvent* event) {
    if (m_closed) {
        event->accept();
        return;
    }
    event->ignore();
    OnCancel();
}

bool CQvUpdaterDlg::AutoStart() {
    QWidget* start = Control(1012);
    auto startEnabled = [start] { return start && start->isEnabled(); };
    qvplat::IClock& clock = g_globals.Clock();
    int polls = 0;
    // Polls while a scan is pending or running do not count: the first scan may be switching
    // the player for minutes.
    auto kitUnreadable = [this] {
        const QvResult r = m_lastScanError.load();
        return !m_scanRunning && m_scanPending.load() == 0 &&
               (r == QV_E_OPEN_FIRMWARE_FILE || r == QV_E_READ_FIRMWARE_FILE);
    };
    while (!startEnabled() && polls < 600 && !m_closed) {
        // A hidden window cannot be given another kit: the scan's report ends the run.
        if (!isVisible() && kitUnreadable()) break;
        clock.SleepMs(100);
        QCoreApplication::processEvents();
        if (!m_scanRunning && m_scanPending.load() == 0) ++polls;
    }
    if (m_closed) return false;
    if (!startEnabled()) {
        // Nobody would ever see a hidden window waiting: the run ends with an error instead,
        // the one the last scan ended with (already reported), else "reconnect the player".
        if (!isVisible()) {
            const QvResult scanError = m_lastScanError.load();
            if (scanError != QV_OK) {
                g_exitCode = scanError;
            } else {
                g_exitCode = QV_E_RECONNECT_TO_UPDATE;
                if (m_host) m_host->ReportError(QV_E_RECONNECT_TO_UPDATE, this);
            }
            OnClose();
        }
        return false;
    }
    OnStart();
    return true;
}
