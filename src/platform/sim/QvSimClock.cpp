/*
 * Keeps the time of the simulated computer and the time its USB buses are taken. Virtual time is
 * the real monotonic clock plus a skipped amount that sleeps and waits push forward; scaled time
 * is the real time since construction multiplied by the speed. Sleeps, timed waits that were not
 * met and advances end in the tick hook, which lets the owner act on the new time. Real waits of a
 * scaled clock are bracketed so that overlapping ones are counted once, and transfers may queue on
 * a bus file locked between processes.
 */
#include "platform/sim/QvSimClock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace qvsim {

namespace {

// A virtual sleep's real pause: enough that a thread waiting for another one leaves it the
// processor, far below the time skipped.
std::chrono::microseconds TokenPause(std::uint64_t ms) {
    // The pause is 20 microseconds for each virtual millisecond, at most 2000: a 10 ms sleep
    // pauses 200 microseconds, and one of 100 ms or more pauses 2 ms.
    return std::chrono::microseconds(std::min<std::uint64_t>(ms * 20u, 2000u));
}

}  // namespace

SimClock::SimClock(double speed) : m_speed(speed), m_startReal(MonotonicMs()) {}

std::uint64_t SimClock::MonotonicMs() {
    // The monotonic clock is shared by every process of the machine, so two processes that
    // share a player agree roughly on its time.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

std::uint64_t SimClock::MonotonicUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

// Only the first of several overlapping waits opens the interval, and only the last LeaveWait
// closes it. Two threads waiting from 0 to 30 ms and from 10 to 50 ms add 50 ms, not 70.
void SimClock::EnterWait(std::uint64_t sinceUs) {
    std::lock_guard<std::mutex> lock(m_waitMutex);
    // A wait that began in the past counts from then, but not twice over the last one.
    if (m_waiters++ == 0) m_waitStartUs = sinceUs ? std::max(sinceUs, m_waitEndUs) : MonotonicUs();
}

void SimClock::LeaveWait() {
    std::lock_guard<std::mutex> lock(m_waitMutex);
    if (--m_waiters == 0) {
        m_waitEndUs = MonotonicUs();
        if (m_waitEndUs > m_waitStartUs) m_waitingUs += m_waitEndUs - m_waitStartUs;
    }
}

std::uint64_t SimClock::WaitingMs() {
    std::lock_guard<std::mutex> lock(m_waitMutex);
    const std::uint64_t open = m_waiters > 0 ? MonotonicUs() - m_waitStartUs : 0;
    return (m_waitingUs + open) / 1000u;
}

std::uint64_t SimClock::NowMs() {
    const std::uint64_t real = MonotonicMs();
    if (m_speed <= 0) return real + m_skipped.load();
    const double elapsed = static_cast<double>(real - m_startReal) * m_speed;
    return m_startReal + static_cast<std::uint64_t>(elapsed);
}

void SimClock::SkipTo(std::uint64_t skippedBefore, std::uint64_t ms) {
    const std::uint64_t target = skippedBefore + ms;
    std::uint64_t current = m_skipped.load();
    // A failed exchange reloads the current value, and the loop ends once another thread has
    // reached the target. Two threads that both sleep 100 ms from a skip of 0 leave it at 100.
    while (current < target && !m_skipped.compare_exchange_weak(current, target)) {
    }
}

void SimClock::SleepMs(std::uint32_t ms) {
    if (m_speed > 0) {
        EnterWait();
        std::this_thread::sleep_for(std::chrono::microseconds(static_cast<std::int64_t>(ms * 1000.0 / m_speed)));
        LeaveWait();
        Tick();
        return;
    }
    if (ms == 0) {
        std::this_thread::yield();
        return;
    }
    // Read before the pause, so that skips made by other threads during it overlap this sleep
    // instead of adding to it.
    const std::uint64_t before = m_skipped.load();
    std::this_thread::sleep_for(TokenPause(ms));
    SkipTo(before, ms);
    Tick();
}

bool SimClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::uint64_t deadlineMs,
                         const std::function<bool()>& ready) {
    if (ready()) return true;
    std::uint64_t now = NowMs();
    if (now >= deadlineMs) return false;
    if (m_speed > 0) {
        EnterWait();
        bool came = false;
        while (now < deadlineMs && !came) {
            const auto left = std::chrono::microseconds(
                static_cast<std::int64_t>(static_cast<double>(deadlineMs - now) * 1000.0 / m_speed) + 1);
            came = cv.wait_for(lock, left, ready);
            now = NowMs();
        }
        LeaveWait();
        if (came) return true;
    } else {
        const std::uint64_t before = m_skipped.load();
        const std::uint64_t ms = deadlineMs - now;
        if (cv.wait_for(lock, TokenPause(ms), ready)) return true;
        // Nothing came during the pause: the wait runs its whole course in virtual time.
        SkipTo(before, ms);
    }
    // The hook runs without the caller's mutex, since it may need locks of its own. The state can
    // change meanwhile, so ready() is asked once more under the lock.
    lock.unlock();
    Tick();
    lock.lock();
    return ready();
}

void SimClock::SleepTransferUs(std::uint64_t us) {
    if (us == 0) return;
    m_transferUs.fetch_add(us);
    if (m_speed > 0) {
        EnterWait();
        std::this_thread::sleep_for(std::chrono::microseconds(static_cast<std::int64_t>(static_cast<double>(us) / m_speed)));
        LeaveWait();
    }
}

std::uint64_t SimClock::TransferStart() { return MonotonicUs(); }

std::string SharedBus::FileName(const std::string& folder, const std::string& bus) {
    return folder + "/.qvsim-bus-" + bus;
}

SharedBus::SharedBus(const std::string& folder, const std::string& bus) {
    m_fd = ::open(FileName(folder, bus).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
}

SharedBus::~SharedBus() {
    if (m_fd >= 0) ::close(m_fd);
}

std::uint64_t SharedBus::Reserve(std::uint64_t readyUs, std::uint64_t us) {
    if (m_fd < 0) return readyUs + us;
    ::flock(m_fd, LOCK_EX);
    std::uint64_t state[2] = {0, 0};  // busy until, used so far
    if (::pread(m_fd, state, sizeof state, 0) != static_cast<ssize_t>(sizeof state)) state[0] = state[1] = 0;
    // A transfer ready at 1000 that needs 500 on a bus taken until 1200 runs from 1200 to 1700.
    // The exclusive file lock makes this read and update one step for all processes.
    const std::uint64_t begin = std::max(readyUs, state[0]);
    state[0] = begin + us;
    state[1] += us;
    [[maybe_unused]] const ssize_t n = ::pwrite(m_fd, state, sizeof state, 0);
    ::flock(m_fd, LOCK_UN);
    return begin + us;
}

std::uint64_t SharedBus::UsedUs(const std::string& folder, const std::string& bus) {
    const int fd = ::open(FileName(folder, bus).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    std::uint64_t state[2] = {0, 0};
    ::flock(fd, LOCK_SH);
    const bool whole = ::pread(fd, state, sizeof state, 0) == static_cast<ssize_t>(sizeof state);
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return whole ? state[1] : 0;
}

void SimClock::FinishTransferUs(std::uint64_t startUs, std::uint64_t us, SharedBus* bus) {
    m_transferUs.fetch_add(us);
    if (m_speed <= 0) return;
    // From the host's side the command's whole time on the device is waiting: its data on the
    // bus and the device's work, which overlap. On a shared bus the data waits for its turn.
    const std::uint64_t scaled = static_cast<std::uint64_t>(static_cast<double>(us) / m_speed);
    const std::uint64_t end = bus ? bus->Reserve(startUs, scaled) : startUs + scaled;
    EnterWait(startUs);
    const std::uint64_t now = MonotonicUs();
    if (end > now) std::this_thread::sleep_for(std::chrono::microseconds(end - now));
    LeaveWait();
}

void SimClock::Advance(std::uint64_t ms) {
    if (m_speed > 0) return;
    m_skipped.fetch_add(ms);
    Tick();
}

void SimClock::SetTickHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(m_hookMutex);
    m_hook = std::move(hook);
}

void SimClock::Tick() {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(m_hookMutex);
        // Calling a copy leaves the mutex free, so the hook itself may replace the hook.
        hook = m_hook;
    }
    if (hook) hook();
}

}  // namespace qvsim
