#include "app/QvUpdaterApp.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QPointer>
#include <cstdio>
#include <cstdlib>

#include "app/QvCmdLineProcessor.h"
#include "app/QvErrorReport.h"
#include "app/QvLogger.h"
#include "app/QvStationMain.h"
#include "config/QvConfigInfo.h"
#include "engine/QvUpdater.h"
#include "foundation/QvFormat.h"
#include "foundation/QvGlobals.h"
#include "resources/QvBoundResources.h"
#include "resources/QvResource.h"
#include "ui/QvAutoPlayReject.h"
#include "ui/QvMessageBox.h"
#include "ui/QvUpdaterDlg.h"

namespace {

constexpr std::uint32_t kResDialogLayout = 156;

bool IsCheckedKind(int kind) { return kind == 2 || kind == 3 || kind == 4 || kind == 7 || kind == 8; }

// On Qt's offscreen platform nobody can see, let alone answer, a box: messages go to the log
// and standard error, and a question takes its default answer (Yes), as default answers do.
class CQvUnseenMessages : public CQvMessageSink {
public:
    CQvUnseenMessages(CQvMessageSink& boxes, CQvLogger*& logger) : m_boxes(boxes), m_logger(logger) {}
    static bool Unseen() { return QGuiApplication::platformName() == QLatin1String("offscreen"); }
    int ShowMessage(std::uint8_t kind, const std::string& message, QWidget* parent) override {
        if (!Unseen()) return m_boxes.ShowMessage(kind, message, parent);
        return Unanswered(kind, message);
    }
    int ShowMessageWithDetails(std::uint8_t kind, const std::string& message, const std::string& details,
                               QWidget* parent) override {
        if (!Unseen()) return m_boxes.ShowMessageWithDetails(kind, message, details, parent);
        return Unanswered(kind, details.empty() ? message : message + "\n" + details);
    }

private:
    int Unanswered(std::uint8_t kind, const std::string& message) {
        std::fprintf(stderr, "%s\n", message.c_str());
        if (kind != MsgOption) return kMsgResultOk;
        if (m_logger) m_logger->Log("No screen to ask on; answered Yes: " + message);
        return kMsgResultYes;
    }
    CQvMessageSink& m_boxes;
    CQvLogger*& m_logger;
};

// The command line parsed before anything else exists, for the few flags start-up needs
// early (silent operation).
std::unique_ptr<CQvCmdLineProcessor> g_earlyCmdLine;

}  // namespace

bool CQvUpdaterApp::WantsOffscreen(const std::string& commandLine) {
    CQvCmdLineProcessor early(commandLine, nullptr);
    if (early.m_silent) return true;
    return qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

int CQvUpdaterApp::ExitStatus(int exitCode) {
    if (exitCode < 0) return -exitCode;
    return exitCode;
}

CQvUpdaterApp::CQvUpdaterApp(std::string commandLine) : m_commandLine(std::move(commandLine)) {
    g_earlyCmdLine = std::make_unique<CQvCmdLineProcessor>(m_commandLine, nullptr);
    m_earlySilent = g_earlyCmdLine->m_silent;
    m_autoplay = std::make_unique<CAutoPlayReject>();
}

CQvUpdaterApp::~CQvUpdaterApp() {
    if (m_dialog) {
        m_dialog->JoinWatchThread();
        delete m_dialog;
        m_dialog = nullptr;
    }
    if (m_instanceLocked) g_globals.Shell().ReleaseInstanceLock();
    if (m_report) {
        m_report->SetLogger(nullptr);
        m_report->SetCmdLine(nullptr);
    }
    QvSetWorkerStopHandler(nullptr);
    delete m_updater;
    m_updater = nullptr;
    delete m_logger;
    m_logger = nullptr;
    delete m_cmdLine;
    m_cmdLine = nullptr;
    m_report.reset();
    m_unseen.reset();
    delete m_resource;
    m_resource = nullptr;
    delete m_config;
    m_config = nullptr;
    m_autoplay.reset();
    g_earlyCmdLine.reset();
}

CQvMessageSink& CQvUpdaterApp::Messages() { return *m_unseen; }

void CQvUpdaterApp::ReportError(QvResult code, QWidget* parent) {
    if (m_report) m_report->ReportError(code, parent, false);
}

void CQvUpdaterApp::Log(const std::string& text) {
    if (m_logger) m_logger->Log(text);
}

void CQvUpdaterApp::StartFailure(QvResult code) {
    g_exitCode = code;
    // Before the log exists a silent failure would leave no trace at all: one line on
    // standard error says what stopped the program.
    const bool silent = m_cmdLine ? m_cmdLine->m_silent : m_earlySilent;
    if (silent && (!m_logger || !m_logger->IsOpen()) && m_report) {
        std::string message;
        std::string details;
        m_report->GetErrorText(code, message, details, true);
        std::fprintf(stderr, "%s\n", message.c_str());
    }
    ReportError(code, nullptr);
}

std::string CQvUpdaterApp::InstanceLockName() const {
    std::string exe;
    std::string vendor;
    std::string product;
    if (m_config) {
        m_config->GetAppFileName(exe);
        m_config->GetScsiVendor(vendor);
        m_config->GetScsiProduct(product);
    }
    // A run bound to one USB port locks that port only, so runs on other ports go side by side.
    const std::string port = g_globals.Backend().BoundPort();
    return port.empty() ? exe + vendor + product : exe + vendor + product + "@" + port;
}

int CQvUpdaterApp::Run() {
    if (InitInstance()) RunDialog();
    if (m_dialog) {
        // No thread of the window may outlive the objects it uses.
        m_dialog->JoinWatchThread();
        delete m_dialog;
        m_dialog = nullptr;
        QCoreApplication::processEvents();
    }
    return ExitStatus(g_exitCode.load());
}

bool CQvUpdaterApp::InitInstance() {
    // 1.
    const int kind = g_globals.GetOsKind();

    // 2.
    m_config = new CQvConfigInfo();
    m_updater = new CQvUpdater(m_config, "CQvUpdater");
    // A worker of the production-line station asked to stop: the run in progress stops where
    // the engine next looks at its stop event, as when the user cancels.
    QvSetWorkerStopHandler([updater = m_updater] {
        if (qvplat::QvEvent* stop = updater->GetStopEvent()) stop->Set();
    });
    m_userLanguage = CQvResource::GetUserDefaultLangId();
    m_resource = new CQvResource(m_config, m_userLanguage);
    m_resource->SetErrorRecord(m_updater->GetError());
    CQvResource* resource = m_resource;
    m_boxes = std::make_unique<CQvMessageBoxes>([resource](std::uint32_t id, std::string& text) {
        return resource->GetString(id, text) == QV_OK;
    });
    m_report = std::make_unique<CQvErrorReport>(*m_resource, *m_updater->GetError());
    m_report->SetCmdLine(g_earlyCmdLine.get());
    m_unseen = std::make_unique<CQvUnseenMessages>(*m_boxes, m_logger);
    m_report->SetMessageSink(m_unseen.get());
    // A product text that cannot be loaded: the box when not silent, the log otherwise.
    m_resource->SetLoadFailureHandler([this](const std::string& text, const std::string&) {
        const bool silent = m_cmdLine ? m_cmdLine->m_silent : m_earlySilent;
        if (silent) {
            if (m_logger) m_logger->Log(text);
        } else if (m_unseen) {
            m_unseen->ShowMessage(MsgError, text, nullptr);
        }
    });

    // 3. Before the command line and the log exist: standard error and the box.
    if (kind == 9) {
        StartFailure(QV_E_OS_NOT_SUPPORTED);
        return false;
    }

    // 4.
    m_config->SetResource(m_resource);
    m_updater->SetResource(m_resource);

    // 5.
    if (IsCheckedKind(kind) && !g_globals.Shell().HasUpdatePrivilege()) {
        StartFailure(QV_E_NOT_ADMIN);
        return false;
    }

    // 6.
    m_cmdLine = new CQvCmdLineProcessor(m_commandLine, m_config);
    m_report->SetCmdLine(m_cmdLine);
    if (m_cmdLine->GetLastError() != QV_OK) {
        StartFailure(m_cmdLine->GetLastError());
        return false;
    }
    m_options.m_default = m_cmdLine->m_default;
    m_options.m_autoStart = m_cmdLine->m_autoStart;
    m_options.m_autoQuit = m_cmdLine->m_autoQuit;
    m_options.m_format = m_cmdLine->m_format;
    m_options.m_eraseMedia = m_cmdLine->m_eraseMedia;
    m_options.m_log = m_cmdLine->m_log;
    m_options.m_recover2dd = m_cmdLine->m_recover2dd;
    m_options.m_silent = m_cmdLine->m_silent;
    m_options.m_languageOverride = m_cmdLine->m_languageOverride;

    // 7.
    m_updater->SetCmdLine(m_cmdLine);
    m_logger = new CQvLogger(m_cmdLine->m_logFileName, m_cmdLine->m_log, m_updater->GetError());
    m_updater->SetLogger(m_logger);
    m_report->SetLogger(m_logger);

    // 8.
    std::string caption;
    m_config->GetCaptionText(caption);
    std::string version;
    m_resource->GetAppVersion(version);
    Log(QvFormat("%s, Version: %s", caption.c_str(), version.c_str()));
    std::string dump;
    if (m_config->DumpDriveTable(dump) == QV_OK) Log(dump);

    // 9. The usage text goes to standard output, where a terminal user reads it, and into its
    // box when there is a screen to show it on (an offscreen box could never be answered).
    if (m_cmdLine->m_help) {
        std::string usage;
        m_cmdLine->GetUsageText(*m_resource, usage);
        std::fprintf(stdout, "%s\n", usage.c_str());
        std::fflush(stdout);
        if (!CQvUnseenMessages::Unseen()) m_boxes->ShowMessage(MsgInformation, usage, nullptr);
        return false;
    }

    // 10.
    if (m_cmdLine->m_english && QvPrimaryLang(m_userLanguage) != 9) m_resource->SetLogLanguage(kQvLangEnglishUs);

    // 11. One instance at a time; a second one brings the first forward and ends quietly.
    qvplat::IShell& shell = g_globals.Shell();
    const std::string lockName = InstanceLockName();
    const int lock = shell.AcquireInstanceLock(lockName);
    if (lock == EEXIST) {
        if (shell.RaiseOtherInstance(lockName) == 0) return false;
        StartFailure(QV_E_RAISE_OTHER_INSTANCE);
        return false;
    }
    if (lock != 0) {
        StartFailure(QV_E_CREATE_MUTEX);
        return false;
    }
    m_instanceLocked = true;

    // 14.
    if (IsCheckedKind(kind)) m_autoplay->RegisterAutoplayRejection(nullptr);

    // 15.
    m_dialogKind = m_config->GetDefaultDialogLayout();
    std::uint32_t layout = 0;
    if (QvReadSettingsValue(kResDialogLayout, layout) && layout != 0) m_dialogKind = static_cast<int>(layout);
    if (m_cmdLine->m_minimal) m_dialogKind = CQvUpdaterDlg::LayoutMinimal;
    if (m_cmdLine->m_standard) m_dialogKind = CQvUpdaterDlg::LayoutStandard;
    if (m_cmdLine->m_advanced) m_dialogKind = CQvUpdaterDlg::LayoutAdvanced;

    // 16.
    m_dialog = new CQvUpdaterDlg(m_dialogKind, m_updater, this);
    QCoreApplication::processEvents();
    m_updater->SetProgress(m_dialog);
    QPointer<CQvUpdaterDlg> dialog(m_dialog);
    shell.SetRaiseHandler([dialog] {
        QMetaObject::invokeMethod(
            qApp,
            [dialog] {
                if (!dialog || dialog->isHidden()) return;
                dialog->setWindowState(dialog->windowState() & ~Qt::WindowMinimized);
                dialog->raise();
                dialog->activateWindow();
            },
            Qt::QueuedConnection);
    });
    return true;
}

void CQvUpdaterApp::RunDialog() {
    // 17.
    if (m_cmdLine->m_autoStart) {
        m_dialog->SetModal(false);
        m_dialog->OnInitDialog();
        if (!m_cmdLine->m_silent) m_dialog->show();
        m_dialog->AutoStart();
        if (!m_dialog->IsClosed()) QApplication::exec();
    } else {
        m_dialog->SetModal(true);
        m_dialog->OnInitDialog();
        m_dialog->exec();
    }
    g_globals.Shell().SetRaiseHandler({});
}
