// The performance figures of the whole program against the emulated player, each printed with
// its goal and as a ratio to a reference measured in the same run. It measures and prints; it
// never fails because of a figure (exit status 0 unless it could not measure at all).
//
//   qv_bench BUILD_DIR [SECTION...]   sections: hold command instructions realtime memory fat format
//                                     (all of them when none is named)
//
// Whole-program runs start BUILD_DIR/bin/qvupdater unattended (/autoall /silent /log) in a
// folder of its own, against a player made for the run in the simulated computer
// (QVUPDATER_SIM), as a production line would.
#include <fcntl.h>
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QvMkfw.h"
#include "config/QvConfigInfo.h"
#include "transport/ddi/QvDdiCommands.h"
#include "transport/scsi/QvScsi_Nt.h"
#include "foundation/QvFormat.h"
#include "foundation/QvGlobals.h"
#include "foundation/QvOwner.h"
#include "media/QvFormatter.h"
#include "media/QvSDisk.h"
#include "platform/sim/QvSimComputer.h"
#include "platform/sim/QvSimPlayerFolder.h"

// Runs the benchmark sections named on the command line; main looks each one up in a map and calls
// its function. The sections that measure the whole program build a Rig (temporary folder,
// emulated player, firmware files, log path), launch a process with Start, and take status, times
// and peak memory from Finish. The command, fat and format sections call the program's classes
// inside this process instead; command and format install a backend in g_globals for that and put
// a null backend in its place at the end. Figures go out through Report. g_build has to be set
// before a section runs, because the paths of the programs and of the kit are formed from it.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// Absolute path of the build folder, set once by main. Rig::Make, UpdaterArgs and
// ReferenceInstructions read it, and it has to be absolute because Start changes the child's
// working folder before the exec: a relative path would then be looked up from the work folder.
std::string g_build;

// Seconds on the monotonic clock. The zero point is arbitrary, so a single value means nothing and
// just differences are used; setting the system's date during a run does not disturb them.
double Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::uint64_t NowMs() { return static_cast<std::uint64_t>(Now() * 1000.0); }

// One line of the report: the figure, its goal and the ratio (below 1 meets the goal).
void Report(const std::string& figure, const std::string& measured, const std::string& goal, double ratio,
            const std::string& note = {}) {
    // A figure without a goal passes NAN, and a division by a zero reference gives infinity; both
    // print as "n/a". For a measured 50 us against a goal of 100 us the caller passes 0.5 and the
    // line shows 0.500.
    char ratioText[32];
    if (std::isfinite(ratio)) std::snprintf(ratioText, sizeof ratioText, "%.3f", ratio);
    else std::snprintf(ratioText, sizeof ratioText, "n/a");
    std::printf("  %-44s %-22s goal %-26s ratio to goal %-7s %s\n", figure.c_str(), measured.c_str(), goal.c_str(),
                ratioText, note.c_str());
    // Flushed per figure, because some sections take minutes and stdout is block-buffered when it
    // goes to a pipe or file.
    std::fflush(stdout);
}

// A folder that is removed again.
struct TempDir {
    fs::path path;
    explicit TempDir(const std::string& what) {
        // mkdtemp replaces the six X characters in place, so it needs this writable string and not
        // a temporary's c_str(). When it fails, path stays empty; Rig::Make tests for that, and
        // the destructor then removes nothing.
        std::string t = (fs::temp_directory_path() / ("qvbench-" + what + "-XXXXXX")).string();
        if (::mkdtemp(t.data())) path = t;
    }
    ~TempDir() {
        // The error_code overload keeps remove_all from throwing, which inside a destructor would
        // end the program.
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

bool WriteFile(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Gives an empty string when the file does not exist or cannot be read. Callers depend on this:
// BenchHold polls a log that the updater may not have created yet, and SampleThreads reads files
// of threads that may have ended meanwhile.
std::string ReadText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// ---------------------------------------------------------------------------------------------
// A player and a work folder for one unattended run.

struct RunSetup {
    std::uint32_t imageBytes = 0;      // firmware.sb of this size; 0: the sample kit's
    std::uint64_t capacityMiB = 512;   // large enough for three system drives of 20 MiB images
    // How long the emulated player takes for these steps, in milliseconds. Make copies the three
    // values into the timings saved with the player. BenchHold raises the erase to 10000, and
    // BenchCommand sets the data store time to 0 so that its command has no wait in it.
    std::uint32_t janusInitMs = 4000;
    std::uint32_t dataStoreInitMs = 3000;
    std::uint32_t eraseMediaMs = 200;
};

// One run's surroundings, all below the temporary folder: "player" holds the emulated device,
// "work" the firmware files and run.log. The folder goes away with the Rig, so whatever is wanted
// from the log, the statistics or the profile has to be read or copied out before the Rig leaves
// scope.
struct Rig {
    TempDir dir{"run"};
    fs::path player, work, log;
    std::uint64_t imageBytes = 0;

    // Fills the work folder, creates the player and stores its timings. It needs updater.sb,
    // firmware-old.sb and, for the sample case, firmware.sb in the kit folder of the build. On
    // false, error says why and the rig must not be used for a run.
    bool Make(const RunSetup& setup, std::string& error) {
        if (dir.path.empty()) {
            error = "no temporary folder";
            return false;
        }
        player = dir.path / "player";
        work = dir.path / "work";
        log = work / "run.log";
        fs::create_directories(work);
        const fs::path kit = fs::path(g_build) / "kit";
        fs::copy_file(kit / "updater.sb", work / "updater.sb");
        if (setup.imageBytes == 0) {
            fs::copy_file(kit / "firmware.sb", work / "firmware.sb");
        } else {
            // Builds a firmware file of the requested size. An empty result means Build failed and
            // is expected to have filled error; the text below is set just for the case in which
            // error is still empty, such as a failed write.
            qvmkfw::Spec spec;
            spec.layout = qvmkfw::Layout::New;
            spec.product = {1, 2, 0};
            spec.component = {1, 2, 0};
            spec.size = setup.imageBytes;
            const std::vector<std::uint8_t> file = qvmkfw::Build(spec, error);
            if (file.empty() || !WriteFile(work / "firmware.sb", file)) {
                if (error.empty()) error = "cannot write the firmware file";
                return false;
            }
        }
        // Taken from the file on disk, so it also holds for the sample kit, where setup.imageBytes
        // is 0. RunUnderCallgrind and BenchMemory use this size in their figures.
        imageBytes = fs::file_size(work / "firmware.sb");
        qvsim::PlayerSetup ps;
        ps.capacityMiB = setup.capacityMiB;
        // The system drives already have the size the program asks for this image, so that the
        // data drive the player keeps leaves room for them.
        const std::uint64_t configured = 5120 * 1024;
        // Images below 5,242,880 bytes keep that configured size; from there on the drive is the
        // image plus 15 %. An image of exactly 5,242,880 bytes already takes the second branch and
        // gives 6,029,312; one of 20,971,520 bytes gives 24,117,248.
        const std::uint64_t systemBytes =
            configured > imageBytes ? configured : static_cast<std::uint64_t>(static_cast<double>(imageBytes) * 1.15);
        ps.allocation = qvsim::ProductAllocation(false, 0);
        // Rounds the size up to a multiple of 2048 for the entries of type 1; the others keep what
        // ProductAllocation gave them. For example 5,000,001 bytes become 2442 units of 2048, that
        // is 5,001,216.
        for (auto& entry : ps.allocation)
            if (entry.type == 1) entry.sizeBytes = (systemBytes + 2047) / 2048 * 2048;
        // The player starts out with firmware-old.sb, while the work folder holds the file the
        // updater is to install.
        if (!qvsim::ReadWholeFile((kit / "firmware-old.sb").string(), ps.firmwareFile, error)) return false;
        if (!qvsim::CreatePlayer(player.string(), ps, NowMs(), error)) return false;
        // The updater runs in another process and learns of the player just by its folder, so the
        // timings have to be saved there before Start. The change is made between Lock and Unlock,
        // and the result of Save is kept so that Unlock runs on failure too.
        qvsim::PlayerFolder folder;
        if (!folder.Open(player.string(), error)) return false;
        folder.Lock();
        qvemu::Timing t = folder.Player().Timings();
        t.janusInitMs = setup.janusInitMs;
        t.dataStoreInitMs = setup.dataStoreInitMs;
        t.eraseMediaMs = setup.eraseMediaMs;
        folder.Player().SetTimings(t);
        const bool saved = folder.Save(error);
        folder.Unlock();
        return saved;
    }
};

// What Finish learned about a process. The defaults describe one that could not be started: status
// -1 equals no exit code, so Completed and the callgrind check reject it.
struct Outcome {
    bool started = false;
    int status = -1;
    double wall = 0;
    double cpu = 0;
    long maxRssKb = 0;
};

// Starts a program with the environment plus `env`, in `cwd`, its output thrown away.
pid_t Start(const std::vector<std::string>& argv, const fs::path& cwd, const std::map<std::string, std::string>& env) {
    // The parent returns at once with the child's pid, or with -1 when fork fails, which Finish
    // turns into "not started". The rest of the function runs in the child and does not return.
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // _exit and not exit: the child holds a copy of the parent's unflushed stdout buffer, and exit
    // would print that text a second time. Status 126 means the work folder could not be entered,
    // 127 that the program could not be executed; both reach the caller as an ordinary exit
    // status.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("QT_QPA_PLATFORM");
    // Applied after the display variables are removed, so a caller could still set one of them
    // through env. The final 1 lets these values replace inherited ones.
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
    }
    // execvp wants a null-terminated array of char*. The pointers lead into the strings of argv,
    // which stay alive until the exec replaces the process.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
}

// Waits for the child and reaps it, so it may be called once per pid. `started` is a value of
// Now() from the launch, and the wall time runs from it to the return of wait4.
Outcome Finish(pid_t pid, double started) {
    Outcome o;
    o.started = pid > 0;
    if (pid <= 0) return o;
    int st = 0;
    rusage ru{};
    // wait4 is used because it reports the resource usage of this one child;
    // getrusage(RUSAGE_CHILDREN) would mix in the earlier runs. An interrupted wait is simply
    // repeated.
    while (::wait4(pid, &st, 0, &ru) < 0 && errno == EINTR) {
    }
    o.wall = Now() - started;
    // A death by signal is folded into the status as a shell does it: SIGKILL, signal 9, gives
    // 137. A killed run therefore can't pass for status 0.
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    o.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    // Linux gives the peak resident size in units of 1024 bytes; BenchMemory multiplies
    // accordingly.
    o.maxRssKb = ru.ru_maxrss;
    return o;
}

// Command line of an unattended run whose log goes to rig.log. The log is the channel by which the
// benchmarks follow the run, since Start sends the program's output to /dev/null. eraseMedia adds
// the step that BenchHold measures.
std::vector<std::string> UpdaterArgs(const Rig& rig, bool eraseMedia = false) {
    std::vector<std::string> args = {(fs::path(g_build) / "bin" / "qvupdater").string(), "/autoall", "/silent"};
    if (eraseMedia) args.push_back("/erasemedia");
    args.insert(args.end(), {"/log", rig.log.string()});
    return args;
}

// Points the updater at the rig's player. Speed 1 is passed by the sections that need real time, 0
// by those whose headings speak of virtual time. The statistics variable is set when a path is
// given, which BenchRealTime does.
std::map<std::string, std::string> SimEnv(const Rig& rig, double speed, const fs::path& stats = {}) {
    std::map<std::string, std::string> env{{"QVUPDATER_SIM", rig.player.string()},
                                           {"QVUPDATER_SIM_SPEED", QvFormat("%g", speed)}};
    if (!stats.empty()) env["QVUPDATER_SIM_STATS"] = stats.string();
    return env;
}

// Asks for both signs of success, exit status 0 and the "*Complete" text in the log, so a program
// that ends early with status 0 is not counted as a finished update.
bool Completed(const Rig& rig, const Outcome& o) {
    return o.status == 0 && ReadText(rig.log).find("*Complete") != std::string::npos;
}

// Reads pairs of a word and a number until the first one that does not parse; a repeated key keeps
// its last value. A missing file gives an empty map, so callers test with count() before they use
// operator[], which would insert a 0.
std::map<std::string, double> ReadStats(const fs::path& p) {
    std::map<std::string, double> out;
    std::ifstream in(p);
    std::string key;
    double value = 0;
    while (in >> key >> value) out[key] = value;
    return out;
}

// ---------------------------------------------------------------------------------------------
// CPU share while the player holds one command for 10 s (the Janus initialization).

struct ThreadTimes {
    std::map<std::string, double> byName;  // seconds on the processor, per thread name
};

// Adds up nothing itself: it takes a snapshot of the processor time each thread has used since it
// began, and the caller subtracts two snapshots. If the process is already gone, the map is empty.
ThreadTimes SampleThreads(pid_t pid) {
    ThreadTimes t;
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(base.c_str());
    if (!d) return t;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string task = base + "/" + e->d_name;
        std::string name = ReadText(task + "/comm");
        while (!name.empty() && name.back() == '\n') name.pop_back();
        // The first number in schedstat is the thread's time on the processor in nanoseconds, much
        // finer than the clock ticks in /proc/PID/stat. That matters here: 0.2 % of a core over 8
        // s is just 16 ms. A thread that ended after the listing gives empty text and counts as 0.
        std::istringstream ss(ReadText(task + "/schedstat"));
        double ns = 0;
        ss >> ns;
        // The thread id is part of the key because threads can share a name; without it their
        // times would merge and a thread could not be matched between two snapshots.
        t.byName[name + "#" + e->d_name] += ns / 1e9;
    }
    ::closedir(d);
    return t;
}

// Starts an update with a 10 s media erase, waits for the log to show the command, and compares
// two thread snapshots taken 8 s apart inside the hold. The difference is split by thread name
// into the program's own share and that of the simulated computer, which lives in the same
// process.
void BenchHold() {
    std::printf("CPU while the player holds one command for 10 s (the media erase, real time)\n");
    Rig rig;
    std::string error;
    RunSetup setup;
    setup.eraseMediaMs = 10000;
    if (!rig.Make(setup, error)) {
        std::printf("  cannot set up the player: %s\n", error.c_str());
        return;
    }
    const double t0 = Now();
    const pid_t pid = Start(UpdaterArgs(rig, true), rig.work, SimEnv(rig, 1));
    // The hold starts when the program logs the command; the window is its middle 8 seconds.
    const std::string marker = "Sending Vendor-Specific SCSI Write cmd: 0x07(7)";
    double seen = 0;
    // Polls every 20 ms for the marker, for at most 180 s. The process is checked first, so a run
    // that dies early is reported with its log's end and does not use up the whole time. waitpid
    // has then already reaped the child, which is why Finish is not called on that path.
    while (Now() - t0 < 180) {
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) == pid) {
            const std::string log = ReadText(rig.log);
            std::printf("  the run ended before the command was sent (status %d); the log's end:\n%s\n",
                        WIFEXITED(st) ? WEXITSTATUS(st) : -1, log.substr(log.size() > 1500 ? log.size() - 1500 : 0).c_str());
            return;
        }
        if (ReadText(rig.log).find(marker) != std::string::npos) {
            seen = Now();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Still 0 when the loop ran out of time. The child is killed and then reaped through Finish,
    // so it does not linger as a zombie and no longer uses the folder when the Rig removes it.
    if (seen == 0) {
        ::kill(pid, SIGKILL);
        Finish(pid, t0);
        std::printf("  the command was never sent\n");
        return;
    }
    // Leaves out the first second, with the work around sending the command. The window then runs
    // from about 1 s to 9 s of the 10 s hold and ends before the player answers.
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(1000));
    const ThreadTimes a = SampleThreads(pid);
    const double ta = Now();
    std::this_thread::sleep_for(std::chrono::milliseconds(8000));
    const ThreadTimes b = SampleThreads(pid);
    const double tb = Now();
    // Lets the update run to its end before the figures are worked out; Completed can then tell
    // whether the measured run was a good one.
    const Outcome o = Finish(pid, t0);
    double own = 0, sim = 0;
    // Time used inside the window, per thread. A thread missing from the first snapshot began
    // within the window, so its whole time counts. Names that start with "qvsim-" go to the
    // simulated computer, the others to the program.
    for (const auto& [name, seconds] : b.byName) {
        auto it = a.byName.find(name);
        const double used = seconds - (it == a.byName.end() ? 0 : it->second);
        (name.rfind("qvsim-", 0) == 0 ? sim : own) += used;
    }
    const double span = tb - ta;
    // Per cent of one core: 0.016 s used in a span of 8 s is 0.2 %, which is a ratio to the goal
    // of 1.000.
    const double ownShare = own / span * 100, simShare = sim / span * 100;
    Report("program's own share of a core", QvFormat("%.3f %%", ownShare), "<= 0.2 %", ownShare / 0.2);
    Report("with the simulated computer's threads", QvFormat("%.3f %%", ownShare + simShare), "(for information)", NAN,
           QvFormat("simulated computer %.3f %%", simShare));
    if (!Completed(rig, o)) std::printf("  note: the run did not complete (status %d)\n", o.status);
}

// ---------------------------------------------------------------------------------------------
// Per-command overhead of the transport: a no-data vendor command through the emulator.

class FileLogger : public CQvBaseToLogger {
public:
    explicit FileLogger(const fs::path& p) : CQvBaseToLogger("CQvLogger"), m_file(std::fopen(p.c_str(), "w")) {}
    ~FileLogger() override {
        if (m_file) std::fclose(m_file);
    }
    // Reports success even when the file could not be opened, so logging can't make a command
    // fail. Each line is flushed at once; any line the transport logs during the timed loop
    // therefore counts as part of its overhead.
    QvResult Log(const std::string& text) override {
        if (!m_file) return 0;
        std::fputs(text.c_str(), m_file);
        std::fputs("\r\n", m_file);
        std::fflush(m_file);
        return 0;
    }

private:
    std::FILE* m_file;
};

class BenchOwner : public CQvOwner {
public:
    // Supplies the error object, a logger that writes to a file, and a default configuration;
    // progress, resources, command line and stop event are null. The getters hand out addresses of
    // members, so the owner has to outlive the object that uses it.
    explicit BenchOwner(const fs::path& log) : m_logger(log) {}
    CQvError* GetError() override { return &m_error; }
    CQvBaseToLogger* GetLogger() override { return &m_logger; }
    CQvProgress* GetProgress() override { return nullptr; }
    CQvConfigInfo* GetConfig() override { return &m_config; }
    CQvBaseToResource* GetResource() override { return nullptr; }
    CQvBaseToCmdLineProcessor* GetCmdLine() override { return nullptr; }
    std::uint16_t GetFirmwareLanguage() override { return 0x0409; }
    qvplat::QvEvent* GetStopEvent() override { return nullptr; }
    CQvError m_error;
    FileLogger m_logger;
    CQvConfigInfo m_config;
};

// Times the same command twice, once through CQvScsi_Nt and once straight into the simulated
// storage, and reports the difference as the transport's cost. With 30 us and 12 us a command the
// overhead is 18 us, a ratio of 0.180.
void BenchCommand() {
    std::printf("Per-command overhead of the transport (no-data vendor command through the emulator)\n");
    Rig rig;
    std::string error;
    RunSetup setup;
    setup.dataStoreInitMs = 0;  // the command under test: C1 43 with nothing to wait for
    if (!rig.Make(setup, error)) {
        std::printf("  cannot set up the player: %s\n", error.c_str());
        return;
    }
    qvsim::Options options;
    options.speed = 1;
    auto computer = std::make_unique<qvsim::SimComputer>(rig.player.string(), options);
    // Kept because ownership moves to g_globals on the next line. The pointer is valid until
    // SetBackend is called again at the end of the function.
    qvsim::SimComputer* sim = computer.get();
    g_globals.SetBackend(std::move(computer));
    {
        // The owner is declared before the transport so that it is destroyed after it. The
        // enclosing block ends both before the simulated computer is replaced.
        BenchOwner owner(rig.dir.path / "command.log");
        CQvScsi_Nt scsi(&owner);
        if (scsi.FindDriveLetter(0, 0) != QV_OK) {
            std::printf("  the player was not found\n");
        } else {
            constexpr int kCommands = 4000;
            CQvInitializeDataStore command(0);
            // Through the transport.
            for (int i = 0; i < 200; ++i) scsi.SendDdiCommand(command);
            double t = Now();
            int failed = 0;
            for (int i = 0; i < kCommands; ++i) failed += scsi.SendDdiCommand(command) != QV_OK;
            const double viaTransport = (Now() - t) / kCommands;
            // The same call made by the caller itself, without the transport.
            std::vector<std::uint8_t> buffer(qvplat::spt::kHeaderSize, 0);
            // Rebuilds the request from zeros for every call, because the buffer is both input and
            // output and would otherwise carry the last reply into the next request. The fields
            // are written as single bytes, which is enough while each value stays below 256; a
            // longer structure or timeout would need wider writes.
            auto direct = [&] {
                std::fill(buffer.begin(), buffer.end(), 0);
                buffer[0] = 44;
                buffer[qvplat::spt::kOffCdbLength] = 16;
                buffer[qvplat::spt::kOffSenseInfoLength] = 18;
                buffer[qvplat::spt::kOffTimeOut] = 120;
                buffer[qvplat::spt::kOffDataBufferOffset] = qvplat::spt::kOffData;
                buffer[qvplat::spt::kOffSenseInfoOffset] = qvplat::spt::kOffSense;
                buffer[qvplat::spt::kOffTotalLength] = static_cast<std::uint8_t>(buffer.size());
                buffer[qvplat::spt::kOffCdb] = 0xC1;
                buffer[qvplat::spt::kOffCdb + 1] = 0x43;
                return sim->Storage().ScsiPassThrough(scsi.m_handle, buffer.data(), buffer.size());
            };
            // The direct calls pass scsi.m_handle themselves, so the handle is opened here first.
            scsi.Open();
            for (int i = 0; i < 200; ++i) direct();
            t = Now();
            for (int i = 0; i < kCommands; ++i) failed += direct() != 0;
            const double viaBackend = (Now() - t) / kCommands;
            // Seconds to microseconds. The emulator's own time is in both averages and cancels
            // out; the result may come out slightly negative through noise when the overhead is
            // tiny.
            const double overheadUs = (viaTransport - viaBackend) * 1e6;
            Report("transport overhead per command", QvFormat("%.1f us", overheadUs), "<= 100 us", overheadUs / 100,
                   QvFormat("(%.1f us a command, ", viaTransport * 1e6) + QvFormat("%.1f us of it in the emulator)", viaBackend * 1e6));
            if (failed) std::printf("  note: %d commands failed\n", failed);
        }
    }
    g_globals.SetBackend(qvplat::CreateNullBackend());
}

// ---------------------------------------------------------------------------------------------
// Instructions per byte written and verified (callgrind) against memcpy + memcmp.

bool HaveValgrind() { return std::system("valgrind --version >/dev/null 2>&1") == 0; }

// Instructions of a whole process under callgrind (all its threads); 0 on failure.
double Callgrind(const std::vector<std::string>& argv, const fs::path& cwd, const std::map<std::string, std::string>& env,
                 const fs::path& out, int* status = nullptr) {
    // The "--" ends valgrind's own options, so arguments of the measured program are not taken for
    // them. valgrind passes on the exit status of that program, which is what *status receives.
    std::vector<std::string> args = {"valgrind", "--tool=callgrind", "--callgrind-out-file=" + out.string(), "--"};
    args.insert(args.end(), argv.begin(), argv.end());
    const Outcome o = Finish(Start(args, cwd, env), Now());
    if (status) *status = o.status;
    std::istringstream in(ReadText(out));
    std::string line;
    double total = 0;
    while (std::getline(in, line)) {
        // Takes the first number after the colon on a "totals:" or "summary:" line; if there are
        // several such lines, the last one counts. Without a profile there is no such line and the
        // result stays 0.
        if (line.rfind("totals:", 0) == 0 || line.rfind("summary:", 0) == 0) total = std::atof(line.c_str() + line.find(':') + 1);
    }
    return total;
}

// Instructions of the yardstick for n bytes, its start-up taken out.
double ReferenceInstructions(std::uint64_t bytes, const fs::path& dir) {
    const std::string memref = (fs::path(g_build) / "bench" / "qv_bench_memref").string();
    // With 0 bytes the yardstick still loads, fills its 1 MiB source and allocates its target, but
    // does not enter the copy loop. Subtracting that run leaves the instructions of memcpy and
    // memcmp with their loop.
    const double empty = Callgrind({memref, "0"}, dir, {}, dir / "ref0.out");
    const double full = Callgrind({memref, std::to_string(bytes)}, dir, {}, dir / "ref.out");
    return full - empty;
}

struct InstructionRun {
    double instructions = 0;
    std::uint64_t bytes = 0;  // bytes written and verified
    bool ok = false;
};

// Makes one complete update under callgrind and returns its instructions with the bytes it
// handled. An imageBytes of 0 selects the sample kit. When ok is false the numbers may be partial
// and are not to be used for a figure.
InstructionRun RunUnderCallgrind(std::uint32_t imageBytes) {
    InstructionRun r;
    Rig rig;
    std::string error;
    RunSetup setup;
    setup.imageBytes = imageBytes;
    if (!rig.Make(setup, error)) {
        std::printf("  cannot set up the player: %s\n", error.c_str());
        return r;
    }
    int status = -1;
    r.instructions = Callgrind(UpdaterArgs(rig), rig.work, SimEnv(rig, 0), rig.dir.path / "run.out", &status);
    // QV_BENCH_KEEP=DIR keeps the profile of each run there, for callgrind_annotate.
    if (const char* keep = std::getenv("QV_BENCH_KEEP")) {
        // Has to happen here, since the profile disappears with the Rig on return. With the
        // error_code overload a missing target folder loses the copy but does not stop the
        // benchmark. The sample kit is saved as callgrind-0.out.
        std::error_code ec;
        fs::copy_file(rig.dir.path / "run.out", fs::path(keep) / QvFormat("callgrind-%u.out", imageBytes),
                      fs::copy_options::overwrite_existing, ec);
    }
    const std::string log = ReadText(rig.log);
    std::size_t verified = 0;
    // Each "(PASS) Verified" in the log stands for one image written and read back. With three of
    // them and an image of 5,242,880 bytes, r.bytes is 15,728,640. The search resumes one
    // character after each hit, so none is counted twice.
    for (std::size_t at = log.find("(PASS) Verified"); at != std::string::npos; at = log.find("(PASS) Verified", at + 1))
        ++verified;
    r.bytes = verified * rig.imageBytes;
    r.ok = status == 0 && log.find("*Complete") != std::string::npos && r.instructions > 0;
    if (!r.ok) std::printf("  note: the run under callgrind did not complete (status %d)\n", status);
    return r;
}

void BenchInstructions() {
    std::printf("Host instructions per byte written and verified (callgrind, whole unattended run, virtual time)\n");
    if (!HaveValgrind()) {
        std::printf("  valgrind is not installed: no figure (apt-get install valgrind)\n");
        return;
    }
    const InstructionRun kit = RunUnderCallgrind(0);
    const InstructionRun five = RunUnderCallgrind(5u << 20);
    const InstructionRun twenty = RunUnderCallgrind(20u << 20);
    TempDir dir("ref");
    // Reference instructions per byte, measured for the same number of bytes as the run it is
    // compared with. This costs two callgrind runs per call, so the value for five is kept in
    // ref5. No bytes at all gives NAN, which Report shows as n/a.
    auto perByteRef = [&](std::uint64_t bytes) { return bytes ? ReferenceInstructions(bytes, dir.path) / bytes : NAN; };
    const double ref5 = perByteRef(five.bytes);
    if (kit.ok) {
        const double ratio = kit.instructions / kit.bytes / perByteRef(kit.bytes);
        Report("whole run, sample kit", QvFormat("%.0f x memcpy+memcmp", ratio), "(for information)", NAN,
               QvFormat("%.1f instructions a byte", kit.instructions / kit.bytes));
    }
    // Includes the fixed cost of the whole run, start-up and all, spread over a small image. That
    // is why its goal is 10 and the marginal figure's goal is 3.
    if (five.ok) {
        const double ratio = five.instructions / five.bytes / ref5;
        Report("whole run, 5 MiB image", QvFormat("%.2f x memcpy+memcmp", ratio), "<= 10 x", ratio / 10,
               QvFormat("%.2f instructions a byte", five.instructions / five.bytes));
    }
    if (five.ok && twenty.ok && twenty.bytes > five.bytes) {
        // The difference of the two runs removes what does not depend on the image size. With
        // three verified copies in each run it covers 62,914,560 - 15,728,640 = 47,185,920 bytes.
        // The condition above also keeps the unsigned subtraction from wrapping.
        const std::uint64_t bytes = twenty.bytes - five.bytes;
        const double marginal = (twenty.instructions - five.instructions) / static_cast<double>(bytes);
        const double ratio = marginal / perByteRef(bytes);
        Report("write and verify (5 to 20 MiB, marginal)", QvFormat("%.2f x memcpy+memcmp", ratio), "<= 3 x", ratio / 3,
               QvFormat("%.2f instructions a byte", marginal));
    }
}

// ---------------------------------------------------------------------------------------------
// Real-time wall time against the mandated waits plus the modelled transfer time.

void BenchRealTime() {
    std::printf("Wall time of a real-time run (QVUPDATER_SIM_SPEED=1) against its mandated waits plus the modelled\n"
                "transfer: the time during which some thread of the run sat in a sleep or timed wait of the clock, or\n"
                "the bus carried data (the simulated clock keeps that sum)\n");
    for (const std::uint32_t mib : {1u, 5u, 20u}) {
        RunSetup setup;
        setup.imageBytes = mib << 20;
        Rig real;
        std::string error;
        if (!real.Make(setup, error)) {
            std::printf("  cannot set up the player: %s\n", error.c_str());
            return;
        }
        const fs::path stats = real.dir.path / "stats";
        const Outcome r = Finish(Start(UpdaterArgs(real), real.work, SimEnv(real, 1, stats)), Now());
        auto rs = ReadStats(stats);
        const std::string figure = QvFormat("%u MiB image", mib);
        // Tested before the values are read, because rs["waiting_ms"] on a missing key would yield
        // 0 and the ratio would be a division by zero.
        if (!Completed(real, r) || !rs.count("waiting_ms")) {
            Report(figure, QvFormat("%.2f s", r.wall), "<= 1.02 x", NAN,
                   rs.count("waiting_ms") ? "the run did not complete" : "the simulated computer gave no statistics");
            continue;
        }
        const double waits = rs["waiting_ms"] / 1000.0;
        const double transfer = rs["transfer_us"] / 1e6;
        // The transfer is already part of the waiting time, so it is printed but not added. A run
        // of 10.1 s with 10 s of waiting gives 1.01, and 1.01 / 1.02 is a ratio to the goal of
        // 0.990.
        const double ratio = r.wall / waits;
        Report(figure, QvFormat("%.3f x", ratio), "<= 1.02 x waits + transfer", ratio / 1.02,
               QvFormat("(%.2f s wall, ", r.wall) + QvFormat("%.2f s waiting, ", waits) +
                   QvFormat("%.2f s of it transfer)", transfer));
    }
}

// ---------------------------------------------------------------------------------------------
// Peak memory of an unattended run against the image size.

void BenchMemory() {
    std::printf("Peak memory of an unattended run (virtual time)\n");
    // The 0 stands for the sample kit; it stays 0 when shifted, and Rig::Make then copies the
    // kit's firmware file.
    for (const std::uint32_t mib : {0u, 1u, 5u, 20u}) {
        Rig rig;
        std::string error;
        RunSetup setup;
        setup.imageBytes = mib << 20;
        if (!rig.Make(setup, error)) {
            std::printf("  cannot set up the player: %s\n", error.c_str());
            return;
        }
        const Outcome o = Finish(Start(UpdaterArgs(rig), rig.work, SimEnv(rig, 0)), Now());
        // Both sides are in units of 1,000,000 bytes. An image of 20,971,520 bytes counts as 20.97
        // MB and allows 40 + 1.5 x 20.97 = 71.5 MB.
        const double peakMb = static_cast<double>(o.maxRssKb) * 1024 / 1e6;
        const double image = static_cast<double>(rig.imageBytes) / 1e6;
        const double goal = 40 + 1.5 * image;
        Report(mib ? QvFormat("%u MiB image", mib) : "sample kit", QvFormat("%.1f MB", peakMb), QvFormat("<= 40 MB + 1.5 x %.1f MB", image),
               peakMb / goal, Completed(rig, o) ? "" : "(the run did not complete)");
    }
}

// ---------------------------------------------------------------------------------------------
// FAT layout computation: the worst case.

void BenchFat() {
    std::printf("FAT layout computation\n");
    double worst = 0;
    std::uint32_t worstSectors = 0;
    for (const std::uint32_t t : {0xFFFFFFFFu, 0xFC0000u - 1, 8000u, 8101u, 0x400000u, 0x3FFFFFu}) {
        double best = 1e9;
        for (int i = 0; i < 5; ++i) {
            const double t0 = Now();
            CQvSDisk disk(t, 512, 0);
            const double took = Now() - t0;
            best = std::min(best, took);
            if (disk.GetLastError() != QV_OK && i == 0) std::printf("  note: layout of %u sectors failed\n", t);
        }
        if (best > worst) {
            worst = best;
            worstSectors = t;
        }
    }
    Report("worst case", QvFormat("%.2f ms", worst * 1000), "< 30 ms", worst * 1000 / 30, QvFormat("(%u sectors)", worstSectors));
}

// ---------------------------------------------------------------------------------------------
// The formatter against mkfs.fat, both writing for real into a file of the same size.

class FileLink : public CQvFormatterLink {
public:
    // Creates an empty file of the full disk size. ftruncate reserves no blocks, so even the
    // largest size takes up just what the formatter writes, and unwritten sectors read as zeros.
    // If sizing fails, the descriptor is closed and set to -1, so later reads and writes return
    // errors.
    FileLink(const fs::path& path, std::uint64_t sectors) : m_sectors(sectors) {
        m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (m_fd >= 0 && ::ftruncate(m_fd, static_cast<off_t>(sectors * 512)) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~FileLink() override {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool Ok() const { return m_fd >= 0; }
    QvResult ReadCapacity(std::uint32_t& lastLba, std::uint32_t& blockLength) override {
        // The last address, not the count: 8388608 sectors give 8388607. The largest size used
        // here, 0xFFFFFFFF sectors, still fits into 32 bits.
        lastLba = static_cast<std::uint32_t>(m_sectors - 1);
        blockLength = 512;
        return 0;
    }
    QvResult WriteVolumeSectors(CQvByteArray& data, std::uint32_t count, std::uint32_t start, std::uint32_t) override {
        // Widened before the multiplication, so a large count does not overflow 32 bits. data must
        // hold at least this many bytes. A short write is treated as an error just like a failed
        // one.
        const std::size_t n = std::size_t{count} * 512;
        return ::pwrite(m_fd, data.GetData(), n, static_cast<off_t>((Base() + start) * 512)) == static_cast<ssize_t>(n)
                   ? 0
                   : QV_E_WRITE_SECTOR;
    }
    QvResult ReadVolumeSectors(CQvByteArray& data, std::uint32_t count, std::uint32_t start, std::uint32_t) override {
        const std::size_t n = std::size_t{count} * 512;
        return ::pread(m_fd, data.GetData(), n, static_cast<off_t>((Base() + start) * 512)) == static_cast<ssize_t>(n)
                   ? 0
                   : QV_E_READ_SECTOR;
    }
    // Open and OpenPhysicalDrive choose what sector numbers mean from here on: relative to the
    // volume after Open, relative to the whole disk after OpenPhysicalDrive. Nothing is really
    // opened; Base reads the flag.
    QvResult Open() override {
        m_volume = true;
        return 0;
    }
    QvResult Lock(int) override { return 0; }
    QvResult Unlock(int) override { return 0; }
    QvResult Close() override { return 0; }
    QvResult ReleaseVolume(int) override { return 0; }
    QvResult OpenPhysicalDrive(std::uint16_t, std::uint16_t) override {
        m_volume = false;
        return 0;
    }
    QvResult GetDriveGeometry(qvplat::DiskGeometry& g) override {
        g.bytesPerSector = 512;
        g.sectorsPerTrack = 63;
        g.tracksPerCylinder = 255;
        // One cylinder is 63 x 255 = 16065 sectors and the rest is dropped, so 8388608 sectors
        // give 522 cylinders.
        g.cylinders = static_cast<std::int64_t>(m_sectors / (63 * 255));
        g.mediaType = 11;
        return 0;
    }
    // Accepts the layout without writing anything. Base and Describe therefore know of a partition
    // just from what has been written to sector 0 of the file.
    QvResult SetDriveLayout(const qvplat::DiskGeometry&, std::uint32_t, std::uint8_t, std::uint32_t) override { return 0; }
    std::uint8_t GetFileSystemChoice() override { return 0; }
    std::string GetRecoverImagePath() override { return {}; }
    std::int16_t GetDeviceMode() override { return 5; }

    // Boot sector facts of the volume the formatter wrote: FAT type and cluster size.
    bool Describe(std::uint64_t& start, std::uint64_t& sectors, bool& fat32, unsigned& perCluster, unsigned& reserved) {
        std::uint8_t mbr[512];
        if (::pread(m_fd, mbr, 512, 0) != 512) return false;
        start = 0;
        if (mbr[510] == 0x55 && mbr[511] == 0xAA && mbr[450] != 0)
            start = mbr[454] | (mbr[455] << 8) | (mbr[456] << 16) | (std::uint64_t(mbr[457]) << 24);
        std::uint8_t b[512];
        if (::pread(m_fd, b, 512, static_cast<off_t>(start * 512)) != 512) return false;
        perCluster = b[13];
        reserved = b[14] | (b[15] << 8);
        // FAT32 leaves the 16-bit FAT size at zero and keeps the size in a wider field, so zero
        // here identifies it. The sector count works the same way: the 16-bit field is used when
        // it is set, otherwise the 32-bit one.
        const unsigned fat16Size = b[22] | (b[23] << 8);
        fat32 = fat16Size == 0;
        const std::uint32_t small = b[19] | (b[20] << 8);
        sectors = small ? small : (b[32] | (b[33] << 8) | (b[34] << 16) | (std::uint64_t(b[35]) << 24));
        return perCluster != 0;
    }

private:
    // File sector at which the current sector numbering starts. The MBR is read afresh on each
    // call, so a partition entry written a moment ago counts at once; without a signature or
    // partition type the base is 0. Start bytes 00 08 00 00 mean 2048, so volume sector 10 lands
    // at byte 2058 x 512 = 1,053,696.
    std::uint64_t Base() const {
        if (!m_volume) return 0;
        std::uint8_t mbr[512];
        if (::pread(m_fd, mbr, 512, 0) != 512 || mbr[510] != 0x55 || mbr[511] != 0xAA || mbr[450] == 0) return 0;
        return mbr[454] | (mbr[455] << 8) | (mbr[456] << 16) | (std::uint64_t(mbr[457]) << 24);
    }
    std::uint64_t m_sectors;
    int m_fd = -1;
    bool m_volume = true;
};

// Fixed answers for the formatting benchmark: a constant system kind, with device notices, locks
// and automount changes doing nothing or returning ENOTSUP, so the host's settings are left alone.
class KindShell : public qvplat::IShell {
public:
    int GetOsKind() override { return 4; }
    bool IsMtpCapable() override { return false; }
    bool HasUpdatePrivilege() override { return true; }
    int RegisterDeviceChange(std::function<void(qvplat::DeviceChange)>) override { return 0; }
    void UnregisterDeviceChange(int) override {}
    void NotifyMediaRemoved(char) override {}
    void NotifyMediaInserted(char) override {}
    int SaveAndDisableAutomount() override { return ENOTSUP; }
    int RestoreAutomount() override { return ENOTSUP; }
    int AcquireInstanceLock(const std::string&) override { return 0; }
    void ReleaseInstanceLock() override {}
    int RaiseOtherInstance(const std::string&) override { return ENOTSUP; }
    void SetRaiseHandler(std::function<void()>) override {}
    std::string GetTempFolder() override { return "/tmp"; }
    std::string GetDriverRuleFolder() override { return "/tmp"; }
    std::string GetOsErrorText(int error) override { return std::strerror(error); }
};

// A null backend with two parts replaced: the shell with its fixed system kind, and a clock that
// does not really wait. Storage and the other services come from the null backend it owns; the
// formatter's disk access goes through FileLink instead.
class LinuxKindBackend : public qvplat::IBackend {
public:
    const char* Name() const override { return "bench"; }
    qvplat::IStorage& Storage() override { return m_null->Storage(); }
    qvplat::IHid& Hid() override { return m_null->Hid(); }
    qvplat::IRecovery& Recovery() override { return m_null->Recovery(); }
    qvplat::IMtp& Mtp() override { return m_null->Mtp(); }
    qvplat::IShell& Shell() override { return m_shell; }
    qvplat::IClock& Clock() override { return m_clock; }

private:
    // The formatter's waits are the device's and are counted by the real-time figure; here the
    // clock only counts them, so the figure is the formatting work itself.
    class CountingClock : public qvplat::IClock {
    public:
        // Time moves just when SleepMs is called. A wait that sleeps between checks ends at once,
        // but a loop that polled NowMs without sleeping would not end.
        std::uint64_t NowMs() override { return m_now; }
        void SleepMs(std::uint32_t ms) override { m_now += ms; }
        std::uint64_t m_now = 0;
    };
    std::unique_ptr<qvplat::IBackend> m_null = qvplat::CreateNullBackend();
    KindShell m_shell;
    CountingClock m_clock;
};

// Gives the formatter a place for its error and nothing more; the other objects are null and the
// language is 0. Having no logger also keeps log writing out of the timing.
class QuietOwner : public CQvOwner {
public:
    CQvError* GetError() override { return &m_error; }
    CQvBaseToLogger* GetLogger() override { return nullptr; }
    CQvProgress* GetProgress() override { return nullptr; }
    CQvConfigInfo* GetConfig() override { return nullptr; }
    CQvBaseToResource* GetResource() override { return nullptr; }
    CQvBaseToCmdLineProcessor* GetCmdLine() override { return nullptr; }
    std::uint16_t GetFirmwareLanguage() override { return 0; }
    qvplat::QvEvent* GetStopEvent() override { return nullptr; }
    CQvError m_error;
};

void BenchFormat() {
    std::printf("Formatter against mkfs.fat (real writes into a file of the same size on both sides; the formatter's\n"
                "waits for the device are left out, mkfs.fat is started without a shell)\n");
    if (std::system("command -v mkfs.fat >/dev/null 2>&1") != 0) {
        std::printf("  mkfs.fat is not installed: no figure (apt-get install dosfstools)\n");
        return;
    }
    // Installed before the formatter is created, so the formatter's waits go to the counting
    // clock. The null backend at the end of the function takes its place again.
    g_globals.SetBackend(std::make_unique<LinuxKindBackend>());
    TempDir dir("format");
    // Sizes of 4 GiB, 32 GiB and just under 2 TiB, in sectors of 512 bytes.
    for (const std::uint64_t sectors : {std::uint64_t{8388608}, std::uint64_t{67108864}, std::uint64_t{0xFFFFFFFF}}) {
        const double gib = static_cast<double>(sectors) * 512 / (1u << 30);
        const fs::path ours = dir.path / "ours.img", theirs = dir.path / "mkfs.img";
        double oursSeconds = 0;
        std::uint64_t start = 0, volumeSectors = 0;
        bool fat32 = true;
        unsigned perCluster = 0, reserved = 0;
        {
            // link and owner are declared before the formatter, which holds pointers to both, and
            // so outlive it. The timing below covers Format alone, not the creation of the file.
            FileLink link(ours, sectors);
            QuietOwner owner;
            CQvFormatter formatter(&owner, &link);
            const double t0 = Now();
            const QvResult r = formatter.Format(false, nullptr, 0, 0);
            oursSeconds = Now() - t0;
            if (r != QV_OK || !link.Describe(start, volumeSectors, fat32, perCluster, reserved)) {
                std::printf("  the formatter failed on %.0f GiB (%d)\n", gib, r);
                continue;
            }
        }
        // The block above has closed the file, so removing it frees its disk space before mkfs.fat
        // writes its own. After a failure the file stays, to be truncated in the next round or
        // removed with the folder.
        fs::remove(ours);
        // mkfs.fat on a file as large as the volume, with the same type and cluster size, started
        // without a shell.
        {
            const int fd = ::open(theirs.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            // Sized by the volume and not by the disk: when the formatter made a partition, the
            // sectors in front of it are not part of what mkfs.fat has to format.
            if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(volumeSectors * 512)) != 0) {
                std::printf("  cannot make the image for mkfs.fat\n");
                if (fd >= 0) ::close(fd);
                continue;
            }
            ::close(fd);
        }
        // Passes on the FAT type, cluster size and reserved sectors that Describe found, so both
        // sides lay out a similar file system and the times can be compared.
        std::vector<std::string> args = {"mkfs.fat", "-F", fat32 ? "32" : "16", "-s", std::to_string(perCluster), "-R",
                                         std::to_string(reserved), "-f", "2", "-S", "512", theirs.string()};
        std::vector<char*> argv;
        // The pointers lead into the strings of args, which must not be changed or grown before
        // the spawn.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const double t0 = Now();
        // Returns an error number directly and does not set errno; pid is valid when it is 0. The
        // measured time spans the process start, the formatting and the exit of mkfs.fat.
        const int spawned = posix_spawnp(&pid, "mkfs.fat", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        int st = 0;
        if (spawned == 0) ::waitpid(pid, &st, 0);
        const double theirSeconds = Now() - t0;
        fs::remove(theirs);
        if (spawned != 0 || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            std::printf("  mkfs.fat failed on %.0f GiB\n", gib);
            continue;
        }
        // Above 1 the formatter here is the slower one: 0.30 s against 0.20 s prints as 1.50 x
        // mkfs.fat. No goal is set, so the ratio column shows n/a.
        Report(QvFormat("%.0f GiB", gib) + (fat32 ? " FAT32" : " FAT16"), QvFormat("%.2f x mkfs.fat", oursSeconds / theirSeconds),
               "(for information)", NAN, QvFormat("(%.3f s, ", oursSeconds) + QvFormat("mkfs.fat %.3f s)", theirSeconds));
    }
    g_globals.SetBackend(qvplat::CreateNullBackend());
}

}  // namespace

// Returns 2 for a missing argument, a build folder without the updater, or an unknown section
// name. Figures that miss their goal do not change the status 0.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: qv_bench BUILD_DIR [hold|command|instructions|realtime|memory|fat|format]...\n");
        return 2;
    }
    g_build = fs::absolute(argv[1]).string();
    if (!fs::exists(fs::path(g_build) / "bin" / "qvupdater")) {
        std::fprintf(stderr, "qv_bench: %s/bin/qvupdater is missing; build first\n", g_build.c_str());
        return 2;
    }
    std::vector<std::string> sections(argv + 2, argv + argc);
    // The default order puts the sections that run at real-time speed, hold and realtime, at the
    // end.
    if (sections.empty()) sections = {"command", "fat", "format", "memory", "instructions", "hold", "realtime"};
    const std::map<std::string, std::function<void()>> all = {
        {"hold", BenchHold},         {"command", BenchCommand}, {"instructions", BenchInstructions},
        {"realtime", BenchRealTime}, {"memory", BenchMemory},   {"fat", BenchFat},
        {"format", BenchFormat}};
    // Runs the sections in the order given, and a name given twice runs twice. Names are looked up
    // one at a time, so an unknown one stops the program after the sections before it have already
    // run.
    for (const std::string& s : sections) {
        auto it = all.find(s);
        if (it == all.end()) {
            std::fprintf(stderr, "qv_bench: no section %s\n", s.c_str());
            return 2;
        }
        it->second();
        std::printf("\n");
    }
    return 0;
}
