#include "platform/sim/QvSimClock.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace qvsim {

SimClock::SimClock(double speed) : m_speed(speed), m_startReal(MonotonicMs()) {}

std::uint64_t SimClock::MonotonicMs() {
    // The monotonic clock is shared by every process of the machine, so two processes that
    // share a player agree roughly on its time.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

std::uint64_t SimClock::NowMs() {
    const std::uint64_t real = MonotonicMs();
    if (m_speed <= 0) return real + m_skipped.load();
    const double elapsed = static_cast<double>(real - m_startReal) * m_speed;
    return m_startReal + static_cast<std::uint64_t>(elapsed);
}

void SimClock::SleepMs(std::uint32_t ms) {
    if (m_speed > 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(static_cast<std::int64_t>(ms * 1000.0 / m_speed)));
        Tick();
        return;
    }
    if (ms == 0) {
        std::this_thread::yield();
        return;
    }
    m_skipped.fetch_add(ms);
    // A token pause: enough that a thread polling in slices leaves the processor to the thread
    // it waits for, far below the time skipped.
    std::this_thread::sleep_for(std::chrono::microseconds(std::min<std::uint32_t>(ms * 20u, 2000u)));
    Tick();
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
        hook = m_hook;
    }
    if (hook) hook();
}

}  // namespace qvsim
