// The simulated computer's clock. In virtual mode a sleep moves the clock forward at once (with
// a token real pause so that a waiting thread does not spin), while idle time still flows at the
// real pace, so a player that re-enumerates comes back even when nobody waits for it. With a
// speed factor the clock runs that many times faster than real time (1: real speed).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/QvPlatform.h"

namespace qvsim {

class SimClock final : public qvplat::IClock {
public:
    // speed 0: virtual; speed > 0: scaled real time.
    explicit SimClock(double speed = 0);

    std::uint64_t NowMs() override;
    void SleepMs(std::uint32_t ms) override;

    bool IsVirtual() const { return m_speed <= 0; }
    // Moves a virtual clock forward without sleeping (tests); no effect on a scaled clock.
    void Advance(std::uint64_t ms);
    // Called after every sleep and Advance (outside any lock of the clock).
    void SetTickHook(std::function<void()> hook);
    // Total virtual time skipped by sleeps so far.
    std::uint64_t SkippedMs() const { return m_skipped.load(); }

private:
    static std::uint64_t MonotonicMs();
    void Tick();

    double m_speed;
    std::uint64_t m_startReal;
    std::atomic<std::uint64_t> m_skipped{0};
    std::mutex m_hookMutex;
    std::function<void()> m_hook;
};

}  // namespace qvsim
