#include "app/QvDeviceHelper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "config/QvConfigInfo.h"
#include "engine/QvHelperProtocol.h"
#include "engine/QvRunObserver.h"
#include "engine/QvRunQuestions.h"
#include "engine/QvUpdateRun.h"
#include "engine/QvUpdater.h"
#include "foundation/QvByteArray.h"
#include "foundation/QvFormat.h"
#include "foundation/QvGlobals.h"
#include "foundation/QvProgress.h"
#include "foundation/QvVersionInfo.h"
#include "platform/QvPlatform.h"
#include "resources/QvResource.h"

namespace {

using qvhelper::Verb;

constexpr int kExitBrokenLine = 2;
constexpr int kExitNotPrivileged = 58;

// The three-letter code of the open device's mode, as the window shows it.
const char* ModeCode(const CQvUpdater& u) {
    if (u.IsMtpMode()) return "MTP";
    if (u.IsRecoveryMode()) return "RCV";
    if (u.IsHostlinkMode()) return "MSC";
    if (u.IsLimitedMode()) return "LTD";
    if (u.IsUpdaterMode()) return "UPD";
    if (u.IsHidMode()) return "HID";
    return "";
}

class DeviceHelper final : public CQvProgress,
                           public CQvRunQuestions,
                           public CQvRunObserver,
                           public CQvBaseToLogger {
public:
    DeviceHelper(int inFd, int outFd, std::string kitFolder)
        : CQvBaseToLogger("CQvDeviceHelper"), m_in(inFd), m_out(outFd), m_kitFolder(std::move(kitFolder)) {
        m_config.SetKitFolder(m_kitFolder);
        m_resource = std::make_unique<CQvResource>(&m_config, kQvLangEnglishUs);
        m_updater = std::make_unique<CQvUpdater>(&m_config, "CQvUpdater");
        m_resource->SetErrorRecord(m_updater->GetError());
        m_config.SetResource(m_resource.get());
        m_updater->SetResource(m_resource.get());
        m_updater->SetCmdLine(&m_cmdLine);
        m_updater->SetLogger(this);
        m_updater->SetProgress(this);
        m_updater->SetRunObserver(this);
        m_updater->SetStopEvent(&m_stop);
        for (const auto& entry : CQvConfigInfo::ProductDriveTable())
            if (!entry.fileName.empty()) m_kitNames.insert(entry.fileName);
    }

    ~DeviceHelper() override {
        EndRequest();
        DropPartialKitFile();
    }

    int Serve();

    // ---- CQvBaseToLogger: the log's lines go to the window ---------------------------------
    QvResult Log(const std::string& text) override {
        Send(Verb::Log, {text});
        return QV_OK;
    }

    // ---- CQvProgress -----------------------------------------------------------------------
    void SetOverallSteps(std::int32_t steps) override {
        m_overallSteps = steps;
        Send(Verb::OverallSteps, {qvhelper::Number(steps)});
    }
    void BeginDriveOperation(std::int32_t operation, std::int32_t range, std::int32_t driveIndex) override {
        Send(Verb::DriveOperation, {qvhelper::Number(operation), qvhelper::Number(range), qvhelper::Number(driveIndex)});
    }
    void BeginOperation(std::int32_t operationId, std::int32_t range) override {
        m_operationId = operationId;
        m_range = range;
        Send(Verb::Operation, {qvhelper::Number(operationId), qvhelper::Number(range)});
    }
    void Step(std::int32_t count) override { Send(Verb::Step, {qvhelper::Number(count)}); }
    void StepOverall() override { Send(Verb::StepOverall); }
    void ShowDeviceMode() override { Send(Verb::DeviceMode, {ModeCode(*m_updater)}); }
    std::int32_t BeginUpdate() override {
        CQvProgress::BeginUpdate();
        Send(Verb::Busy, {"1"});
        return 0;
    }
    void EndUpdate() override {
        CQvProgress::EndUpdate();
        Send(Verb::Busy, {"0"});
    }

    // ---- CQvRunQuestions: the window asks its user -------------------------------------------
    QvRunChoices Choices() override { return m_choices; }
    bool Confirm(QvRunQuestion question) override {
        return Ask(Verb::Ask, static_cast<std::uint32_t>(question));
    }
    void Inform(QvRunNotice notice) override { Ask(Verb::Inform, static_cast<std::uint32_t>(notice)); }
    void Report(QvResult code) override { Send(Verb::Report, {qvhelper::Number(code)}); }
    void ShowFormatChosen(bool withFullErase) override { Send(Verb::FormatChosen, {withFullErase ? "1" : "0"}); }
    void ClearProgress() override { Send(Verb::ClearProgress); }
    void ShowVersions() override { Send(Verb::ShowVersions); }

    // ---- CQvRunObserver: what the engine tells besides the progress --------------------------
    void OnFact(const std::string& key, const std::string& value) override { Send(Verb::Fact, {key, value}); }

private:
    void Send(Verb verb, const std::vector<std::string>& fields = {});
    // Sends the question and waits for its answer; No (false) when the input ended meanwhile.
    bool Ask(Verb verb, std::uint32_t id);
    // One line from the window: false when the conversation ends (status set).
    bool Take(const std::string& line);
    bool StartRequest(Verb verb, std::uint32_t choices);
    void EndRequest();
    void Scan();
    void RunUpdate();
    void SendVersions();
    void SendDetails();
    bool TakeKit(const qvhelper::Message& m);
    bool TakeKitData(const qvhelper::Message& m);
    void DropPartialKitFile();
    bool Busy() const { return m_worker.joinable() && !m_workerDone; }

    int m_in;
    int m_out;
    std::string m_kitFolder;
    CQvConfigInfo m_config;
    CQvBaseToCmdLineProcessor m_cmdLine;
    std::unique_ptr<CQvResource> m_resource;
    std::unique_ptr<CQvUpdater> m_updater;
    qvplat::QvEvent m_stop;
    QvRunChoices m_choices;
    std::set<std::string> m_kitNames;  // the file names of the drive table
    std::set<std::string> m_kitFiles;  // the ones received whole

    std::mutex m_sendMutex;
    bool m_sendFailed = false;

    // The request under way, on a thread of its own so that answers and a stop can come in.
    std::thread m_worker;
    std::atomic<bool> m_workerDone{true};

    // The open question.
    std::mutex m_askMutex;
    std::condition_variable m_askCv;
    bool m_asking = false;
    bool m_answered = false;
    bool m_answer = false;
    bool m_inputEnded = false;

    // The kit file being received.
    int m_kitFd = -1;
    std::string m_kitName;
    std::uint64_t m_kitLeft = 0;
    int m_status = 0;
};

void DeviceHelper::Send(Verb verb, const std::vector<std::string>& fields) {
    std::string line = qvhelper::Encode(verb, fields);
    if (line.empty()) {
        // A value that does not fit its field (a log line past the longest line): cut to
        // what fits rather than lose the report.
        if (verb != Verb::Log || fields.empty()) return;
        line = qvhelper::Encode(verb, {fields[0].substr(0, qvhelper::kMaxLine / 4)});
        if (line.empty()) return;
    }
    std::lock_guard<std::mutex> lock(m_sendMutex);
    if (m_sendFailed) return;
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(m_out, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The window is gone: what runs stops at its next safe point, nothing more is said.
            m_sendFailed = true;
            m_stop.Set();
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

bool DeviceHelper::Ask(Verb verb, std::uint32_t id) {
    std::unique_lock<std::mutex> lock(m_askMutex);
    if (m_inputEnded) return false;
    m_asking = true;
    m_answered = false;
    lock.unlock();
    Send(verb, {qvhelper::Number(id)});
    lock.lock();
    m_askCv.wait(lock, [this] { return m_answered || m_inputEnded; });
    m_asking = false;
    return m_answered && m_answer;
}

bool DeviceHelper::StartRequest(Verb verb, std::uint32_t choices) {
    if (Busy()) {
        Send(Verb::Refused, {"a request is under way"});
        return true;
    }
    if (m_kitFd >= 0) {
        Send(Verb::Refused, {"the kit file " + m_kitName + " is not complete"});
        return true;
    }
    if (m_worker.joinable()) m_worker.join();
    // A stop asked for during the last request does not carry over to this one.
    m_stop.Reset();
    m_workerDone = false;
    m_choices = QvRunChoices{};
    m_choices.formatBox = (choices & qvhelper::Choice::FormatBox) != 0;
    m_choices.format = (choices & qvhelper::Choice::Format) != 0;
    m_choices.fullErase = (choices & qvhelper::Choice::FullErase) != 0;
    m_choices.eraseMedia = (choices & qvhelper::Choice::EraseMedia) != 0;
    m_choices.defaultAnswers = (choices & qvhelper::Choice::DefaultAnswers) != 0;
    m_choices.recoverSecondDataDrive = (choices & qvhelper::Choice::RecoverSecondDataDrive) != 0;
    m_choices.autoQuit = (choices & qvhelper::Choice::AutoQuit) != 0;
    m_worker = std::thread([this, verb] {
        if (verb == Verb::Scan)
            Scan();
        else
            RunUpdate();
        m_workerDone = true;
    });
    return true;
}

void DeviceHelper::EndRequest() {
    if (!m_worker.joinable()) return;
    m_stop.Set();
    {
        std::lock_guard<std::mutex> lock(m_askMutex);
        m_inputEnded = true;
    }
    m_askCv.notify_all();
    m_worker.join();
}

void DeviceHelper::SendVersions() {
    CQvVersionInfo current;
    CQvVersionInfo upgrade;
    QvResult r = m_updater->GetProductVersion(current);
    if (r == QV_OK) r = m_updater->GetFileProductVersion(upgrade);
    if (r != QV_OK || m_updater->IsLimitedMode()) {
        current = CQvVersionInfo();
        if (m_updater->GetUpgradeVersion(upgrade) != QV_OK) return;
    }
    Send(Verb::Versions, {current.ToText(), upgrade.ToText()});
}

void DeviceHelper::SendDetails() {
    auto detail = [this](const char* key, const std::string& value) { Send(Verb::Detail, {key, value}); };
    detail("mode", ModeCode(*m_updater));
    std::uint16_t id16 = 0;
    std::uint32_t id32 = 0;
    std::uint64_t id64 = 0;
    std::uint8_t id8 = 0;
    if (m_updater->GetChipMajorRevId(id16) == QV_OK) detail("chip", QvFormat("%04X", id16));
    if (m_updater->GetRomRevId(id16) == QV_OK) detail("rom", QvFormat("0x%X", id16));
    if (m_updater->IsHostlinkMode() || m_updater->IsUpdaterMode()) {
        std::uint8_t major = 0;
        std::uint8_t minor = 0;
        m_updater->GetProtocolVersion(major, minor);
        detail("protocol", QvFormat("%d.%d", major, minor));
    }
    if (m_updater->GetExternalRamSize(id32) == QV_OK) detail("external-ram-mb", QvFormat("%u", id32));
    if (m_updater->GetVirtualRamSize(id32) == QV_OK) detail("virtual-ram-mb", QvFormat("%u", id32));
    if (m_updater->GetMediaType(id8) == QV_OK) detail("media-type", QvFormat("%u", id8));
    if (m_updater->GetMediaCapacity(id64) == QV_OK)
        detail("media-bytes", QvFormat("%llu", static_cast<unsigned long long>(id64)));
    if (m_updater->GetPageSize(id32) == QV_OK) detail("page-bytes", QvFormat("%u", id32));
    if (m_updater->GetNandManufacturer(id32) == QV_OK) detail("nand-maker", QvFormat("0x%02X", id32));
    if (m_updater->GetNandId(id64) == QV_OK)
        detail("nand-id", QvFormat("0x%llX", static_cast<unsigned long long>(id64)));
    if (m_updater->GetChipSelects(id32) == QV_OK) detail("chip-selects", QvFormat("%u", id32));
    std::uint64_t sectors = 0;
    std::uint32_t sectorSize = 0;
    std::string drive;
    std::string fileSystem;
    if (m_updater->GetDataDriveGeometry(0, sectors, sectorSize, drive, fileSystem) == QV_OK) {
        detail("data-sectors", QvFormat("%llu", static_cast<unsigned long long>(sectors)));
        detail("data-sector-bytes", QvFormat("%u", sectorSize));
        detail("data-file-system", fileSystem);
    }
}

void DeviceHelper::Scan() {
    const QvResult err = m_updater->FindAndPrepareDevice(0);
    const bool usable = m_updater->HasUsableDevice();
    if (usable) {
        SendVersions();
        SendDetails();
    } else {
        // The upgrade version is shown with no player too.
        CQvVersionInfo upgrade;
        if (m_updater->GetUpgradeVersion(upgrade) == QV_OK) Send(Verb::Versions, {"", upgrade.ToText()});
    }
    if (m_updater->GetDeviceMode() != DeviceModeNone) m_updater->CloseDevices();
    // The window may send its next request as soon as it reads the last line of this one: from
    // that line on, the request counts as ended.
    m_workerDone = true;
    Send(Verb::Scanned, {qvhelper::Number(err), usable ? "1" : "0", m_updater->SeveralPlayersConnected() ? "1" : "0"});
}

void DeviceHelper::RunUpdate() {
    Send(Verb::RunBegin);
    CQvUpdateRun run(*m_updater, *this, *this);
    const QvResult r = run.Run();
    Send(Verb::RunEnd, {qvhelper::Number(run.UpdateOptions())});
    m_workerDone = true;  // as for a scan: ended from its last line on
    Send(Verb::Done, {qvhelper::Number(r), qvhelper::Number(run.UpdateOptions())});
}

void DeviceHelper::DropPartialKitFile() {
    if (m_kitFd < 0) return;
    ::close(m_kitFd);
    m_kitFd = -1;
    ::unlink((m_kitFolder + "/" + m_kitName).c_str());
    m_kitFiles.erase(m_kitName);
}

bool DeviceHelper::TakeKit(const qvhelper::Message& m) {
    const std::string& name = m.Text(0);
    const std::uint64_t size = static_cast<std::uint64_t>(m.Number(1));
    if (Busy()) {
        Send(Verb::Refused, {"the kit cannot change while a request is under way"});
        return true;
    }
    if (!m_kitNames.count(name)) {
        Send(Verb::Refused, {name + " is no file of the firmware kit"});
        return true;
    }
    if (size == 0 || size > qvhelper::kMaxKitFileBytes) {
        Send(Verb::Refused, {QvFormat("%s: a kit file holds 1 to %llu bytes", name.c_str(),
                                      static_cast<unsigned long long>(qvhelper::kMaxKitFileBytes))});
        return true;
    }
    DropPartialKitFile();
    const std::string path = m_kitFolder + "/" + name;
    ::unlink(path.c_str());
    m_kitFiles.erase(name);
    m_kitFd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_kitFd < 0) {
        Send(Verb::Refused, {name + ": " + std::strerror(errno)});
        return true;
    }
    m_kitName = name;
    m_kitLeft = size;
    return true;
}

bool DeviceHelper::TakeKitData(const qvhelper::Message& m) {
    if (m_kitFd < 0) {
        Send(Verb::Refused, {"no kit file is being sent"});
        return true;
    }
    if (m.bytes.size() > m_kitLeft) {
        const std::string name = m_kitName;
        DropPartialKitFile();
        Send(Verb::Refused, {name + ": more bytes than announced; the file is dropped"});
        return true;
    }
    const std::uint8_t* p = m.bytes.data();
    std::size_t left = m.bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(m_kitFd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::string name = m_kitName;
            const int e = errno;
            DropPartialKitFile();
            Send(Verb::Refused, {name + ": " + std::strerror(e)});
            return true;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    m_kitLeft -= m.bytes.size();
    if (m_kitLeft == 0) {
        const bool synced = ::fsync(m_kitFd) == 0;
        const bool closed = ::close(m_kitFd) == 0;
        m_kitFd = -1;
        if (!synced || !closed) {
            ::unlink((m_kitFolder + "/" + m_kitName).c_str());
            Send(Verb::Refused, {m_kitName + ": the file could not be written whole"});
            return true;
        }
        m_kitFiles.insert(m_kitName);
        Send(Verb::KitOk, {m_kitName});
    }
    return true;
}

bool DeviceHelper::Take(const std::string& line) {
    qvhelper::Message m;
    std::string why;
    if (!qvhelper::Decode(line, qvhelper::From::Window, m, why)) {
        Send(Verb::Refused, {"a broken line: " + why});
        m_status = kExitBrokenLine;
        return false;
    }
    switch (m.verb) {
    case Verb::Kit:
        return TakeKit(m);
    case Verb::KitData:
        return TakeKitData(m);
    case Verb::Scan:
        return StartRequest(Verb::Scan, 0);
    case Verb::Run:
        if (static_cast<std::uint32_t>(m.Number(0)) & ~qvhelper::Choice::All) {
            Send(Verb::Refused, {"unknown choices"});
            return true;
        }
        return StartRequest(Verb::Run, static_cast<std::uint32_t>(m.Number(0)));
    case Verb::Answer: {
        std::lock_guard<std::mutex> lock(m_askMutex);
        if (!m_asking || m_answered) {
            Send(Verb::Refused, {"no question is open"});
            return true;
        }
        m_answer = m.Number(0) != 0;
        m_answered = true;
        m_askCv.notify_all();
        return true;
    }
    case Verb::Stop:
        m_stop.Set();
        return true;
    case Verb::Quit:
        return false;
    default:
        return false;  // Decode takes only the window's verbs
    }
}

int DeviceHelper::Serve() {
    if (!g_globals.Shell().HasUpdatePrivilege()) {
        Send(Verb::Refused, {"the device helper runs without the privilege to reach the player"});
        return kExitNotPrivileged;
    }
    Send(Verb::Hello, {qvhelper::Number(qvhelper::kVersion), qvhelper::Number(::getpid())});
    qvhelper::LineSplitter splitter;
    char buffer[65536];
    bool going = true;
    while (going) {
        const ssize_t n = ::read(m_in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the window is gone: as a quit
        splitter.Feed(buffer, static_cast<std::size_t>(n));
        std::string line;
        for (;;) {
            const auto got = splitter.Next(line);
            if (got == qvhelper::LineSplitter::Got::Nothing) break;
            if (got == qvhelper::LineSplitter::Got::Overlong) {
                Send(Verb::Refused, {"a broken line: the line is too long"});
                m_status = kExitBrokenLine;
                going = false;
                break;
            }
            if (!Take(line)) {
                going = false;
                break;
            }
        }
    }
    // What runs stops at its next safe point; an open question is answered No.
    EndRequest();
    return m_status;
}

}  // namespace

bool QvIsDeviceHelperCommand(int argc, char** argv) {
    return argc == 2 && std::strcmp(argv[1], "--device-helper") == 0;
}

int QvRunDeviceHelper(int inFd, int outFd, const std::string& kitParent) {
    // A window that goes away must not end a run between an erase and the restore: writes to
    // it fail instead of killing the process.
    ::signal(SIGPIPE, SIG_IGN);
    std::string parent = kitParent;
    if (parent.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        // Started through pkexec the environment is the helper's own; a relative or empty
        // TMPDIR is not taken.
        parent = tmp && tmp[0] == '/' ? tmp : "/tmp";
    }
    std::string pattern = parent + "/qvupdater-kit.XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        const std::string why = std::string("no private kit folder in ") + parent + ": " + std::strerror(errno);
        const std::string line = qvhelper::Encode(Verb::Refused, {why});
        if (::write(outFd, line.data(), line.size()) < 0) {
        }
        return 1;
    }
    int status = 0;
    {
        DeviceHelper helper(inFd, outFd, pattern);
        status = helper.Serve();
    }
    std::error_code ec;
    std::filesystem::remove_all(pattern, ec);
    return status;
}
