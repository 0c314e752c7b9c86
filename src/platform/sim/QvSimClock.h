// The simulated computer's clock. In virtual mode a sleep moves the clock forward at once (with
// a token real pause so that a waiting thread does not spin), while idle time still flows at the
// real pace, so a player that re-enumerates comes back even when nobody waits for it. Sleeps of
// several threads at the same time overlap as they would in real time: the clock moves to the
// latest wake-up time, not by the sum of the sleeps. With a speed factor the clock runs that
// many times faster than real time (1: real speed).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/QvPlatform.h"

namespace qvsim {

// The bandwidth one USB bus (its root hub and the hubs below it) gives all the players on it,
// shared by every process of the machine: a file in the simulated computer's folder holds the
// time until which the bus is taken (on the monotonic clock every process shares) and the bus
// time used so far. A transfer waits for the bus, then takes it for its own time, so N players
// on one bus cannot together go faster than the bus.
class SharedBus {
public:
    // folder: where the bus's file is kept; bus: its number ("1" of the port path "1-2.3").
    SharedBus(const std::string& folder, const std::string& bus);
    ~SharedBus();
    SharedBus(const SharedBus&) = delete;
    SharedBus& operator=(const SharedBus&) = delete;
    bool IsOpen() const { return m_fd >= 0; }
    // Takes the bus for us microseconds (real time) from readyUs on, or from when it is free;
    // returns when the transfer ends.
    std::uint64_t Reserve(std::uint64_t readyUs, std::uint64_t us);
    // The bus time used so far by all the processes, in microseconds (0 without the file).
    static std::uint64_t UsedUs(const std::string& folder, const std::string& bus);
    static std::string FileName(const std::string& folder, const std::string& bus);

private:
    int m_fd = -1;
};

class SimClock final : public qvplat::IClock {
public:
    // speed 0: virtual; speed > 0: scaled real time.
    explicit SimClock(double speed = 0);

    std::uint64_t NowMs() override;
    void SleepMs(std::uint32_t ms) override;
    // A virtual wait is a sleep that ends early when ready() comes true during its token pause;
    // otherwise the clock moves to the deadline. A scaled wait blocks for the scaled time left.
    bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::uint64_t deadlineMs,
                   const std::function<bool()>& ready) override;
    // Time a transfer keeps the bus busy. Slept only by a scaled clock: virtual runs skip it.
    void SleepTransferUs(std::uint64_t us);
    // The same for a command that began at `startUs` (TransferStart()): the device's own work
    // since then overlaps its transfer, so only what is left of the transfer time is slept. The
    // whole command counts as waiting (WaitingMs).
    static std::uint64_t TransferStart();
    // With a bus, the transfer first waits until the bus is free (a scaled clock only).
    void FinishTransferUs(std::uint64_t startUs, std::uint64_t us, SharedBus* bus = nullptr);

    bool IsVirtual() const { return m_speed <= 0; }
    double Speed() const { return m_speed; }
    // Moves a virtual clock forward without sleeping (tests); no effect on a scaled clock.
    void Advance(std::uint64_t ms);
    // Called after every sleep and Advance (outside any lock of the clock).
    void SetTickHook(std::function<void()> hook);
    // Virtual time the clock has moved ahead of real time so far (0 on a scaled clock).
    std::uint64_t SkippedMs() const { return m_skipped.load(); }
    // Transfer time asked for so far, slept or not.
    std::uint64_t TransferUs() const { return m_transferUs.load(); }
    // A scaled clock: real milliseconds during which at least one thread was in a sleep or a
    // timed wait of the clock, or in a transfer (the time a run spent waiting as it must).
    std::uint64_t WaitingMs();

private:
    static std::uint64_t MonotonicMs();
    static std::uint64_t MonotonicUs();
    void Tick();
    // Brackets a real wait of a scaled clock, for WaitingMs.
    void EnterWait(std::uint64_t sinceUs = 0);
    void LeaveWait();
    // Moves a virtual clock so that it reads at least `skippedBefore + ms` ahead of real time.
    void SkipTo(std::uint64_t skippedBefore, std::uint64_t ms);

    double m_speed;
    std::uint64_t m_startReal;
    std::atomic<std::uint64_t> m_skipped{0};
    std::atomic<std::uint64_t> m_transferUs{0};
    std::mutex m_hookMutex;
    std::function<void()> m_hook;
    std::mutex m_waitMutex;
    int m_waiters = 0;
    std::uint64_t m_waitStartUs = 0;
    std::uint64_t m_waitEndUs = 0;
    std::uint64_t m_waitingUs = 0;
};

}  // namespace qvsim
