// What the simulated computer notices without being asked: another process replacing a
// player's state (seen through the folder's watch), and a player coming back after a reset while
// nobody calls in (the watcher sleeps until the transition is due). And the clock: sleeps of two
// threads at once overlap, and a real-time run sleeps the bus time of each transfer.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "SimTestSupport.h"

namespace {

using namespace simtest;
using qvemu::Mode;
using qvplat::DeviceChange;
using qvplat::Handle;

// Waits in real time, without calling into the computer, until its events hold `change`.
bool EventComes(qvsim::SimComputer& sim, DeviceChange change, std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
        const auto ev = sim.Events();
        if (std::any_of(ev.begin(), ev.end(), [&](const qvsim::SimEvent& e) { return e.change == change; })) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(SimWatch, AnotherProcessesChangeIsReloadedOnlyAfterItHappened) {
    TempDir t;
    MakePlayer(t.path + "/p0");
    qvsim::PlayerFolder mine, theirs;
    std::string error;
    ASSERT_TRUE(mine.Open(t.path + "/p0", error)) << error;
    ASSERT_TRUE(theirs.Open(t.path + "/p0", error)) << error;
    ASSERT_GE(mine.ChangeFd(), 0);
    EXPECT_FALSE(mine.Refresh(error));
    // Its own save is no change from outside.
    mine.Lock();
    mine.Player().Unplug();
    ASSERT_TRUE(mine.Save(error));
    mine.Unlock();
    EXPECT_FALSE(mine.Refresh(error));
    // The other one's save is.
    theirs.Lock();
    ASSERT_TRUE(theirs.Refresh(error));
    EXPECT_FALSE(theirs.Player().IsPlugged());
    theirs.Player().Plug();
    ASSERT_TRUE(theirs.Save(error));
    theirs.Unlock();
    mine.Lock();
    EXPECT_TRUE(mine.Refresh(error));
    EXPECT_TRUE(mine.Player().IsPlugged());
    EXPECT_FALSE(mine.Refresh(error));
    mine.Unlock();
}

TEST(SimWatch, WatcherNoticesAnotherProcessAndATransitionDueWithoutBeingCalled) {
    TempDir t;
    MakePlayer(t.path + "/p0");
    qvsim::Options options;  // with the watcher
    options.usbStick = false;
    qvsim::SimComputer sim(t.path, options);
    ASSERT_EQ(sim.PlayerMode(0), Mode::Hostlink);
    sim.ClearEvents();
    {
        // Another process pulls the cable.
        qvsim::PlayerFolder other;
        std::string error;
        ASSERT_TRUE(other.Open(t.path + "/p0", error)) << error;
        other.Lock();
        other.Player().Unplug();
        ASSERT_TRUE(other.Save(error));
        other.Unlock();
    }
    EXPECT_TRUE(EventComes(sim, DeviceChange::Removal, std::chrono::seconds(5)));

    // Plugged in again: the player arrives after its re-enumeration delay, which the watcher
    // sleeps towards by itself.
    sim.WithPlayer(0, [](qvemu::Player& p) {
        p.Timings().reenumerationMs = 300;
        p.Plug();
    });
    sim.ClearEvents();
    EXPECT_TRUE(EventComes(sim, DeviceChange::Arrival, std::chrono::seconds(5)));
}

TEST(SimClock, SleepsOfTwoThreadsAtOnceOverlap) {
    // Two sleeps that begin together are the same four seconds, not eight. Whether they really
    // begin together is up to the scheduler (a loaded machine may take many tries), so several
    // tries are allowed.
    bool overlapped = false;
    for (int attempt = 0; attempt < 50 && !overlapped; ++attempt) {
        qvsim::SimClock clock;  // virtual
        const std::uint64_t t0 = clock.NowMs();
        std::atomic<int> ready{0};
        std::thread other([&] {
            ++ready;
            while (ready.load() < 2) std::this_thread::yield();
            clock.SleepMs(4000);
        });
        ++ready;
        while (ready.load() < 2) std::this_thread::yield();
        clock.SleepMs(4000);
        other.join();
        const std::uint64_t took = clock.NowMs() - t0;
        EXPECT_GE(took, 4000u);
        overlapped = took < 7000u;
    }
    EXPECT_TRUE(overlapped);
    // One after the other they add up.
    qvsim::SimClock clock;
    const std::uint64_t t0 = clock.NowMs();
    clock.SleepMs(1000);
    clock.SleepMs(1000);
    EXPECT_GE(clock.NowMs() - t0, 2000u);
}

TEST(SimClock, WaitsEndWhenTheirEventComesOrRunTheirCourse) {
    {
        qvsim::SimClock clock;  // virtual
        qvplat::QvEvent event;
        const std::uint64_t t0 = clock.NowMs();
        EXPECT_FALSE(event.Wait(clock, 60000));  // nobody sets it: a minute passes in virtual time
        EXPECT_GE(clock.NowMs() - t0, 60000u);
        event.Set();
        const std::uint64_t t1 = clock.NowMs();
        EXPECT_TRUE(event.Wait(clock, 600000));  // already set: no time passes for it
        EXPECT_LT(clock.NowMs() - t1, 1000u);
    }
    {
        // In real time the waiter wakes when the event is set, long before its time-out.
        qvsim::SimClock clock(1);
        qvplat::QvEvent event;
        const auto t0 = std::chrono::steady_clock::now();
        std::thread setter([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            event.Set();
        });
        EXPECT_TRUE(event.Wait(clock, 60000));
        setter.join();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    }
}

TEST(SimTransfer, RealTimeCommandsTakeTheirBusTime) {
    TempDir t;
    MakePlayer(t.path + "/p0");
    qvsim::Options options = QuietOptions();
    options.speed = 1;
    options.usbStick = false;
    qvsim::SimComputer sim(t.path, options);
    const auto letters = sim.PlayerLetters(0);
    ASSERT_FALSE(letters.empty());
    Handle h = qvplat::kInvalidHandle;
    ASSERT_EQ(sim.Storage().OpenVolume(letters[0], h), 0);
    // 2 MiB read back at 35 MB/s: about 60 ms on the bus.
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::uint8_t> data(2u << 20);
    std::size_t done = 0;
    ASSERT_EQ(sim.Storage().ReadAt(h, 0, data.data(), data.size(), done), 0);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(done, data.size());
    EXPECT_GE(took, std::chrono::milliseconds(55));
    EXPECT_GE(sim.GetClock().TransferUs(), 59000u);
    EXPECT_GE(sim.GetClock().WaitingMs(), 55u);
    sim.Storage().Close(h);
}

}  // namespace
