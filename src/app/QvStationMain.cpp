#include "app/QvStationMain.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/QvLogger.h"
#include "config/QvConfigInfo.h"
#include "engine/QvRunObserver.h"
#include "engine/QvRunRecord.h"
#include "engine/QvStation.h"
#include "engine/QvPlayerStore.h"
#include "engine/QvUpdater.h"
#include "firmware/QvFwComponent.h"
#include "foundation/QvOwner.h"
#include "foundation/QvVersionInfo.h"
#include "foundation/QvGlobals.h"
#include "platform/QvHostFile.h"
#include "platform/QvPlatform.h"
#include "resources/QvResource.h"

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------------
// Port binding of a single run.

bool IsPortOption(const char* arg) { return std::strcmp(arg, "--port") == 0 || std::strcmp(arg, "/port") == 0; }

// Exit status of command-line faults of the station and the port binding (the status of
// conflicting options).
constexpr int kUsageStatus = 3;

// ---------------------------------------------------------------------------------------------
// The worker's report: protocol lines on standard error, one write per line so that lines of
// several threads never interleave.

class CQvStationWorkerObserver final : public CQvRunObserver {
public:
    void OnOperation(std::int32_t, const std::string& text) override {
        if (!text.empty()) Write(qvstation::OperationLine(text));
    }
    void OnOverallProgress(std::int32_t done, std::int32_t steps) override { Write(qvstation::OverallLine(done, steps)); }
    void OnMode(const std::string& mode) override { Write(qvstation::ModeLine(mode)); }
    void OnVersions(const std::string& current, const std::string& upgrade) override {
        Write(qvstation::FactLine("current", current) + qvstation::FactLine("upgrade", upgrade));
    }
    void OnFact(const std::string& key, const std::string& value) override { Write(qvstation::FactLine(key, value)); }

private:
    void Write(const std::string& line) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::size_t done = 0;
        while (done < line.size()) {
            const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // the station went away; the run goes on
            done += static_cast<std::size_t>(n);
        }
    }
    std::mutex m_mutex;
};

// ---------------------------------------------------------------------------------------------
// The station.

// Exit statuses of the station (README, qvupdater(1)). When several apply, the first of 4, 5,
// 6, 1 in that order is the one.
constexpr int kStationAllUpdated = 0;
constexpr int kStationSomeFailed = 1;
constexpr int kStationUsage = 2;
constexpr int kStationRecordsLost = 4;
constexpr int kStationStopped = 5;
constexpr int kStationNotMet = 6;
// Another station uses the logs folder or the results file.
constexpr int kStationBusy = 7;
// A file the station needs cannot be opened (the kit, the results file, the logs folder), as
// for a single run.
constexpr int kStationOpenFailed = 11;
constexpr int kStationKitUnreadable = 12;

struct PortName {
    std::string port;
    std::string slot;  // the line's name for the port, empty when none
};

struct StationOptions {
    std::vector<PortName> ports;  // empty: every port
    bool once = false;
    std::string logs = "logs";
    std::string results;             // empty: <logs>/results.jsonl
    std::vector<std::string> updateOptions;
    int expect = 0;                  // --once: players to wait for
    int waitSeconds = 60;            // how long --once waits for them
    int maxParallel = 0;             // updates at once; 0: no limit
    int retry = 0;                   // automatic retries of a failed player left connected
};

void StationUsage(FILE* out) {
    std::fprintf(out,
                 "usage: qvupdater --station [--ports A[=NAME],B[=NAME],...] [--slots FILE] [--once]\n"
                 "                           [--expect N] [--wait SECONDS] [--max-parallel N] [--retry K]\n"
                 "                           [--logs DIR] [--results FILE] [/format] [/erasemedia] [/fat16]\n"
                 "  Updates every player plugged into a watched USB port (a port path such as 1-2.3),\n"
                 "  each in a worker of its own, and appends one JSON record per player to the results.\n"
                 "  --ports: only these ports (and hubs below them), each with an optional slot name;\n"
                 "  --slots FILE: the same, one PORT=NAME a line.\n"
                 "  --once: update the players present now, then exit; --expect N: wait until N players\n"
                 "  are present (at most --wait seconds, default 60).\n"
                 "  --max-parallel N: at most N updates at once, the others wait in port order.\n"
                 "  --retry K: a failed player that is still connected is updated again, up to K times.\n"
                 "  Exit status: 0 every player updated, 1 one failed, 2 usage, 4 a record was not\n"
                 "  written, 5 stopped by a signal, 6 fewer players than expected or a named port empty,\n"
                 "  7 another station uses the logs or the results, 11 a file cannot be opened.\n"
                 "  Ctrl-C lets running updates finish; a second Ctrl-C stops them at their next safe point.\n");
}

// A slot name: short, printable, no blanks, so that it stands in a table column and a log name.
bool IsSlotName(const std::string& name) {
    if (name.empty() || name.size() > 16) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
    });
}

// "PORT" or "PORT=NAME".
bool ParsePortEntry(const std::string& text, const char* where, std::vector<PortName>& out) {
    PortName entry;
    const auto eq = text.find('=');
    entry.port = text.substr(0, eq);
    if (eq != std::string::npos) entry.slot = text.substr(eq + 1);
    if (!qvplat::IsUsbPortPath(entry.port)) {
        std::fprintf(stderr, "qvupdater: %s: '%s' is not a USB port path (such as 1-2.3).\n", where, entry.port.c_str());
        return false;
    }
    if (eq != std::string::npos && !IsSlotName(entry.slot)) {
        std::fprintf(stderr, "qvupdater: %s: '%s' is no slot name (1 to 16 letters, digits, '-', '_' or '.').\n", where,
                     entry.slot.c_str());
        return false;
    }
    for (const auto& p : out) {
        if (p.port == entry.port) {
            std::fprintf(stderr, "qvupdater: %s: the port %s is named twice.\n", where, entry.port.c_str());
            return false;
        }
    }
    out.push_back(entry);
    return true;
}

bool ParseCount(const std::string& option, const std::string& text, int low, int high, int& out) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || v < low || v > high) {
        std::fprintf(stderr, "qvupdater: %s needs a number from %d to %d, not '%s'.\n", option.c_str(), low, high,
                     text.c_str());
        return false;
    }
    out = static_cast<int>(v);
    return true;
}

bool ReadSlotsFile(const std::string& path, std::vector<PortName>& out) {
    std::string text;
    if (const int e = qvhost::ReadFile(path, text); e != 0) {
        std::fprintf(stderr, "qvupdater: --slots: %s cannot be read: %s\n", path.c_str(), std::strerror(e));
        return false;
    }
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(start, nl - start);
        start = nl + 1;
        if (const auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
        std::size_t lead = 0;
        while (lead < line.size() && (line[lead] == ' ' || line[lead] == '\t')) ++lead;
        line.erase(0, lead);
        if (line.empty()) continue;
        if (!ParsePortEntry(line, "--slots", out)) return false;
    }
    return true;
}

bool ParseStationOptions(int argc, char** argv, StationOptions& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "qvupdater: %s needs a value.\n", a.c_str());
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--station") continue;
        if (a == "--once") {
            o.once = true;
        } else if (a == "--ports") {
            if (!value(v)) return false;
            std::size_t start = 0;
            for (;;) {
                const auto comma = v.find(',', start);
                if (!ParsePortEntry(v.substr(start, comma == std::string::npos ? std::string::npos : comma - start),
                                   "--ports", o.ports))
                    return false;
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        } else if (a == "--slots") {
            if (!value(v) || !ReadSlotsFile(v, o.ports)) return false;
        } else if (a == "--logs") {
            if (!value(o.logs)) return false;
        } else if (a == "--results") {
            if (!value(o.results)) return false;
        } else if (a == "--expect") {
            if (!value(v) || !ParseCount(a, v, 1, 1000, o.expect)) return false;
        } else if (a == "--wait") {
            if (!value(v) || !ParseCount(a, v, 0, 86400, o.waitSeconds)) return false;
        } else if (a == "--max-parallel") {
            if (!value(v) || !ParseCount(a, v, 1, 1000, o.maxParallel)) return false;
        } else if (a == "--retry") {
            if (!value(v) || !ParseCount(a, v, 0, 100, o.retry)) return false;
        } else if (a == "/format" || a == "/erasemedia" || a == "/fat16") {
            o.updateOptions.push_back(a);
        } else {
            std::fprintf(stderr, "qvupdater: --station does not take '%s'.\n", a.c_str());
            return false;
        }
    }
    if (o.expect > 0 && !o.once) {
        std::fprintf(stderr, "qvupdater: --expect counts the players of one round: it needs --once.\n");
        return false;
    }
    if (o.logs.empty()) {
        std::fprintf(stderr, "qvupdater: --logs needs a folder.\n");
        return false;
    }
    if (o.results.empty()) o.results = o.logs + "/results.jsonl";
    return true;
}

bool IsPlayerId(std::uint16_t vid, std::uint16_t pid) { return CQvUpdater::IsPlayerUsbId(vid, pid); }

std::uint64_t WallMs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}
std::uint64_t SteadyMs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Signals and device changes wake the loop through this pipe.
int g_wakeWrite = -1;
volatile sig_atomic_t g_interrupts = 0;
volatile sig_atomic_t g_resized = 0;

void WakeWith(char c) {
    if (g_wakeWrite >= 0) {
        [[maybe_unused]] ssize_t n = ::write(g_wakeWrite, &c, 1);
    }
}

void OnInterrupt(int) {
    const int saved = errno;
    g_interrupts = g_interrupts + 1;
    WakeWith('i');
    errno = saved;
}

void OnResize(int) {
    const int saved = errno;
    g_resized = 1;
    WakeWith('w');
    errno = saved;
}

void Wake() { WakeWith('d'); }

struct Worker {
    pid_t pid = -1;
    int out = -1;  // read end of the worker's standard error
    std::string port;
    std::string record;  // where the worker writes its result record
    bool lost = false;   // the worker said its player left the bus during the run
};

// What the station knows of a port between updates. Every appearance of a player is acted on,
// however short the absence before it: the one exception is the return of the player that was
// just updated from the reset that ends its run, which leaves the bus at once and comes back
// by itself.
struct PortWatch {
    bool present = false;
    std::uint64_t changedMs = 0;  // when `present` last changed (steady clock)
    std::string family;
    bool pending = false;         // a player appeared and waits for its update
    std::uint64_t endedMs = 0;    // when the last update here ended
    bool expectReturn = false;    // the updated player's own reset is under way
    bool returnLeft = false;      // ... and its absence was seen
    int retries = 0;              // automatic retries of the player present now
    bool lostAtEnd = false;       // the last run lost its player: a player seen next is a new one
};

// After an update ended, the player's reset takes it off the bus within this time...
constexpr std::uint64_t kResetLeaveMs = 3000;
// ... and brings it back within this one; an absence or an appearance outside them is a change
// of player.
constexpr std::uint64_t kResetReturnMs = 30000;
// The players are looked for when a device came or went, and at this period in case a
// notification was missed.
constexpr std::uint64_t kScanPeriodMs = 1000;

// What the kit components need of an owner: the configuration only.
class CQvKitOwner final : public CQvOwner {
public:
    explicit CQvKitOwner(CQvConfigInfo* config) : m_config(config) {}
    CQvError* GetError() override { return nullptr; }
    CQvBaseToLogger* GetLogger() override { return nullptr; }
    CQvProgress* GetProgress() override { return nullptr; }
    CQvConfigInfo* GetConfig() override { return m_config; }
    CQvBaseToResource* GetResource() override { return nullptr; }
    CQvBaseToCmdLineProcessor* GetCmdLine() override { return nullptr; }
    std::uint16_t GetFirmwareLanguage() override { return 0x0409; }
    qvplat::QvEvent* GetStopEvent() override { return nullptr; }

private:
    CQvConfigInfo* m_config;
};

struct KitFile {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string version;  // product version, "001.002.000"
    struct stat st {};
};

class Station {
public:
    explicit Station(StationOptions o) : m_o(std::move(o)), m_tty(::isatty(STDERR_FILENO) == 1) {}
    ~Station();

    int Run();

private:
    // --- start ---
    bool FindOwnProgram();
    int ReadKit();
    int OpenLogs();
    int OpenResults();
    std::vector<CQvLogger::Kept> KeptFiles() const;
    // --- records ---
    bool AppendLine(const std::string& line, const std::string& what);
    void PickUpRecords();
    void AppendRecord(const qvstation::PortRow& row, const Worker& w);
    // --- ports ---
    bool Watched(const std::string& port) const;
    std::string SlotOf(const std::string& port) const;
    std::map<std::string, std::string> PresentPlayers();
    void Scan();
    void Appeared(const std::string& port, PortWatch& watch);
    void StartDue();
    bool KitChanged();
    bool PrepareWorkFolder(const std::string& port, std::string& folder);
    bool Spawn(const std::string& port, const std::string& family);
    void ReadWorker(Worker& w);
    void Reap();
    std::string Meaning(int status);
    // --- terminal ---
    void ReadTerminalSize();
    void Draw(bool force);
    void PrintPlain(const qvstation::PortRow& row);
    bool OnceDone() const;
    int ExitStatus();

    StationOptions m_o;
    bool m_tty;
    qvstation::Board m_board;
    std::vector<Worker> m_workers;
    std::map<std::string, PortWatch, qvstation::PortLess> m_watch;
    std::set<std::string> m_onceSet;  // --once: the ports with a player in this round
    bool m_collecting = false;        // --once: the round still takes players in
    std::uint64_t m_collectUntil = 0;
    std::string m_exe;
    std::string m_cwd;
    std::string m_logsAbs;
    std::string m_recordsDir;
    int m_logsFd = -1;
    int m_resultsFd = -1;
    std::set<std::string> m_unwritten;  // records kept in the records folder, not in the results
    std::vector<KitFile> m_kit;
    bool m_kitChangeSaid = false;
    std::string m_simFolder;  // QVUPDATER_SIM made absolute for the workers
    bool m_virtualClock = false;
    std::size_t m_columns = 0, m_rows = 0;
    std::vector<std::size_t> m_drawnChars;  // the characters of each line drawn last
    std::uint64_t m_lastDraw = 0;
    std::uint64_t m_startMs = 0;  // steady
    std::unique_ptr<CQvConfigInfo> m_config;
    std::unique_ptr<CQvResource> m_resource;
};

Station::~Station() {
    if (m_resultsFd >= 0) ::close(m_resultsFd);
    if (m_logsFd >= 0) ::close(m_logsFd);
}

bool Station::FindOwnProgram() {
    char exe[4096];
    const ssize_t len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (len <= 0) {
        std::fprintf(stderr, "qvupdater: cannot find the program's own file: %s\n", std::strerror(errno));
        return false;
    }
    m_exe.assign(exe, static_cast<std::size_t>(len));
    std::error_code ec;
    m_cwd = fs::current_path(ec).string();
    return true;
}

// The kit is read once, from the station's own folder: every worker gets exactly these bytes,
// whatever happens to the files later.
int Station::ReadKit() {
    std::vector<std::string> names;
    for (const auto& entry : CQvConfigInfo::ProductDriveTable()) {
        if (!entry.fileName.empty() && std::find(names.begin(), names.end(), entry.fileName) == names.end())
            names.push_back(entry.fileName);
    }
    for (const auto& name : names) {
        KitFile k;
        k.name = name;
        const int e = qvhost::ReadFile(name, k.bytes);
        if (e != 0 || ::stat(name.c_str(), &k.st) != 0) {
            std::fprintf(stderr, "qvupdater: the kit is not in the station's folder %s: %s cannot be read: %s\n",
                         m_cwd.c_str(), name.c_str(), std::strerror(e ? e : errno));
            return kStationOpenFailed;
        }
        m_kit.push_back(std::move(k));
    }
    // The version of each file, as a run reads it.
    CQvKitOwner owner(m_config.get());
    std::uint8_t count = 0;
    m_config->GetDriveCount(count);
    for (auto& k : m_kit) {
        for (std::uint8_t i = 0; i < count && k.version.empty(); ++i) {
            std::string name;
            if (m_config->GetDriveFileName(i, name) != QV_OK || name != k.name) continue;
            CQvFwComponent component(&owner, i, 0x0409);
            CQvVersionInfo version{"CQvVersionInfo"};
            if (component.GetLastError() != QV_OK || component.GetProductVersion(version) != QV_OK) {
                std::fprintf(stderr, "qvupdater: the kit file %s in %s is not a firmware file that can be read.\n",
                             k.name.c_str(), m_cwd.c_str());
                return kStationKitUnreadable;
            }
            k.version = version.ToText();
        }
    }
    CQvFwComponent::ForgetLoadedFiles();
    return 0;
}

bool Station::KitChanged() {
    bool changed = false;
    for (const auto& k : m_kit) {
        struct stat st {};
        if (::stat(k.name.c_str(), &st) != 0 || st.st_ino != k.st.st_ino || st.st_size != k.st.st_size ||
            st.st_mtim.tv_sec != k.st.st_mtim.tv_sec || st.st_mtim.tv_nsec != k.st.st_mtim.tv_nsec)
            changed = true;
    }
    if (changed && !m_kitChangeSaid) {
        m_kitChangeSaid = true;
        std::fprintf(stderr,
                     "qvupdater: the kit in %s changed since the station started; the players go on being updated "
                     "with the kit read at the start (%s). Restart the station to use the new one.\n",
                     m_cwd.c_str(), m_kit.empty() ? "" : m_kit.front().version.c_str());
    }
    return changed;
}

// The logs folder is the station's alone while it runs: a second station on it would take
// the same port folders and record files.
int Station::OpenLogs() {
    std::error_code ec;
    fs::create_directories(m_o.logs, ec);
    if (ec || !fs::is_directory(m_o.logs)) {
        std::fprintf(stderr, "qvupdater: the log folder %s cannot be made: %s\n", m_o.logs.c_str(),
                     ec ? ec.message().c_str() : "not a folder");
        return kStationOpenFailed;
    }
    m_logsAbs = fs::absolute(m_o.logs).lexically_normal().string();
    while (m_logsAbs.size() > 1 && m_logsAbs.back() == '/') m_logsAbs.pop_back();
    m_logsFd = ::open(m_logsAbs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_logsFd < 0) {
        std::fprintf(stderr, "qvupdater: the log folder %s cannot be opened: %s\n", m_o.logs.c_str(), std::strerror(errno));
        return kStationOpenFailed;
    }
    if (::flock(m_logsFd, LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "qvupdater: another station is using the log folder %s: give each station a folder of its own.\n",
                     m_o.logs.c_str());
        return kStationBusy;
    }
    m_recordsDir = m_logsAbs + "/records";
    if (const int e = qvhost::EnsureFolder(m_recordsDir, qvhost::Access::Owner); e != 0) {
        std::fprintf(stderr, "qvupdater: the records folder %s cannot be made: %s\n", m_recordsDir.c_str(), std::strerror(e));
        return kStationOpenFailed;
    }
    return 0;
}

// What the results file may never be: the kit, the settings copy and the protected files of a
// run in the station's folder, and anything in the folders the workers keep their files in.
std::vector<CQvLogger::Kept> Station::KeptFiles() const {
    std::vector<CQvLogger::Kept> kept;
    for (const auto& k : m_kit) kept.push_back({k.name, "the firmware file " + k.name, false});
    kept.push_back({"settings.bin", "the settings copy settings.bin", false});
    kept.push_back({"HDS", "the protected-files folder HDS", true});
    kept.push_back({m_logsAbs + "/ports", "the folder of the players' kept files " + m_logsAbs + "/ports", true});
    kept.push_back({m_recordsDir, "the folder of the workers' records " + m_recordsDir, true});
    const CQvPlayerStore store;
    if (store.Usable())
        kept.push_back({store.Root() + "/players", "the players' copies in " + store.Root() + "/players", true});
    return kept;
}

// The results file is checked and opened before any player is touched, by the rules of the
// log and the --json record, and held open (and locked) for the station's whole life.
int Station::OpenResults() {
    const auto kept = KeptFiles();
    std::string reason = CQvLogger::CheckPath(m_o.results, kept);
    if (reason.empty()) {
        // Without blocking: a named pipe would otherwise hold the open until a reader comes.
        m_resultsFd = ::open(m_o.results.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        if (m_resultsFd < 0) {
            reason = errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
        } else {
            reason = CQvLogger::CheckOpenFile(m_resultsFd, kept);
        }
    }
    if (!reason.empty()) {
        std::fprintf(stderr, "qvupdater: cannot write the results file %s: %s. Name another file after --results.\n",
                     m_o.results.c_str(), reason.c_str());
        return kStationOpenFailed;
    }
    ::fcntl(m_resultsFd, F_SETFL, ::fcntl(m_resultsFd, F_GETFL) & ~O_NONBLOCK);
    if (::flock(m_resultsFd, LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "qvupdater: another station is writing the results file %s.\n", m_o.results.c_str());
        return kStationBusy;
    }
    // A line cut off by an earlier crash or a full disk would glue the next record onto it:
    // the file is cut back to its last whole line.
    struct stat st {};
    if (::fstat(m_resultsFd, &st) == 0 && st.st_size > 0) {
        off_t end = st.st_size;
        char c = 0;
        if (::pread(m_resultsFd, &c, 1, end - 1) == 1 && c != '\n') {
            off_t at = end;
            std::vector<char> buf(4096);
            off_t keep = 0;
            while (at > 0) {
                const off_t from = at > static_cast<off_t>(buf.size()) ? at - static_cast<off_t>(buf.size()) : 0;
                const ssize_t n = ::pread(m_resultsFd, buf.data(), static_cast<std::size_t>(at - from), from);
                if (n <= 0) break;
                const void* nl = ::memrchr(buf.data(), '\n', static_cast<std::size_t>(n));
                if (nl) {
                    keep = from + (static_cast<const char*>(nl) - buf.data()) + 1;
                    break;
                }
                at = from;
            }
            if (::ftruncate(m_resultsFd, keep) == 0) {
                std::fprintf(stderr, "qvupdater: the results file %s ended in a cut-off line of %lld bytes; it was removed.\n",
                             m_o.results.c_str(), static_cast<long long>(end - keep));
            }
        }
    }
    return 0;
}

// One whole line appended, or nothing: a write that fails or is short is cut back off.
bool Station::AppendLine(const std::string& line, const std::string& what) {
    struct stat st {};
    int e = 0;
    if (::fstat(m_resultsFd, &st) != 0) e = errno;
    std::size_t done = 0;
    while (e == 0 && done < line.size()) {
        const ssize_t n = ::write(m_resultsFd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            e = errno;
        } else if (n == 0) {
            e = ENOSPC;
        } else {
            done += static_cast<std::size_t>(n);
        }
    }
    if (e == 0 && ::fdatasync(m_resultsFd) != 0 && errno != EINVAL) e = errno;
    if (e == 0) return true;
    if (done > 0 || st.st_size > 0) {
        if (::ftruncate(m_resultsFd, st.st_size) != 0) {
            std::fprintf(stderr, "qvupdater: the cut-off record cannot be removed from %s: %s\n", m_o.results.c_str(),
                         std::strerror(errno));
        }
    }
    std::fprintf(stderr, "qvupdater: the record of %s could not be written to %s: %s\n", what.c_str(),
                 m_o.results.c_str(), std::strerror(e));
    return false;
}

// A whole record file: one line of a JSON object.
bool WholeRecord(std::string& text) {
    if (text.size() < 3 || text.back() != '\n') return false;
    text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return !text.empty() && text.front() == '{' && text.back() == '}' && text.find('\n') == std::string::npos;
}

// Records of workers that finished without their station (it was stopped or killed, or the
// results could not be written): appended once, then removed. A record still being written
// (its worker runs on) waits for a later look.
void Station::PickUpRecords() {
    std::error_code ec;
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(m_recordsDir, ec)) {
        if (e.path().extension() == ".json" && e.is_regular_file(ec)) files.push_back(e.path().string());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        const bool ours = std::any_of(m_workers.begin(), m_workers.end(), [&](const Worker& w) { return w.record == file; });
        if (ours) continue;
        std::string text;
        if (qvhost::ReadFile(file, text) != 0 || !WholeRecord(text)) continue;
        if (AppendLine(text + "\n", fs::path(file).filename().string())) {
            qvhost::Remove(file);
            m_unwritten.erase(file);
        } else {
            m_unwritten.insert(file);
            return;  // the next ones would fail alike
        }
    }
}

void Station::AppendRecord(const qvstation::PortRow& row, const Worker& w) {
    // The worker's own record; a worker that ended without writing one (it crashed, or it was
    // stopped) gets one made of what the station saw.
    std::string line;
    if (qvhost::ReadFile(w.record, line) != 0 || !WholeRecord(line)) {
        CQvRunRecord record;
        record.m_port = row.port;
        record.m_slot = row.slot;
        record.m_family = row.family;
        record.m_serialNumber = row.serial;
        record.m_versionBefore = row.before;
        // A worker that ended without its record left the player in a state nobody read.
        record.m_versionAfter = row.status == 0 ? row.after : std::string();
        record.m_upgradeVersion = row.upgrade;
        record.m_arguments = m_o.updateOptions;
        record.m_status = row.status;
        record.m_code = -row.status;
        record.m_meaning = row.meaning;
        record.m_startedMs = static_cast<std::int64_t>(row.startMs);
        record.m_endedMs = static_cast<std::int64_t>(row.endMs);
        record.m_logPath = row.logPath;
        line = record.ToJson();
    }
    if (AppendLine(line + "\n", row.port)) {
        qvhost::Remove(w.record);
        m_unwritten.erase(w.record);
        return;
    }
    // Kept where the next station start (or the next record appended) picks it up.
    if (qvhost::Replace(w.record, line + "\n", qvhost::Access::Owner) != 0) {
        std::fprintf(stderr, "qvupdater: the record of %s is lost: %s\n", row.port.c_str(), line.c_str());
    }
    m_unwritten.insert(w.record);
}

bool Station::Watched(const std::string& port) const {
    if (m_o.ports.empty()) return true;
    for (const auto& p : m_o.ports) {
        if (qvplat::IsBelowPort(port, p.port)) return true;
    }
    return false;
}

std::string Station::SlotOf(const std::string& port) const {
    for (const auto& p : m_o.ports) {
        if (p.port == port) return p.slot;
    }
    return {};
}

std::map<std::string, std::string> Station::PresentPlayers() {
    std::map<std::string, std::string> out;
    for (const auto& d : g_globals.Shell().EnumerateUsbDevices()) {
        if (!IsPlayerId(d.vendorId, d.productId) || !Watched(d.port)) continue;
        std::string family = d.description;
        const auto blank = family.find(' ');
        if (blank != std::string::npos) family.resize(blank);
        out[d.port] = family;
    }
    return out;
}

void Station::Appeared(const std::string& port, PortWatch& watch) {
    if (m_o.once && !m_onceSet.count(port)) {
        if (!m_collecting) return;  // this round is closed
        m_onceSet.insert(port);
    }
    watch.pending = true;
    watch.retries = 0;
    m_board.SetSlot(port, SlotOf(port));
    m_board.Waiting(port, watch.family);
}

void Station::Scan() {
    const auto present = PresentPlayers();
    const std::uint64_t now = SteadyMs();
    for (const auto& [port, family] : present) {
        PortWatch& w = m_watch[port];
        w.family = family;
    }
    for (auto& [port, w] : m_watch) {
        const bool here = present.count(port) > 0;
        const auto& wanted = port;  // clang before 16 cannot capture a structured binding
        const bool busy = std::any_of(m_workers.begin(), m_workers.end(), [&](const Worker& x) { return x.port == wanted; });
        if (busy) {
            // The worker's own resets and mode changes are its business.
            if (here != w.present) w.changedMs = now;
            w.present = here;
            continue;
        }
        if (w.lostAtEnd) {
            w.lostAtEnd = false;
            if (here && w.present) {
                w.changedMs = now;
                Appeared(port, w);
                continue;
            }
        }
        if (here == w.present) {
            // The reset's absence came and went between two looks: still the same player. An
            // expected return that never came is forgotten.
            if (w.expectReturn && now - w.endedMs >= kResetReturnMs) w.expectReturn = false;
            continue;
        }
        w.present = here;
        w.changedMs = now;
        if (!here) {
            if (w.expectReturn && !w.returnLeft && now - w.endedMs < kResetLeaveMs) {
                w.returnLeft = true;  // the updated player resets
            } else {
                // Unplugged: a retry or a start still due belongs to a player that is gone.
                w.expectReturn = false;
                w.pending = false;
            }
            continue;
        }
        if (w.expectReturn && w.returnLeft && now - w.endedMs < kResetReturnMs) {
            w.expectReturn = false;  // back from its reset
            continue;
        }
        w.expectReturn = false;
        Appeared(port, w);
    }
}

// Starts the updates that are due: a player that appeared (or is to be retried) and is
// present, as many as --max-parallel allows, in port order.
void Station::StartDue() {
    for (auto& [port, w] : m_watch) {
        if (!w.pending || !w.present) continue;
        if (m_o.maxParallel > 0 && static_cast<int>(m_workers.size()) >= m_o.maxParallel) return;
        const auto& wanted = port;
        if (std::any_of(m_workers.begin(), m_workers.end(), [&](const Worker& x) { return x.port == wanted; })) continue;
        w.pending = false;
        if (!Spawn(port, w.family)) {
            m_board.Started(port, w.family, "", WallMs());
            m_board.Finished(port, 126, "the update could not be started", WallMs());
            PrintPlain(*m_board.Find(port));
        }
    }
}

// Each port's worker runs in a folder of its own, with the kit the station read at its start
// written in. What a run keeps of a player between its erase and its restore is not kept there:
// it goes to the program's state folder under the player's identity, so a player that failed on
// one port gets its own copies back on any other, and the next player plugged into that port gets
// none of them. (Copies an older version left in a port's folder are still found there and go to
// their own player only.)
bool Station::PrepareWorkFolder(const std::string& port, std::string& folder) {
    folder = m_logsAbs + "/ports/" + port;
    int e = qvhost::EnsureFolder(m_logsAbs + "/ports", qvhost::Access::Owner);
    if (e == 0) e = qvhost::EnsureFolder(folder, qvhost::Access::Owner);
    if (e != 0) {
        std::fprintf(stderr, "qvupdater: the work folder %s cannot be made: %s\n", folder.c_str(), std::strerror(e));
        return false;
    }
    KitChanged();
    for (const auto& k : m_kit) {
        std::vector<std::uint8_t> have;
        if (qvhost::ReadFile(folder + "/" + k.name, have) == 0 && have == k.bytes) continue;
        if ((e = qvhost::Replace(folder + "/" + k.name, k.bytes.data(), k.bytes.size(), qvhost::Access::Readable)) != 0) {
            std::fprintf(stderr, "qvupdater: %s cannot be copied to %s: %s\n", k.name.c_str(), folder.c_str(),
                         std::strerror(e));
            return false;
        }
    }
    return true;
}

bool Station::Spawn(const std::string& port, const std::string& family) {
    std::string stamp = qvstation::IsoTime(WallMs());
    for (char& c : stamp) {
        if (c == ':') c = '-';
    }
    std::string folder;
    if (!PrepareWorkFolder(port, folder)) return false;
    // One log and one record per update: a name that is taken (two updates of a port within
    // one second, or a record another station's worker left) gets a number.
    std::string base = port + "_" + stamp;
    for (int n = 2; fs::exists(fs::symlink_status(m_logsAbs + "/" + base + ".log")) ||
                    fs::exists(fs::symlink_status(m_recordsDir + "/" + base + ".json"));
         ++n)
        base = port + "_" + stamp + "-" + std::to_string(n);
    const std::string log = m_logsAbs + "/" + base + ".log";
    const std::string record = m_recordsDir + "/" + base + ".json";
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "qvupdater: cannot start an update on %s: %s\n", port.c_str(), std::strerror(errno));
        return false;
    }
    // The worker writes its own result record (the same as `--json` of a single run); the
    // station appends it to the results when the worker is done.
    std::vector<std::string> args = {m_exe, "--port", port, "/autoall", "/silent", "/log", log, "--json", record};
    for (const auto& u : m_o.updateOptions) args.push_back(u);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string slot = SlotOf(port);

    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        std::fprintf(stderr, "qvupdater: cannot start an update on %s: %s\n", port.c_str(), std::strerror(errno));
        return false;
    }
    if (pid == 0) {
        // The worker: a process group of its own, so that the terminal's Ctrl-C reaches only the
        // station, which decides what the workers do.
        ::setpgid(0, 0);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGWINCH, SIG_DFL);
        ::signal(SIGPIPE, SIG_DFL);  // the worker decides itself (it outlives a lost station)
        const int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, STDIN_FILENO);
            ::dup2(devnull, STDOUT_FILENO);
        }
        ::dup2(fds[1], STDERR_FILENO);
        if (::chdir(folder.c_str()) != 0) _exit(126);
        ::setenv("QVUPDATER_STATION_WORKER", "1", 1);
        ::setenv("QVUPDATER_STATION_FAMILY", family.c_str(), 1);
        if (!slot.empty()) ::setenv("QVUPDATER_STATION_SLOT", slot.c_str(), 1);
        if (!m_simFolder.empty()) ::setenv("QVUPDATER_SIM", m_simFolder.c_str(), 1);
        ::execv(m_exe.c_str(), argv.data());
        _exit(127);
    }
    ::close(fds[1]);
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    m_workers.push_back({pid, fds[0], port, record, false});
    m_board.SetSlot(port, slot);
    m_board.Started(port, family, log, WallMs());
    PrintPlain(*m_board.Find(port));
    return true;
}

void Station::PrintPlain(const qvstation::PortRow& row) {
    if (!m_tty) std::fprintf(stderr, "%s\n", m_board.PlainLine(row, WallMs()).c_str());
}

void Station::ReadWorker(Worker& w) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(w.out, buffer, sizeof buffer);
        if (n > 0) {
            // Line by line, so that on a pipe every step the worker went through is said.
            std::size_t start = 0;
            const std::string chunk(buffer, static_cast<std::size_t>(n));
            while (start < chunk.size()) {
                auto nl = chunk.find('\n', start);
                const std::size_t end = nl == std::string::npos ? chunk.size() : nl + 1;
                const std::string piece = chunk.substr(start, end - start);
                start = end;
                const qvstation::PortRow before = *m_board.Find(w.port);
                if (m_board.Feed(w.port, piece)) {
                    const qvstation::PortRow& row = *m_board.Find(w.port);
                    // Plain output: a line when the step or the mode changes, not at every step.
                    if (row.step != before.step || row.mode != before.mode) PrintPlain(row);
                }
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            ::close(w.out);
            w.out = -1;
        }
        return;
    }
}

void Station::Reap() {
    bool ended = false;
    for (auto it = m_workers.begin(); it != m_workers.end();) {
        int wstatus = 0;
        const pid_t r = ::waitpid(it->pid, &wstatus, WNOHANG);
        if (r != it->pid) {
            ++it;
            continue;
        }
        if (it->out >= 0) {
            ReadWorker(*it);
            if (it->out >= 0) ::close(it->out);
        }
        int status = 0;
        if (WIFEXITED(wstatus)) {
            status = WEXITSTATUS(wstatus);
        } else {
            status = 128 + (WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0);
        }
        std::string meaning = Meaning(status);
        it->lost = m_board.Find(it->port)->lost;
        if (status != 0 && it->lost) meaning = "player disconnected";
        m_board.Finished(it->port, status, meaning, WallMs());
        const qvstation::PortRow& row = *m_board.Find(it->port);
        AppendRecord(row, *it);
        PrintPlain(row);
        PortWatch& w = m_watch[it->port];
        const std::uint64_t now = SteadyMs();
        w.endedMs = now;
        // The run ends with the player's reset, except where the player left the bus: it then
        // comes back only when it is plugged in again, and that is a new appearance.
        w.expectReturn = !it->lost && status != 22;
        w.returnLeft = w.expectReturn && !w.present && now - w.changedMs < kResetLeaveMs;
        if (w.expectReturn && !w.present && !w.returnLeft) w.expectReturn = false;
        w.pending = false;
        // A failure that left the player connected: again, as often as --retry allows.
        if (status != 0 && !it->lost && status != 22 && w.retries < m_o.retry && g_interrupts == 0) {
            ++w.retries;
            w.pending = true;
        }
        // The player left the bus during the run: one found there at the next look was plugged
        // in before the worker gave up, an appearance like any other.
        w.lostAtEnd = status != 0 && (it->lost || status == 22);
        ended = true;
        it = m_workers.erase(it);
    }
    if (ended) PickUpRecords();
}

std::string Station::Meaning(int status) {
    if (status == 0) return "success";
    if (status == 127) return "the worker program could not be started";
    if (status > 128) return "the worker was stopped by signal " + std::to_string(status - 128);
    std::string text;
    if (m_resource) m_resource->ErrorText(-status, text, true);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text.empty() ? "error " + std::to_string(status) : text;
}

void Station::ReadTerminalSize() {
    winsize ws{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
        m_columns = ws.ws_col;
        m_rows = ws.ws_row;
    } else {
        m_columns = 80;
        m_rows = 24;
    }
}

void Station::Draw(bool force) {
    if (!m_tty) return;
    const std::uint64_t now = SteadyMs();
    if (!force && now - m_lastDraw < 200) return;
    m_lastDraw = now;
    qvstation::Board::Header header;
    if (!m_kit.empty()) header.kit = m_kit.front().version;
    header.elapsedMs = now - m_startMs;
    header.expect = m_o.expect;
    header.present = static_cast<int>(std::count_if(m_watch.begin(), m_watch.end(), [](const auto& w) { return w.second.present; }));
    // One line less than the terminal has, so that the table never scrolls.
    const auto lines = m_board.Table(WallMs(), g_interrupts > 0, header, m_columns, m_rows > 1 ? m_rows - 1 : 1);
    std::string out;
    // Back to the table's first line: a line drawn for a wider terminal now takes as many
    // lines as it wraps into.
    std::size_t up = 0;
    for (const std::size_t chars : m_drawnChars) up += m_columns > 0 && chars > 0 ? (chars + m_columns - 1) / m_columns : 1;
    if (up > 0) out += "\x1b[" + std::to_string(up) + "F";
    for (const auto& l : lines) out += "\x1b[2K" + l + "\n";
    // A table that got shorter leaves no old lines below it.
    if (lines.size() < up) out += "\x1b[J";
    m_drawnChars.clear();
    for (const auto& l : lines) m_drawnChars.push_back(qvstation::DisplayWidth(l));
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, out.data(), out.size());
}

bool Station::OnceDone() const {
    if (!m_o.once || m_collecting || !m_workers.empty()) return false;
    return std::all_of(m_onceSet.begin(), m_onceSet.end(), [&](const std::string& p) {
        const auto* row = m_board.Find(p);
        const auto it = m_watch.find(p);
        // A retry waits for its player while it is expected back from its reset.
        const bool pending = it != m_watch.end() && it->second.pending &&
                             (it->second.present ||
                              (it->second.expectReturn && SteadyMs() - it->second.endedMs < kResetReturnMs));
        return row && !pending && row->phase != qvstation::Phase::Running && row->phase != qvstation::Phase::Waiting;
    });
}

int Station::ExitStatus() {
    bool notMet = false;
    if (m_o.once) {
        for (const auto& p : m_o.ports) {
            const bool had = std::any_of(m_onceSet.begin(), m_onceSet.end(),
                                         [&](const std::string& q) { return qvplat::IsBelowPort(q, p.port); });
            if (!had) {
                std::fprintf(stderr, "qvupdater: no player was plugged into port %s%s%s.\n", p.port.c_str(),
                             p.slot.empty() ? "" : " = ", p.slot.c_str());
                notMet = true;
            }
        }
        if (m_o.expect > 0 && static_cast<int>(m_onceSet.size()) < m_o.expect) {
            std::fprintf(stderr, "qvupdater: %zu of the %d players expected were plugged in.\n", m_onceSet.size(), m_o.expect);
            notMet = true;
        }
        if (m_onceSet.empty() && m_o.ports.empty() && m_o.expect == 0) notMet = true;
    }
    if (!m_unwritten.empty()) {
        std::fprintf(stderr,
                     "qvupdater: %zu records could not be written to %s; they are kept in %s and appended when a "
                     "station starts there again.\n",
                     m_unwritten.size(), m_o.results.c_str(), m_recordsDir.c_str());
        return kStationRecordsLost;
    }
    if (g_interrupts > 0) return kStationStopped;
    if (notMet) return kStationNotMet;
    if (m_board.FailedPorts() > 0) return kStationSomeFailed;
    return kStationAllUpdated;
}

int Station::Run() {
    if (!FindOwnProgram()) return kStationOpenFailed;
    m_config = std::make_unique<CQvConfigInfo>();
    m_resource = std::make_unique<CQvResource>(m_config.get(), 0x0409);
    if (int r = ReadKit()) return r;
    if (int r = OpenLogs()) return r;
    if (int r = OpenResults()) return r;
    // The workers run in folders of their own: the simulated computer's folder is given to them
    // by its full path.
    if (std::strcmp(g_globals.Backend().Name(), "sim") == 0) {
        if (const char* sim = std::getenv("QVUPDATER_SIM")) {
            std::error_code ec;
            m_simFolder = fs::absolute(sim, ec).lexically_normal().string();
        }
        const char* speed = std::getenv("QVUPDATER_SIM_SPEED");
        m_virtualClock = !speed || std::atof(speed) <= 0;
    }
    m_startMs = SteadyMs();
    PickUpRecords();

    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return kStationOpenFailed;
    g_wakeWrite = wake[1];
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
    // A reader of the station's output that goes away is no reason to lose the workers.
    ::signal(SIGPIPE, SIG_IGN);
    if (m_tty) {
        struct sigaction winch {};
        winch.sa_handler = OnResize;
        sigemptyset(&winch.sa_mask);
        ::sigaction(SIGWINCH, &winch, nullptr);
        ReadTerminalSize();
    }
    qvplat::IShell& shell = g_globals.Shell();
    const int registration = shell.RegisterDeviceChange([](qvplat::DeviceChange) { Wake(); });

    if (m_o.once) {
        // A player still coming up from a reset or a re-plug counts as present: a simulated
        // computer is given the few seconds of a USB enumeration first.
        if (m_virtualClock) g_globals.Clock().SleepMs(3000);
        m_collecting = true;
    }
    std::string kitText;
    for (const auto& k : m_kit) kitText += (kitText.empty() ? "" : ", ") + k.name + " " + k.version;
    if (!m_tty) {
        std::fprintf(stderr, "QvUpdater station: kit %s from %s; watching %s; logs in %s, results in %s\n",
                     kitText.c_str(), m_cwd.c_str(), m_o.ports.empty() ? "every port" : "the ports given",
                     m_o.logs.c_str(), m_o.results.c_str());
    }
    Scan();
    if (m_o.once) {
        // Without a count the round is the players present now; with one, it takes players in
        // until the count is reached or the wait is over.
        m_collectUntil = SteadyMs() + static_cast<std::uint64_t>(m_o.waitSeconds) * 1000u;
        if (m_o.expect == 0) m_collecting = false;
    }

    int handledInterrupts = 0;
    bool scanDue = false;
    std::uint64_t lastScan = SteadyMs();
    for (;;) {
        const bool draining = g_interrupts > 0;
        if (g_interrupts > handledInterrupts) {
            handledInterrupts = g_interrupts;
            if (handledInterrupts >= 2) {
                // Second Ctrl-C: the workers stop at their next safe point.
                for (const auto& w : m_workers) ::kill(w.pid, SIGTERM);
            }
            Draw(true);
        }
        if (g_resized) {
            g_resized = 0;
            ReadTerminalSize();
            Draw(true);
        }
        Reap();
        if (scanDue || SteadyMs() - lastScan >= kScanPeriodMs) {
            Scan();
            scanDue = false;
            lastScan = SteadyMs();
        }
        if (m_collecting && (static_cast<int>(m_onceSet.size()) >= m_o.expect || SteadyMs() >= m_collectUntil || draining))
            m_collecting = false;
        if (!draining) StartDue();
        Draw(false);
        if (m_workers.empty() && (draining || OnceDone())) break;

        std::vector<pollfd> fds;
        fds.push_back({wake[0], POLLIN, 0});
        for (const auto& w : m_workers) {
            if (w.out >= 0) fds.push_back({w.out, POLLIN, 0});
        }
        // Woken by the workers' output, a device change or a signal; the period's tick looks
        // for players, redraws the elapsed times and reaps workers whose output closed early.
        const std::uint64_t before = SteadyMs();
        const int r = ::poll(fds.data(), fds.size(), static_cast<int>(kScanPeriodMs));
        if (r > 0 && (fds[0].revents & POLLIN)) {
            char drain[64];
            ssize_t n;
            while ((n = ::read(wake[0], drain, sizeof drain)) > 0) {
                if (std::memchr(drain, 'd', static_cast<std::size_t>(n))) scanDue = true;
            }
        }
        for (auto& w : m_workers) {
            for (const auto& p : fds) {
                if (p.fd == w.out && p.revents) ReadWorker(w);
            }
        }
        // A virtual clock moves only when someone sleeps on it: the time the station waited is
        // passed on, once, so that players it resets or re-plugs come back. A clock that
        // follows real time moves by itself.
        if (m_virtualClock) {
            const std::uint64_t waited = SteadyMs() - before;
            if (waited > 0) g_globals.Clock().SleepMs(static_cast<std::uint32_t>(std::min<std::uint64_t>(waited, kScanPeriodMs)));
        }
    }
    if (registration) shell.UnregisterDeviceChange(registration);
    PickUpRecords();
    Draw(true);
    g_wakeWrite = -1;
    ::close(wake[0]);
    ::close(wake[1]);
    const int status = ExitStatus();
    std::fprintf(stderr, "QvUpdater station: %d succeeded, %d failed%s; exit status %d.\n", m_board.Succeeded(),
                 m_board.Failed(), g_interrupts > 0 ? ", stopped by a signal" : "", status);
    return status;
}

}  // namespace

bool QvIsStationCommand(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--station") == 0) return true;
        if (IsPortOption(argv[i])) ++i;  // a value is never an option
    }
    return false;
}

int QvRunStation(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "/?") == 0) {
            // Asked for: the usage on standard output, and success.
            StationUsage(stdout);
            return 0;
        }
    }
    StationOptions options;
    if (!ParseStationOptions(argc, argv, options)) {
        StationUsage(stderr);
        return kStationUsage;
    }
    Station station(std::move(options));
    return station.Run();
}

int QvBindPortFromCommandLine(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (!IsPortOption(argv[i])) continue;
        if (i + 1 >= argc) {
            std::fprintf(stderr, "qvupdater: %s needs a USB port path, such as 1-2.3.\n", argv[i]);
            return kUsageStatus;
        }
        const std::string port = argv[i + 1];
        const int r = g_globals.Backend().BindToPort(port);
        if (r == EINVAL) {
            std::fprintf(stderr, "qvupdater: '%s' is not a USB port path (bus-port[.port...], such as 1-2.3).\n",
                         port.c_str());
            return kUsageStatus;
        }
        if (r != 0) {
            std::fprintf(stderr, "qvupdater: cannot bind to port %s: %s\n", port.c_str(), std::strerror(r));
            return kUsageStatus;
        }
        return 0;
    }
    return 0;
}

namespace {
std::mutex g_stopMutex;
std::function<void()> g_stopHandler;
int g_stopPipe[2] = {-1, -1};

void OnWorkerStop(int) {
    const char c = 't';
    [[maybe_unused]] ssize_t n = ::write(g_stopPipe[1], &c, 1);
}
}  // namespace

static bool IsStationWorker() {
    const char* worker = std::getenv("QVUPDATER_STATION_WORKER");
    return worker && std::strcmp(worker, "1") == 0;
}

CQvRunObserver* QvStationWorkerObserver() {
    if (!IsStationWorker()) return nullptr;
    static CQvStationWorkerObserver observer;
    return &observer;
}

void QvInstallStationWorkerReport() {
    if (!IsStationWorker()) return;
    // A worker outlives its station: with the station gone, its progress lines go nowhere,
    // and the run goes on to its end, its log and its record.
    ::signal(SIGPIPE, SIG_IGN);
    // SIGTERM from the station: handled on a thread of its own, not in the signal handler.
    if (::pipe2(g_stopPipe, O_CLOEXEC) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = OnWorkerStop;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    std::thread([] {
        char c;
        while (::read(g_stopPipe[0], &c, 1) == 1) {
            std::function<void()> handler;
            {
                std::lock_guard<std::mutex> lock(g_stopMutex);
                handler = g_stopHandler;
            }
            // The stop event ends the engine's waits; the process then ends once the command
            // in flight has had time to complete on the player. An update cut there is one the
            // next run recovers, as after a disconnect between two commands.
            if (handler) {
                handler();
                std::this_thread::sleep_for(std::chrono::seconds(3));
            }
            _exit(128 + SIGTERM);
        }
    }).detach();
}

void QvSetWorkerStopHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(g_stopMutex);
    g_stopHandler = std::move(handler);
}
