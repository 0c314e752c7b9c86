// Players named by their USB port: port paths, a simulated computer bound to one port, and the
// device list the production-line station watches.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "SimTestSupport.h"
#include "config/QvProduct.h"
#include "platform/QvPlatform.h"
#include "platform/sim/QvSimClock.h"

namespace {

using simtest::MakePlayer;
using simtest::TempDir;

TEST(PortPaths, WhatIsAPortPath) {
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {"1-2", true}, {"1-2.3", true}, {"12-1.2.3.4", true}, {"3-10", true},
        {"", false}, {"1", false}, {"1-", false}, {"-1", false}, {"1-2.", false}, {"1.2-3", false},
        {"1-2-3", false}, {"01-2", false}, {"1-02", false}, {"1-2/../x", false}, {"1-2 ", false},
        {"a-b", false}, {"1-1.1.1.1.1.1.1.1", false} /* deeper than USB allows */,
    };
    for (const auto& c : cases) EXPECT_EQ(qvplat::IsUsbPortPath(c.text), c.valid) << c.text;
}

TEST(PortPaths, BelowAPortMeansThePortOrAHubOnIt) {
    EXPECT_TRUE(qvplat::IsBelowPort("1-2", "1-2"));
    EXPECT_TRUE(qvplat::IsBelowPort("1-2.3", "1-2"));
    EXPECT_TRUE(qvplat::IsBelowPort("1-2.3.1", "1-2"));
    EXPECT_FALSE(qvplat::IsBelowPort("1-20", "1-2"));   // another port that shares the digits
    EXPECT_FALSE(qvplat::IsBelowPort("1-2", "1-2.3"));
    EXPECT_FALSE(qvplat::IsBelowPort("2-2", "1-2"));
    EXPECT_FALSE(qvplat::IsBelowPort("1-2", ""));
}

// Three players: two numbered by their place in the folder, one with a port of its own.
struct ThreePlayers : ::testing::Test {
    TempDir dir;
    void SetUp() override {
        MakePlayer(dir.path + "/a");
        MakePlayer(dir.path + "/b", qvemu::Family::Osprey, qvemu::Mode::Recovery);
        MakePlayer(dir.path + "/c");
        std::string error;
        ASSERT_TRUE(qvsim::WritePlayerPort(dir.path + "/c", "3-1.4", error)) << error;
    }
};

TEST_F(ThreePlayers, EveryPlayerHasItsPortAndTheDeviceListShowsThem) {
    qvsim::Options o;
    o.watcher = false;
    qvsim::SimComputer sim(dir.path, o);
    ASSERT_EQ(sim.PlayerCount(), 3u);
    EXPECT_EQ(sim.PlayerPort(0), "1-1");
    EXPECT_EQ(sim.PlayerPort(1), "1-2");
    EXPECT_EQ(sim.PlayerPort(2), "3-1.4");
    std::map<std::string, qvplat::UsbDeviceEntry> byPort;
    for (const auto& d : sim.Shell().EnumerateUsbDevices()) byPort[d.port] = d;
    ASSERT_TRUE(byPort.count("1-1") && byPort.count("1-2") && byPort.count("3-1.4"));
    EXPECT_EQ(byPort["1-1"].vendorId, qvproduct::kUsbVendorId);
    EXPECT_EQ(byPort["1-1"].productId, qvproduct::kUsbProductId);
    EXPECT_EQ(byPort["1-2"].productId, qvproduct::kHidRecoveryPid1) << byPort["1-2"].description;  // an Osprey recovers through HID
    // The other makers' devices are on the list too, on ports of their own.
    EXPECT_GT(byPort.size(), 3u);
}

TEST_F(ThreePlayers, BoundToAPortEveryServiceShowsOnlyItsPlayer) {
    qvsim::Options o;
    o.watcher = false;
    qvsim::SimComputer sim(dir.path, o);
    const std::uint32_t before = sim.Storage().GetLogicalDrives();
    EXPECT_EQ(sim.BindToPort("1-2/../1-1"), EINVAL);
    EXPECT_EQ(sim.BoundPort(), "");
    ASSERT_EQ(sim.BindToPort("3-1"), 0);
    EXPECT_EQ(sim.BoundPort(), "3-1");
    ASSERT_EQ(sim.PlayerCount(), 1u);
    EXPECT_EQ(sim.PlayerFolderPath(0), dir.path + "/c");
    // C: stays; of the USB disks only the bound player's remain (no stick, not player a).
    const std::uint32_t after = sim.Storage().GetLogicalDrives();
    EXPECT_TRUE(after & (1u << ('C' - 'A')));
    EXPECT_LT(__builtin_popcount(after), __builtin_popcount(before));
    for (char letter = 'D'; letter <= 'Z'; ++letter) {
        if (!(after & (1u << (letter - 'A')))) continue;
        std::string id;
        ASSERT_EQ(sim.Storage().GetUsbInstanceId(letter, id), 0);
        EXPECT_NE(id.find("VID_F05A"), std::string::npos) << letter << " " << id;
    }
    EXPECT_TRUE(sim.Hid().EnumerateInterfaces().empty());  // the Osprey and the other HID device are elsewhere
    for (const auto& d : sim.Shell().EnumerateUsbDevices()) EXPECT_TRUE(qvplat::IsBelowPort(d.port, "3-1")) << d.port;
}

TEST_F(ThreePlayers, BoundToTheOspreyPortItsRecoveryDeviceIsTheOnlyOne) {
    qvsim::Options o;
    o.watcher = false;
    qvsim::SimComputer sim(dir.path, o);
    ASSERT_EQ(sim.BindToPort("1-2"), 0);
    ASSERT_EQ(sim.PlayerCount(), 1u);
    const auto devices = sim.Shell().EnumerateUsbDevices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].port, "1-2");
    EXPECT_EQ(sim.Storage().GetLogicalDrives(), 1u << ('C' - 'A'));
}

// Players on one bus share its bandwidth, whichever process moves their data: a transfer waits
// until the bus is free. Each object below stands for another process's view of the bus.
// A station's simulated computer scans the folder while qvsim makes a new player in it: the
// player never shows up on the default port of its place before its own port is written.
TEST(PortPaths, APlayerMadeWithAPortIsNeverSeenOnAnother) {
    TempDir dir;
    for (int round = 0; round < 5; ++round) {
        const std::string player = dir.path + "/p" + std::to_string(round);
        std::atomic<bool> done{false};
        std::atomic<int> withoutPort{0};
        std::thread scanner([&] {
            while (!done)
                if (qvsim::PlayerFolder::IsPlayerFolder(player) && qvsim::ReadPlayerPort(player).empty()) ++withoutPort;
        });
        qvsim::PlayerSetup setup;
        setup.firmwareFile = simtest::Kit("firmware-old.sb");
        setup.port = "4-" + std::to_string(round + 1);
        std::string error;
        const bool made = qvsim::CreatePlayer(player, setup, 0, error);
        done = true;
        scanner.join();
        ASSERT_TRUE(made) << error;
        EXPECT_EQ(withoutPort, 0) << "seen as a player without its port, round " << round;
        EXPECT_EQ(qvsim::ReadPlayerPort(player), setup.port);
    }
}

TEST(SharedBus, TransfersOnOneBusTakeTurnsAndOtherBusesDoNotWait) {
    TempDir dir;
    qvsim::SharedBus a(dir.path, "1"), b(dir.path, "1"), other(dir.path, "2");
    ASSERT_TRUE(a.IsOpen() && b.IsOpen() && other.IsOpen());
    const std::uint64_t t0 = 1000000;
    EXPECT_EQ(a.Reserve(t0, 500), t0 + 500);
    EXPECT_EQ(b.Reserve(t0, 300), t0 + 800) << "the second transfer did not wait for the first";
    EXPECT_EQ(other.Reserve(t0, 300), t0 + 300) << "another bus waited";
    // A transfer ready after the bus came free starts at once.
    EXPECT_EQ(a.Reserve(t0 + 5000, 100), t0 + 5100);
    EXPECT_EQ(qvsim::SharedBus::UsedUs(dir.path, "1"), 900u);
    EXPECT_EQ(qvsim::SharedBus::UsedUs(dir.path, "2"), 300u);
    EXPECT_EQ(qvsim::SharedBus::UsedUs(dir.path, "3"), 0u);
}

}  // namespace
