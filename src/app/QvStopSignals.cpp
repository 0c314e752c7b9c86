#include "app/QvStopSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

std::atomic<int> g_first{0};
int g_pipe[2] = {-1, -1};
std::function<void(int)> g_onFirst;

void OnSignal(int signal) {
    int expected = 0;
    if (!g_first.compare_exchange_strong(expected, signal)) {
        // The second: at once, with one line that says why (only async-signal-safe calls here).
        static const char text[] = "Stopped at once by a second signal.\n";
        [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text, sizeof text - 1);
        ::_exit(128 + signal);
    }
    const char c = static_cast<char>(signal);
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &c, 1);
}

}  // namespace

void QvInstallStopSignals(std::function<void(int)> onFirst) {
    if (g_pipe[0] >= 0 || ::pipe2(g_pipe, O_CLOEXEC) != 0) return;
    g_onFirst = std::move(onFirst);
    std::thread([] {
        char c = 0;
        while (::read(g_pipe[0], &c, 1) != 1) {
        }
        if (g_onFirst) g_onFirst(static_cast<unsigned char>(c));
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

int QvStopSignal() { return g_first.load(); }

const char* QvStopSignalName(int signal) {
    switch (signal) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        default: return "a signal";
    }
}
