#include "app/QvStationMain.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include "config/QvConfigInfo.h"
#include "engine/QvRunObserver.h"
#include "engine/QvRunRecord.h"
#include "engine/QvStation.h"
#include "engine/QvUpdater.h"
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

struct StationOptions {
    std::vector<std::string> ports;  // empty: every port
    bool once = false;
    std::string logs = "logs";
    std::string results;             // empty: <logs>/results.jsonl
    std::vector<std::string> updateOptions;
};

void StationUsage() {
    std::fprintf(stderr,
                 "usage: qvupdater --station [--ports A,B,...] [--once] [--logs DIR] [--results FILE]\n"
                 "                           [/format] [/erasemedia] [/fat16]\n"
                 "  Updates every player plugged into a watched USB port (a port path such as 1-2.3),\n"
                 "  each in a worker of its own, and appends one JSON record per player to the results.\n"
                 "  --once: update the players present now, then exit (status 0 only when all succeeded).\n"
                 "  Ctrl-C lets running updates finish; a second Ctrl-C stops them at their next safe point.\n");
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
        if (a == "--station") continue;
        if (a == "--once") {
            o.once = true;
        } else if (a == "--ports") {
            std::string list;
            if (!value(list)) return false;
            std::size_t start = 0;
            while (start <= list.size()) {
                const auto comma = list.find(',', start);
                const std::string port = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                if (!qvplat::IsUsbPortPath(port)) {
                    std::fprintf(stderr, "qvupdater: --ports: '%s' is not a USB port path (such as 1-2.3).\n", port.c_str());
                    return false;
                }
                o.ports.push_back(port);
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        } else if (a == "--logs") {
            if (!value(o.logs)) return false;
        } else if (a == "--results") {
            if (!value(o.results)) return false;
        } else if (a == "/format" || a == "/erasemedia" || a == "/fat16") {
            o.updateOptions.push_back(a);
        } else {
            std::fprintf(stderr, "qvupdater: --station does not take '%s'.\n", a.c_str());
            return false;
        }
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

void OnInterrupt(int) {
    g_interrupts = g_interrupts + 1;
    if (g_wakeWrite >= 0) {
        const char c = 'i';
        [[maybe_unused]] ssize_t n = ::write(g_wakeWrite, &c, 1);
    }
}

void Wake() {
    if (g_wakeWrite >= 0) {
        const char c = 'd';
        [[maybe_unused]] ssize_t n = ::write(g_wakeWrite, &c, 1);
    }
}

struct Worker {
    pid_t pid = -1;
    int out = -1;  // read end of the worker's standard error
    std::string port;
    std::string record;  // where the worker writes its result record
};

// After a worker ends, the player may still leave and come back from its last reset: only an
// absence seen this long after the end counts as unplugging it.
constexpr std::uint64_t kSettleMs = 10000;

class Station {
public:
    explicit Station(StationOptions o) : m_o(std::move(o)), m_tty(::isatty(STDERR_FILENO) == 1) {}

    int Run();

private:
    bool Watched(const std::string& port) const {
        if (m_o.ports.empty()) return true;
        for (const auto& p : m_o.ports) {
            if (qvplat::IsBelowPort(port, p)) return true;
        }
        return false;
    }
    // Ports with a player on them now, with what the device list says of each.
    std::map<std::string, std::string> PresentPlayers();
    void Scan(bool startNew);
    bool PrepareWorkFolder(const std::string& port, std::string& folder);
    bool Spawn(const std::string& port, const std::string& family);
    void ReadWorker(Worker& w);
    void Reap();
    void Draw(bool force);
    void AppendRecord(const qvstation::PortRow& row, const std::string& workerRecord);
    std::string Meaning(int status);

    StationOptions m_o;
    bool m_tty;
    qvstation::Board m_board;
    std::vector<Worker> m_workers;
    // Ports whose update ended: when it ended (steady clock). They are updated again only after
    // the player was seen gone.
    std::map<std::string, std::uint64_t> m_ended;
    std::set<std::string> m_onceSet;  // --once: the ports present at the start
    std::string m_exe;
    std::string m_logsAbs;
    int m_drawnLines = 0;
    std::uint64_t m_lastDraw = 0;
    std::uint64_t m_lastAdvance = 0;
    std::unique_ptr<CQvConfigInfo> m_config;
    std::unique_ptr<CQvResource> m_resource;
};

std::map<std::string, std::string> Station::PresentPlayers() {
    // The simulated computer's clock is virtual and moves only when someone sleeps on it: the
    // station's real waits are passed on to it, so that players it re-plugs or resets come back.
    if (std::strcmp(g_globals.Backend().Name(), "sim") == 0) {
        const std::uint64_t now = SteadyMs();
        const std::uint64_t waited = m_lastAdvance ? now - m_lastAdvance : 0;
        m_lastAdvance = now;
        g_globals.Clock().SleepMs(static_cast<std::uint32_t>(std::min<std::uint64_t>(waited, 60000)));
    }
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

void Station::Scan(bool startNew) {
    const auto present = PresentPlayers();
    const std::uint64_t now = SteadyMs();
    // A finished port whose player is gone (after the settling time) is free again.
    for (auto it = m_ended.begin(); it != m_ended.end();) {
        if (!present.count(it->first) && now - it->second >= kSettleMs) {
            it = m_ended.erase(it);
        } else {
            ++it;
        }
    }
    if (!startNew) return;
    for (const auto& [port, family] : present) {
        if (m_ended.count(port)) continue;
        if (m_o.once && !m_onceSet.count(port)) continue;
        // A named copy: clang before 16 cannot capture a structured binding.
        const auto& wanted = port;
        const bool busy = std::any_of(m_workers.begin(), m_workers.end(), [&](const Worker& w) { return w.port == wanted; });
        if (busy) continue;
        Spawn(port, family);
    }
}

// Each port's worker runs in a folder of its own, with the firmware files copied in from the
// station's folder. What a run keeps of a player between its erase and its restore is not kept
// there: it goes to the program's state folder under the player's identity, so a player that
// failed on one port gets its own copies back on any other, and the next player plugged into
// that port gets none of them. (Copies an older version left in a port's folder are still
// found there and go to their own player only.)
bool Station::PrepareWorkFolder(const std::string& port, std::string& folder) {
    folder = m_logsAbs + "/ports/" + port;
    int e = qvhost::EnsureFolder(m_logsAbs + "/ports", qvhost::Access::Owner);
    if (e == 0) e = qvhost::EnsureFolder(folder, qvhost::Access::Owner);
    if (e != 0) {
        std::fprintf(stderr, "qvupdater: the work folder %s cannot be made: %s\n", folder.c_str(), std::strerror(e));
        return false;
    }
    std::set<std::string> names;
    for (const auto& entry : CQvConfigInfo::ProductDriveTable()) {
        if (!entry.fileName.empty()) names.insert(entry.fileName);
    }
    for (const auto& name : names) {
        std::vector<std::uint8_t> bytes;
        if (qvhost::ReadFile(name, bytes) != 0) continue;  // not in the station's folder: the run says so
        std::vector<std::uint8_t> have;
        if (qvhost::ReadFile(folder + "/" + name, have) == 0 && have == bytes) continue;
        if ((e = qvhost::Replace(folder + "/" + name, bytes.data(), bytes.size(), qvhost::Access::Readable)) != 0) {
            std::fprintf(stderr, "qvupdater: %s cannot be copied to %s: %s\n", name.c_str(), folder.c_str(),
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
    // One log per update: a name that is taken (two updates of a port within one second) gets
    // a number.
    std::string log = m_logsAbs + "/" + port + "_" + stamp + ".log";
    for (int n = 2; fs::exists(fs::symlink_status(log)); ++n)
        log = m_logsAbs + "/" + port + "_" + stamp + "-" + std::to_string(n) + ".log";
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "qvupdater: cannot start an update on %s: %s\n", port.c_str(), std::strerror(errno));
        return false;
    }
    // The worker writes its own result record (the same as `--json` of a single run); the
    // station appends it to the results when the worker is done.
    const std::string record = folder + "/record.json";
    qvhost::Remove(record);
    std::vector<std::string> args = {m_exe, "--port", port, "/autoall", "/silent", "/log", log, "--json", record};
    for (const auto& u : m_o.updateOptions) args.push_back(u);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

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
        const int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, STDIN_FILENO);
            ::dup2(devnull, STDOUT_FILENO);
        }
        ::dup2(fds[1], STDERR_FILENO);
        if (::chdir(folder.c_str()) != 0) _exit(126);
        ::setenv("QVUPDATER_STATION_WORKER", "1", 1);
        ::setenv("QVUPDATER_STATION_FAMILY", family.c_str(), 1);
        ::execv(m_exe.c_str(), argv.data());
        _exit(127);
    }
    ::close(fds[1]);
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    m_workers.push_back({pid, fds[0], port, record});
    m_board.Started(port, family, log, WallMs());
    if (!m_tty) std::fprintf(stderr, "%s\n", m_board.PlainLine(*m_board.Find(port), WallMs()).c_str());
    return true;
}

void Station::ReadWorker(Worker& w) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(w.out, buffer, sizeof buffer);
        if (n > 0) {
            const qvstation::PortRow before = *m_board.Find(w.port);
            if (m_board.Feed(w.port, std::string(buffer, static_cast<std::size_t>(n))) && !m_tty) {
                const qvstation::PortRow& row = *m_board.Find(w.port);
                // Plain output: a line when the step or the mode changes, not at every step.
                if (row.step != before.step || row.mode != before.mode)
                    std::fprintf(stderr, "%s\n", m_board.PlainLine(row, WallMs()).c_str());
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
        m_board.Finished(it->port, status, Meaning(status), WallMs());
        const qvstation::PortRow& row = *m_board.Find(it->port);
        AppendRecord(row, it->record);
        if (!m_tty) std::fprintf(stderr, "%s\n", m_board.PlainLine(row, WallMs()).c_str());
        m_ended[it->port] = SteadyMs();
        it = m_workers.erase(it);
    }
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

void Station::AppendRecord(const qvstation::PortRow& row, const std::string& workerRecord) {
    // The worker's own record; a worker that ended without writing one (it crashed, or it was
    // stopped) gets one made of what the station saw.
    std::string line;
    if (qvhost::ReadFile(workerRecord, line) == 0) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    }
    if (line.empty() || line.front() != '{' || line.find('\n') != std::string::npos) {
        CQvRunRecord record;
        record.m_port = row.port;
        record.m_family = row.family;
        record.m_serialNumber = row.serial;
        record.m_versionBefore = row.before;
        record.m_versionAfter = row.after;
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
    line += "\n";
    // One write of the whole line to a file opened for appending: records of several stations
    // sharing the file never interleave.
    const int fd = ::open(m_o.results.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        std::fprintf(stderr, "qvupdater: the result of %s could not be written to %s: %s\n", row.port.c_str(),
                     m_o.results.c_str(), std::strerror(errno));
    }
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

void Station::Draw(bool force) {
    if (!m_tty) return;
    const std::uint64_t now = SteadyMs();
    if (!force && now - m_lastDraw < 200) return;
    m_lastDraw = now;
    const auto lines = m_board.Table(WallMs(), g_interrupts > 0);
    std::string out;
    if (m_drawnLines > 0) out += "\x1b[" + std::to_string(m_drawnLines) + "F";  // back to the table's first line
    for (const auto& l : lines) out += "\x1b[2K" + l + "\n";
    m_drawnLines = static_cast<int>(lines.size());
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, out.data(), out.size());
}

int Station::Run() {
    char exe[4096];
    const ssize_t len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (len <= 0) {
        std::fprintf(stderr, "qvupdater: cannot find the program's own file: %s\n", std::strerror(errno));
        return 1;
    }
    m_exe.assign(exe, static_cast<std::size_t>(len));
    std::error_code ec;
    fs::create_directories(m_o.logs, ec);
    if (ec || !fs::is_directory(m_o.logs)) {
        std::fprintf(stderr, "qvupdater: the log folder %s cannot be made: %s\n", m_o.logs.c_str(),
                     ec ? ec.message().c_str() : "not a folder");
        return 1;
    }
    m_logsAbs = fs::absolute(m_o.logs).lexically_normal().string();
    while (m_logsAbs.size() > 1 && m_logsAbs.back() == '/') m_logsAbs.pop_back();
    m_config = std::make_unique<CQvConfigInfo>();
    m_resource = std::make_unique<CQvResource>(m_config.get(), 0x0409);

    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
    g_wakeWrite = wake[1];
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    qvplat::IShell& shell = g_globals.Shell();
    const int registration = shell.RegisterDeviceChange([](qvplat::DeviceChange) { Wake(); });

    if (m_o.once) {
        // A player still coming up from a reset or a re-plug counts as present: a simulated
        // computer is given the few seconds of a USB enumeration first.
        if (std::strcmp(g_globals.Backend().Name(), "sim") == 0) g_globals.Clock().SleepMs(3000);
        for (const auto& [port, family] : PresentPlayers()) m_onceSet.insert(port);
        if (m_onceSet.empty()) {
            std::fprintf(stderr, "qvupdater: no player is plugged into a watched port: connect the players and start again.\n");
            shell.UnregisterDeviceChange(registration);
            g_wakeWrite = -1;
            ::close(wake[0]);
            ::close(wake[1]);
            return 53;  // no player found
        }
    }
    if (!m_tty) {
        std::fprintf(stderr, "QvUpdater station: watching %s; logs in %s, results in %s\n",
                     m_o.ports.empty() ? "every port" : "the ports given", m_o.logs.c_str(), m_o.results.c_str());
    }

    int handledInterrupts = 0;
    // The players are looked for when a device came or went, and every few seconds in case a
    // notification was missed; not at every line a worker writes.
    bool scanDue = true;
    std::uint64_t lastScan = 0;
    for (;;) {
        const bool draining = g_interrupts > 0;
        if (g_interrupts > handledInterrupts) {
            handledInterrupts = g_interrupts;
            if (handledInterrupts >= 2) {
                // Second Ctrl-C: the workers stop at their next safe point.
                for (const auto& w : m_workers) ::kill(w.pid, SIGTERM);
            }
        }
        Reap();
        if (!draining && (scanDue || SteadyMs() - lastScan >= 3000)) {
            Scan(true);
            scanDue = false;
            lastScan = SteadyMs();
        }
        Draw(false);
        const bool onceDone = m_o.once && m_workers.empty() &&
                              std::all_of(m_onceSet.begin(), m_onceSet.end(), [&](const std::string& p) {
                                  const auto* row = m_board.Find(p);
                                  return row && row->phase != qvstation::Phase::Running &&
                                         row->phase != qvstation::Phase::Waiting;
                              });
        if ((draining || onceDone) && m_workers.empty()) break;

        std::vector<pollfd> fds;
        fds.push_back({wake[0], POLLIN, 0});
        for (const auto& w : m_workers) {
            if (w.out >= 0) fds.push_back({w.out, POLLIN, 0});
        }
        // Woken by the workers' output, a device change or a signal; the second's tick only
        // redraws the elapsed times and reaps workers whose output closed early.
        const int r = ::poll(fds.data(), fds.size(), 1000);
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
    }
    if (registration) shell.UnregisterDeviceChange(registration);
    Draw(true);
    g_wakeWrite = -1;
    ::close(wake[0]);
    ::close(wake[1]);
    const int failed = m_board.Failed();
    std::fprintf(stderr, "QvUpdater station: %d succeeded, %d failed.\n", m_board.Succeeded(), failed);
    return failed > 125 ? 125 : failed;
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
    StationOptions options;
    if (!ParseStationOptions(argc, argv, options)) {
        StationUsage();
        return kUsageStatus;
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
