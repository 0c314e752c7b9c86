// Timing helper of the lab's speed section (runs inside the machine, where busybox has no
// sub-second clock).
//
//   lab_speed stamp CMD ARGS...   runs CMD with its standard output and error on one pipe and
//                                 prints each line as "T CPU LINE": seconds since the start and
//                                 the CPU seconds (user + system) CMD has used so far; then
//                                 "END T CPU STATUS". Exits with CMD's status.
//   lab_speed time CMD ARGS...    runs CMD (its output as it is) and prints "T CPU STATUS".
//                                 Exits with CMD's status.
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

double Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// User + system CPU seconds of a running process, from /proc (clock ticks); -1 when gone.
double CpuOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::strtoull(f.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(f.c_str(), nullptr, 10);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double CpuOfChildren(const rusage& ru) {
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int StatusOf(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0); }

int Stamp(char** argv) {
    int fds[2];
    if (pipe(fds) != 0) return 125;
    const double t0 = Now();
    const pid_t pid = fork();
    if (pid < 0) return 125;
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        execvp(argv[0], argv);
        _exit(127);
    }
    close(fds[1]);
    FILE* in = fdopen(fds[0], "r");
    double lastCpu = 0;
    char* line = nullptr;
    std::size_t room = 0;
    ssize_t n;
    while ((n = getline(&line, &room, in)) > 0) {
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
        const double cpu = CpuOf(pid);
        if (cpu >= 0) lastCpu = cpu;
        std::printf("%.3f %.3f %s\n", Now() - t0, lastCpu, line);
        std::fflush(stdout);
    }
    std::free(line);
    fclose(in);
    int st = 0;
    rusage ru{};
    if (wait4(pid, &st, 0, &ru) != pid) return 125;
    std::printf("END %.3f %.3f %d\n", Now() - t0, CpuOfChildren(ru), StatusOf(st));
    return StatusOf(st);
}

int Time(char** argv) {
    const double t0 = Now();
    const pid_t pid = fork();
    if (pid < 0) return 125;
    if (pid == 0) {
        execvp(argv[0], argv);
        _exit(127);
    }
    int st = 0;
    rusage ru{};
    if (wait4(pid, &st, 0, &ru) != pid) return 125;
    std::printf("%.3f %.3f %d\n", Now() - t0, CpuOfChildren(ru), StatusOf(st));
    return StatusOf(st);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "stamp") == 0) return Stamp(argv + 2);
    if (argc >= 3 && std::strcmp(argv[1], "time") == 0) return Time(argv + 2);
    std::fprintf(stderr, "usage: lab_speed stamp|time CMD ARGS...\n");
    return 2;
}
