#include "app/QvUpdaterApp.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QPointer>
#include <QSettings>
#include <QTimer>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "app/QvCmdLineProcessor.h"
#include "app/QvErrorReport.h"
#include "app/QvHelperClient.h"
#include "app/QvKit.h"
#include "app/QvLogger.h"
#include "app/QvOptionTable.h"
#include "app/QvPrivilege.h"
#include "app/QvQtEnvironment.h"
#include "app/QvStationMain.h"
#include "app/QvStopSignals.h"
#include "app/QvTerminalProgress.h"
#include "config/QvConfigInfo.h"
#include "config/QvProduct.h"
#include "engine/QvPlayerStore.h"
#include "engine/QvRunRecord.h"
#include "engine/QvUpdater.h"
#include "foundation/QvFormat.h"
#include "foundation/QvGlobals.h"
#include "foundation/QvProgress.h"
#include "platform/QvHostFile.h"
#include "resources/QvBoundResources.h"
#include "resources/QvResource.h"
#include "ui/QvAutoPlayReject.h"
#include "ui/QvMessageBox.h"
#include "ui/QvQtTranslations.h"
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

// Where an older version kept the player's settings during a run, and the folder it saved the
// protected files to (both in the current folder; copies left there are still honoured). The
// program keeps them in its state folder now, under the player's identity.
constexpr const char* kSettingsCopyFile = "settings.bin";
constexpr const char* kProtectedFilesFolder = "HDS";

// The files the log may never be: what the program reads (the firmware files of the drive
// table, in the current folder) and what it keeps (the settings copy, the protected files).
std::vector<CQvLogger::Kept> KeptFiles(const CQvConfigInfo& config) {
    std::vector<CQvLogger::Kept> kept;
    std::uint8_t count = 0;
    config.GetDriveCount(count);
    for (std::uint8_t i = 0; i < count; ++i) {
        std::string name;
        if (config.GetDriveFilePath(i, name) != QV_OK || name.empty()) continue;
        bool seen = false;
        for (const CQvLogger::Kept& k : kept) seen = seen || k.path == name;
        if (!seen) kept.push_back({name, "the firmware file " + name, false});
    }
    kept.push_back({kSettingsCopyFile, std::string("the settings copy ") + kSettingsCopyFile, false});
    kept.push_back({kProtectedFilesFolder, std::string("the protected-files folder ") + kProtectedFilesFolder, true});
    const CQvPlayerStore store;
    if (store.Usable())
        kept.push_back({store.Root() + "/players", "the players' copies in " + store.Root() + "/players", true});
    return kept;
}

constexpr std::uint32_t kIdNeedsAdministrator = 3629;
constexpr std::uint32_t kIdRestartWithPrivilege = 3650;
constexpr std::uint32_t kIdPrivilegeInTerminal = 3651;
constexpr std::uint32_t kIdTerminalOptionsUsage = 3652;
constexpr std::uint32_t kIdNoPkexec = 3674;

// Hands every call to each of the observers of a run.
class CQvRunObservers : public CQvRunObserver {
public:
    void Add(CQvRunObserver* o) {
        if (o) m_list.push_back(o);
    }
    bool Empty() const { return m_list.empty(); }
    void OnRunBegin() override {
        for (auto* o : m_list) o->OnRunBegin();
    }
    void OnRunEnd(std::uint16_t options) override {
        for (auto* o : m_list) o->OnRunEnd(options);
    }
    void OnOverallSteps(std::int32_t steps) override {
        for (auto* o : m_list) o->OnOverallSteps(steps);
    }
    void OnOperation(std::int32_t op, const std::string& text) override {
        for (auto* o : m_list) o->OnOperation(op, text);
    }
    void OnVersions(const std::string& current, const std::string& upgrade) override {
        for (auto* o : m_list) o->OnVersions(current, upgrade);
    }
    void OnOverallProgress(std::int32_t done, std::int32_t steps) override {
        for (auto* o : m_list) o->OnOverallProgress(done, steps);
    }
    void OnMode(const std::string& mode) override {
        for (auto* o : m_list) o->OnMode(mode);
    }
    void OnFact(const std::string& key, const std::string& value) override {
        for (auto* o : m_list) o->OnFact(key, value);
    }

private:
    std::vector<CQvRunObserver*> m_list;
};

// The application a stop signal goes to; cleared before the objects it uses go.
std::mutex g_signalMutex;
CQvUpdaterApp* g_signalTarget = nullptr;

void ForgetSignalTarget() {
    std::lock_guard<std::mutex> lock(g_signalMutex);
    g_signalTarget = nullptr;
}

std::int64_t WallClockMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string OneLine(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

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
    m_startedMs = WallClockMs();
    auto observers = std::make_unique<CQvRunObservers>();
    if (g_earlyCmdLine->m_progress) {
        int width = 0;
        const bool terminal = CQvTerminalProgress::IsTerminal(STDERR_FILENO, width);
        m_progress = std::make_unique<CQvTerminalProgress>(STDERR_FILENO, terminal, width);
        observers->Add(m_progress.get());
    }
    if (g_earlyCmdLine->m_json) {
        m_recorder = std::make_unique<CQvRunRecorder>();
        observers->Add(m_recorder.get());
    }
    // A worker of the production-line station tells the station what it does.
    observers->Add(QvStationWorkerObserver());
    if (!observers->Empty()) m_observers = std::move(observers);
}

CQvUpdaterApp::~CQvUpdaterApp() {
    ForgetSignalTarget();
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
    QvSetQtMessageLog(nullptr);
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
    if (m_recordFd >= 0) ::close(m_recordFd);
}

CQvMessageSink& CQvUpdaterApp::Messages() { return *m_unseen; }

void CQvUpdaterApp::ReportError(QvResult code, QWidget* parent) {
    if (code == g_exitCode.load()) m_playerLost = false;
    if (m_report) m_report->ReportError(code, parent, false);
}

void CQvUpdaterApp::ReportPlayerLost(QWidget* parent) {
    m_playerLost = true;
    // A station tells the line the player went away, in its own words.
    if (m_observers) m_observers->OnFact("player", "lost");
    if (m_report) m_report->ReportPlayerLost(parent);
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
    std::string serial;
    if (m_dialog) serial = m_dialog->Detail(8);
    // The identity the update run read, wherever the window showed none.
    if (serial.empty() && m_updater && m_updater->HasPlayerIdentity()) serial = m_updater->PlayerIdentity().SerialNumber();
    // A signal from now on finds no run to stop (the window and its stop event go).
    ForgetSignalTarget();
    if (m_updater) m_updater->SetStopEvent(nullptr);
    if (m_dialog) {
        // No thread of the window may outlive the objects it uses.
        m_dialog->JoinWatchThread();
        delete m_dialog;
        m_dialog = nullptr;
        QCoreApplication::processEvents();
    }
    // The program restarted with privilege has done the run and its terminal output.
    // A run stopped by a signal ends with a status of its own, as a shell reports one.
    const int signal = QvStopSignal();
    const int status = signal ? 128 + signal : ExitStatus(g_exitCode.load());
    if (signal)
        Log(QvFormat("Stopped by %s; exit status %d.", QvStopSignalName(signal), status));
    m_serialNumber = serial;
    FinishTerminalOutput(status);
    return status;
}

std::string CQvUpdaterApp::ResultText(QvResult code, bool english) {
    if (!m_report || !m_resource || !m_updater) return {};
    if (code == 0) return english ? "success" : std::string();
    // The record is read by programs: its texts are English whatever the user's language is.
    std::unique_ptr<CQvResource> englishTexts;
    std::unique_ptr<CQvErrorReport> englishReport;
    CQvErrorReport* report = m_report.get();
    if (english) {
        englishTexts = std::make_unique<CQvResource>(m_config, kQvLangEnglishUs);
        englishTexts->SetErrorRecord(m_updater->GetError());
        englishReport = std::make_unique<CQvErrorReport>(*englishTexts, *m_updater->GetError());
        report = englishReport.get();
    }
    std::string message;
    std::string details;
    if (m_playerLost && code == g_exitCode.load()) {
        report->GetPlayerLostText(message, true);
    } else {
        report->GetErrorText(code, message, details, true);
    }
    if (!details.empty()) message += " " + details;
    return OneLine(message);
}

bool CQvUpdaterApp::OpenResultRecord() {
    if (!m_cmdLine || !m_cmdLine->m_json || m_cmdLine->m_jsonFile == "-") return true;
    const std::string& path = m_cmdLine->m_jsonFile;
    // Opened (or created) now, never through a link, readable by others; emptied and written
    // when the run is over. Like the log, the record is only ever a regular file that the
    // program neither reads nor keeps: never a disk, a pipe, a firmware file or a kept copy.
    const std::vector<CQvLogger::Kept> kept = m_config ? KeptFiles(*m_config) : std::vector<CQvLogger::Kept>{};
    std::string reason = CQvLogger::CheckPath(path, kept);
    int e = EINVAL;
    if (reason.empty()) {
        e = qvhost::OpenForWriting(path, qvhost::Access::Readable, m_recordFd);
        if (e == 0) {
            reason = CQvLogger::CheckOpenFile(m_recordFd, kept);
            if (reason.empty()) return true;
            ::close(m_recordFd);
            e = EINVAL;
        }
    }
    if (!reason.empty()) std::fprintf(stderr, "%s: cannot write the result record %s: %s\n", qvproduct::kExeName, path.c_str(), reason.c_str());
    m_recordFd = -1;
    m_recordFailed = true;
    if (CQvError* record = m_updater ? m_updater->GetError() : nullptr) {
        record->SetStatus(QV_E_OPEN_FIRMWARE_FILE, e);
        record->SetComponentIndex(0xFF);
        record->SetText(path);
    }
    return false;
}

void CQvUpdaterApp::FinishTerminalOutput(int status) {
    const QvResult code = g_exitCode.load();
    const int signal = QvStopSignal();
    const std::string stopped =
        signal ? QvFormat("Stopped by %s before the run was complete.", QvStopSignalName(signal)) : std::string();
    if (m_progress && (m_progress->RanUpdate() || status != 0)) {
        std::string text;
        if (signal) {
            text = stopped;
        } else if (status == 0) {
            if (m_resource) m_resource->GetOperationText(QvOp::Complete, text, false);
        } else {
            text = ResultText(code, false);
        }
        m_progress->Finish(status, text);
    }
    if (!m_recorder || m_recordFailed) return;
    const CQvRunRecorder::Result run = m_recorder->Get();
    CQvRunRecord record;
    record.m_port = g_globals.Backend().BoundPort();
    // A worker of the production-line station is told the family the device list gave.
    if (const char* family = std::getenv("QVUPDATER_STATION_FAMILY")) record.m_family = family;
    if (const char* slot = std::getenv("QVUPDATER_STATION_SLOT")) record.m_slot = slot;
    record.m_serialNumber = m_serialNumber;
    record.m_versionBefore = run.versionBefore;
    // A run that failed after it began changing the player left it with firmware nobody read
    // back: the version it showed then is the one it had before.
    record.m_versionAfter = status != 0 && run.changed ? std::string() : run.versionAfter;
    record.m_upgradeVersion = run.upgradeVersion;
    record.m_arguments = m_arguments;
    record.m_updateOptions = run.updateOptions;
    record.m_status = status;
    record.m_code = code;
    record.m_meaning = signal ? stopped : ResultText(status == 0 ? 0 : code, true);
    record.m_startedMs = m_startedMs;
    record.m_endedMs = WallClockMs();
    if (m_cmdLine && m_cmdLine->m_log && m_logger && m_logger->IsOpen()) {
        std::error_code ec;
        const std::filesystem::path abs = std::filesystem::absolute(m_logger->GetFileName(), ec);
        record.m_logPath = ec ? m_logger->GetFileName() : abs.lexically_normal().string();
    }
    const std::string line = record.ToJson() + "\n";
    // A start that ended before the file was opened still leaves its record there.
    const std::string file = g_earlyCmdLine ? g_earlyCmdLine->m_jsonFile : std::string("-");
    if (m_recordFd < 0 && file != "-") {
        const CQvCallerFileAccess asCaller;
        const int e = qvhost::OpenForWriting(file, qvhost::Access::Readable, m_recordFd);
        if (e != 0) {
            m_recordFd = -1;
            std::fprintf(stderr, "%s: the result record could not be written to %s: %s\n", qvproduct::kExeName,
                         file.c_str(), std::strerror(e));
            return;
        }
    }
    const int fd = m_recordFd >= 0 ? m_recordFd : STDOUT_FILENO;
    std::fflush(stdout);
    if (m_recordFd >= 0 && ::ftruncate(m_recordFd, 0) != 0) {
        std::fprintf(stderr, "%s: the result record could not be written: %s\n", qvproduct::kExeName,
                     std::strerror(errno));
        return;
    }
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::fprintf(stderr, "%s: the result record could not be written: %s\n", qvproduct::kExeName,
                         std::strerror(errno));
            break;
        }
        done += static_cast<std::size_t>(n);
    }
}

bool CQvUpdaterApp::WantsDeviceHelper() {
    // Nobody could answer pkexec's prompt on the offscreen platform or in a silent run.
    if (m_earlySilent || CQvUnseenMessages::Unseen() || !m_resource) return false;
    if (CQvPrivilegedRestart::PkexecInstalled()) {
        Log("<Not enough privilege: the device work goes to the device helper, started through pkexec.>");
        return true;
    }
    // Nothing could ask for the password: the box says what to install or how to grant access.
    std::string need;
    std::string missing;
    std::string hint;
    m_resource->GetString(kIdNeedsAdministrator, need);
    m_resource->GetString(kIdNoPkexec, missing);
    const std::string exe = CQvPrivilegedRestart::OwnPath();
    if (m_resource->GetString(kIdPrivilegeInTerminal, hint) == QV_OK)
        hint = QvFormatRuntime(hint.c_str(), exe.c_str(), exe.c_str());
    Log("<Not enough privilege, and no pkexec to start the device helper with.>");
    m_boxes->ShowMessage(MsgError, need + "\n\n" + missing + "\n" + hint, nullptr);
    return false;
}

bool CQvUpdaterApp::SendKitToHelper(std::string& problem) {
    if (!m_helper || !m_kitFound) return true;
    std::vector<std::string> names;
    std::uint8_t count = 0;
    m_config->GetDriveCount(count);
    for (std::uint8_t i = 0; i < count; ++i) {
        std::string name;
        if (m_config->GetDriveFileName(i, name) == QV_OK && !name.empty() &&
            std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    }
    // Read here, as the user: the helper never opens a path it is given.
    return m_helper->SendKit(m_config->GetKitFolder(), names, problem, [] { QCoreApplication::processEvents(); });
}

bool CQvUpdaterApp::StartDeviceHelper() {
    m_helper = std::make_unique<CQvHelperClient>();
    std::string problem;
    bool ok = m_helper->Start(CQvHelperClient::PkexecCommand(CQvPrivilegedRestart::OwnPath()), problem);
    if (ok) ok = SendKitToHelper(problem);
    if (ok) {
        Log("Device helper started.");
        return true;
    }
    m_helper.reset();
    Log("The device helper could not be used: " + problem + ".");
    std::string need;
    m_resource->GetString(kIdNeedsAdministrator, need);
    m_boxes->ShowMessage(MsgError, need + "\n\n" + problem + ".", nullptr);
    return false;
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
    // Qt's own texts (context menus, standard buttons) in the user's language as well.
    QvInstallQtTranslations(m_userLanguage);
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

    // 5. The usage text touches no device: a user without privilege may read it too.
    if (IsCheckedKind(kind) && !g_earlyCmdLine->m_help && !g_globals.Shell().HasUpdatePrivilege()) {
        m_helperWanted = WantsDeviceHelper();
    }
    if (IsCheckedKind(kind) && !g_earlyCmdLine->m_help && !g_globals.Shell().HasUpdatePrivilege() &&
        !m_helperWanted) {
        StartFailure(QV_E_NOT_ADMIN);
        if (m_earlySilent || CQvUnseenMessages::Unseen()) {
            // In a terminal: how to get the privilege.
            std::string hint;
            const std::string exe = CQvPrivilegedRestart::OwnPath();
            if (m_resource->GetString(kIdPrivilegeInTerminal, hint) == QV_OK)
                std::fprintf(stderr, "%s\n", QvFormatRuntime(hint.c_str(), exe.c_str(), exe.c_str()).c_str());
        }
        return false;
    }

    // 6.
    m_cmdLine = new CQvCmdLineProcessor(m_commandLine, m_config);
    m_report->SetCmdLine(m_cmdLine);
    if (m_cmdLine->GetLastError() != QV_OK) {
        StartFailure(m_cmdLine->GetLastError());
        return false;
    }
    FindKit();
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
    bool recordOpen = true;
    {
        // Started through pkexec, the files named on the command line are the calling user's.
        const CQvCallerFileAccess asCaller;
        m_logger = new CQvLogger(m_cmdLine->m_logFileName, m_cmdLine->m_log, m_updater->GetError(),
                                 KeptFiles(*m_config));
        recordOpen = OpenResultRecord();
    }
    m_updater->SetLogger(m_logger);
    m_report->SetLogger(m_logger);
    QvSetQtMessageLog(m_logger);
    // A single run stops at its next safe point on SIGINT or SIGTERM (a worker of the station
    // has the station's own handling).
    if (!QvStationWorkerObserver()) {
        {
            std::lock_guard<std::mutex> lock(g_signalMutex);
            g_signalTarget = this;
        }
        QvInstallStopSignals([](int signal) {
            std::lock_guard<std::mutex> lock(g_signalMutex);
            if (g_signalTarget) g_signalTarget->OnStopSignal(signal);
        });
    }
    TellLogProblem();
    if (!recordOpen) {
        StartFailure(QV_E_OPEN_FIRMWARE_FILE);
        return false;
    }

    // 8.
    std::string caption;
    m_config->GetCaptionText(caption);
    std::string version;
    m_resource->GetAppVersion(version);
    Log(QvFormat("%s, Version: %s", caption.c_str(), version.c_str()));
    std::string dump;
    if (m_config->DumpDriveTable(dump) == QV_OK) Log(dump);
    for (const std::string& note : m_cmdLine->GetNotes()) Log(note);
    if (m_kitFound) {
        Log("Firmware kit: " + KitDescription());
    } else {
        std::string looked;
        for (const std::string& f : m_kitLooked) looked += (looked.empty() ? "" : ", ") + f;
        Log("No firmware kit was found; looked in: " + looked + ".");
    }
    // The window runs as its user; the device work goes to the helper, started once.
    if (m_helperWanted && !m_cmdLine->m_help && !StartDeviceHelper()) {
        StartFailure(QV_E_NOT_ADMIN);
        return false;
    }

    // 9. The usage text goes to standard output, where a terminal user reads it, and into its
    // box when there is a screen to show it on (an offscreen box could never be answered).
    if (m_cmdLine->m_help) {
        std::string usage;
        m_cmdLine->GetUsageText(*m_resource, usage);
        std::string terminalOptions;
        if (m_resource->GetString(kIdTerminalOptionsUsage, terminalOptions) == QV_OK) usage += "\n" + terminalOptions;
        usage += "\n" + QvOptionTableUsage();
        std::fprintf(stdout, "%s\n", usage.c_str());
        std::fflush(stdout);
        if (!CQvUnseenMessages::Unseen()) m_boxes->ShowMessage(MsgInformation, usage, nullptr);
        return false;
    }

    // 10.
    if (m_cmdLine->m_english && QvPrimaryLang(m_userLanguage) != 9) m_resource->SetLogLanguage(kQvLangEnglishUs);

    // Without a screen only an automatic run can end by itself.
    if (!CheckUnseenWindow()) return false;

    // 11. One instance at a time; a second one brings the first forward and ends quietly.
    qvplat::IShell& shell = g_globals.Shell();
    const std::string lockName = InstanceLockName();
    const int lock = shell.AcquireInstanceLock(lockName);
    if (lock == EEXIST) {
        const int raised = shell.RaiseOtherInstance(lockName);
        if (raised == 0) return false;
        if (raised == ESRCH) {
            // The other instance runs without a window (silent, or with no display): there is
            // nothing to bring forward, and this one must not report success.
            const std::string text = std::string(qvproduct::kExeName) +
                                     ": another instance is running without a window; wait until it has "
                                     "ended, then start again.";
            std::fprintf(stderr, "%s\n", text.c_str());
            Log(text);
        }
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
    m_dialog->SetRunObserver(m_observers.get());
    m_dialog->SetDeviceWork(m_helper.get());
    m_updater->SetRunObserver(m_observers.get());
    m_dialog->SetKitState(m_kitFound, KitDescription());
    QCoreApplication::processEvents();
    m_updater->SetProgress(m_dialog);
    // A window that is never shown cannot be brought forward: then no handler is installed,
    // and a second instance learns that there is nothing to raise.
    if (!WindowShown()) return true;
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

namespace {
// The folder chosen in the window, remembered for the next start.
constexpr const char* kKitSettingsKey = "kit/folder";
QSettings& UserSettings() {
    static QSettings settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("quillvex"),
                              QString::fromLatin1(qvproduct::kExeName));
    return settings;
}
}  // namespace

void CQvUpdaterApp::FindKit() {
    std::string named = m_cmdLine->m_kit ? m_cmdLine->m_kitFolder : std::string();
    // The folder as given, blanks and all (the command line is otherwise read word by word).
    for (std::size_t i = 0; i + 1 < m_arguments.size(); ++i)
        if (m_arguments[i] == "--kit") {
            named = m_arguments[i + 1];
            break;
        }
    const std::string remembered = UserSettings().value(kKitSettingsKey).toString().toStdString();
    const QvKitSearch kit = QvFindKit(*m_config, named, remembered);
    m_kitFound = kit.found;
    m_kitLooked = kit.looked;
    std::string folder = kit.folder;
    if (!folder.empty()) {
        std::error_code ec;
        const std::filesystem::path abs = std::filesystem::absolute(folder, ec);
        if (!ec) folder = abs.lexically_normal().string();
    }
    m_config->SetKitFolder(folder);
}

std::string CQvUpdaterApp::KitDescription() const {
    if (!m_config) return {};
    std::string folder = m_config->GetKitFolder();
    if (folder.empty()) {
        std::error_code ec;
        folder = std::filesystem::current_path(ec).string();
    }
    if (!m_kitFound) return folder;
    std::string version;
    CQvVersionInfo upgrade;
    if (m_updater && m_updater->GetUpgradeVersion(upgrade) == QV_OK) version = upgrade.ToText();
    return version.empty() ? folder : folder + " (" + version + ")";
}

bool CQvUpdaterApp::UseKitFolder(const std::string& folder, std::string& problem) {
    if (!m_config || !QvIsKitFolder(*m_config, folder)) {
        problem = "The folder " + folder + " does not hold the firmware files (firmware.sb, updater.sb).";
        return false;
    }
    m_config->SetKitFolder(folder);
    m_kitFound = true;
    if (m_helper && !SendKitToHelper(problem)) return false;
    UserSettings().setValue(kKitSettingsKey, QString::fromStdString(folder));
    UserSettings().sync();
    Log("Firmware kit: " + KitDescription());
    return true;
}

void CQvUpdaterApp::OnStopSignal(int signal) {
    const std::string text = QvFormat("%s: %s received; the run stops at its next safe point (a second one ends it at once).",
                                      qvproduct::kExeName, QvStopSignalName(signal));
    std::fprintf(stderr, "%s\n", text.c_str());
    Log(text);
    // The engine's waits end at once; the steps between an erase and the settings put back
    // never look at it, so the run stops only where the player is whole.
    if (m_updater)
        if (qvplat::QvEvent* stop = m_updater->GetStopEvent()) stop->Set();
    if (m_helper) m_helper->Stop();
    QMetaObject::invokeMethod(qApp, [this] { CloseWhenRunEnds(); }, Qt::QueuedConnection);
}

void CQvUpdaterApp::CloseWhenRunEnds() {
    if (!m_dialog || m_dialog->IsClosed()) return;
    if (m_dialog->InRun()) {
        // A question nobody will answer now is declined: nothing more is written.
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* box = qobject_cast<QDialog*>(modal); box && box != m_dialog) box->reject();
        QTimer::singleShot(100, qApp, [this] { CloseWhenRunEnds(); });
        return;
    }
    m_dialog->OnClose();
}

void CQvUpdaterApp::RunDialog() {
    // A stop asked for before the window ran: nothing is started.
    if (QvStopSignal()) return;
    // 17.
    if (m_cmdLine->m_autoStart) {
        m_dialog->SetModal(false);
        m_dialog->OnInitDialog();
        if (WindowShown()) m_dialog->show();
        m_dialog->AutoStart();
        if (!m_dialog->IsClosed()) QApplication::exec();
    } else {
        m_dialog->SetModal(true);
        m_dialog->OnInitDialog();
        m_dialog->exec();
    }
    g_globals.Shell().SetRaiseHandler({});
}

bool CQvUpdaterApp::WindowShown() const {
    return m_cmdLine && !m_cmdLine->m_silent && !CQvUnseenMessages::Unseen();
}

void CQvUpdaterApp::TellLogProblem() {
    // Standard error has the reason already; a user in front of the window is told there too.
    if (!m_logger->GetProblem().empty() && WindowShown())
        m_boxes->ShowMessage(MsgError, m_logger->GetProblem(), nullptr);
}

bool CQvUpdaterApp::CheckUnseenWindow() {
    if (!CQvUnseenMessages::Unseen()) return true;
    if (!m_cmdLine->m_autoStart) {
        // Nobody could press Start or Close: the window would wait for ever.
        const std::string text = std::string(qvproduct::kExeName) +
                                 ": there is no display to show the window on. To run unattended, add "
                                 "/autoall (or /silent) to the command line.";
        std::fprintf(stderr, "%s\n", text.c_str());
        Log(text);
        g_exitCode = kNoDisplayCode;
        return false;
    }
    if (!m_cmdLine->m_autoQuit) {
        Log("No display: the window closes by itself after the run, as with /autoquit.");
        m_cmdLine->m_autoQuit = true;
        m_options.m_autoQuit = true;
    }
    return true;
}
