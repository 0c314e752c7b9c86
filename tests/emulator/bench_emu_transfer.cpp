// Moving 64 KiB through the emulated player: vendor sector commands and READ(10)/WRITE(10).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "emulator/QvEmuPlayer.h"

namespace {

using namespace qvemu;

struct Rig {
    MemoryBacking backing;
    Player player{backing};
    std::uint8_t drive = 0;
    Rig() {
        player.Create(DefaultIdentity(Family::Heron), 0);
        player.Allocate({{1, 0x50, 5u << 20}, {0, 0x0A, 0}, {1, 0x60, 64u << 20}});
        std::vector<std::uint8_t> image(4096, 0);
        std::memcpy(image.data() + 20, "QVRX", 4);
        player.WriteDrive(0x50, 0, image.data(), image.size());
        player.BootNow(Player::BootSource::Application);
        drive = player.FindDriveByTag(0x60)->number;
    }
    std::vector<std::uint8_t> Cdb(std::uint8_t op, std::uint8_t code, std::uint64_t sector, std::uint32_t count) {
        std::vector<std::uint8_t> cdb(16, 0);
        cdb[0] = op;
        cdb[1] = code;
        cdb[2] = drive;
        for (int i = 0; i < 8; ++i) cdb[3 + i] = static_cast<std::uint8_t>(sector >> (56 - 8 * i));
        for (int i = 0; i < 4; ++i) cdb[11 + i] = static_cast<std::uint8_t>(count >> (24 - 8 * i));
        return cdb;
    }
};

void BM_VendorWrite64K(benchmark::State& state) {
    Rig rig;
    std::vector<std::uint8_t> data(65536, 0x5A);
    std::uint64_t sector = 0;
    for (auto _ : state) {
        auto cdb = rig.Cdb(0xC1, 0x23, sector, 32);
        auto r = rig.player.HandleScsi(0, cdb, data, {});
        benchmark::DoNotOptimize(r);
        sector = (sector + 32) % (64 * 512);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 65536);
}

void BM_VendorRead64K(benchmark::State& state) {
    Rig rig;
    std::vector<std::uint8_t> data(65536, 0x5A), room(65536);
    for (std::uint64_t s = 0; s < 64 * 512; s += 32) rig.player.HandleScsi(0, rig.Cdb(0xC1, 0x23, s, 32), data, {});
    std::uint64_t sector = 0;
    for (auto _ : state) {
        auto cdb = rig.Cdb(0xC0, 0x13, sector, 32);
        auto r = rig.player.HandleScsi(0, cdb, {}, room);
        benchmark::DoNotOptimize(room.data());
        benchmark::DoNotOptimize(r);
        sector = (sector + 32) % (64 * 512);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 65536);
}

void BM_Read10_64K(benchmark::State& state) {
    Rig rig;
    std::vector<std::uint8_t> room(65536);
    std::uint8_t cdb[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 128, 0};
    for (auto _ : state) {
        auto r = rig.player.HandleScsi(0, cdb, {}, room);
        benchmark::DoNotOptimize(room.data());
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 65536);
}

}  // namespace

BENCHMARK(BM_VendorWrite64K);
BENCHMARK(BM_VendorRead64K);
BENCHMARK(BM_Read10_64K);
BENCHMARK_MAIN();
