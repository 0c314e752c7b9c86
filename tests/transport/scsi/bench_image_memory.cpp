// Writing and verifying a 5 MiB firmware image: time per run, and the heap the run needs
// beyond what was allocated before it (the component's own copy of the image is loaded first).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <vector>

#include "config/QvConfigInfo.h"
#include "transport/scsi/QvScsi_Nt.h"
#include "foundation/QvGlobals.h"
#include "media/QvSystemDrive.h"
#include "support/QvFakePlayer.h"
#include "support/QvFakeStorage.h"
#include "support/QvTestOwner.h"

namespace {
// Bytes asked for by blocks now alive, without their 16-byte prefix. The peak beside it is the
// highest such total since it was last set.
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

// fetch_add returns the total before the change, so adding delta gives this call's own result even
// with other threads allocating. A failed exchange reloads peak, and the loop ends once the stored
// peak is at least now.
void Count(std::int64_t delta) {
    const std::int64_t now = g_live.fetch_add(delta) + delta;
    std::int64_t peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}
}  // namespace

// Heap accounting: every block carries its size in front.
void* operator new(std::size_t n) {
    // The prefix is 16 bytes, more than the size needs, so that the returned address keeps the
    // 16-byte alignment malloc gives.
    void* p = std::malloc(n + 16);
    if (!p) throw std::bad_alloc();
    *static_cast<std::size_t*>(p) = n;
    Count(static_cast<std::int64_t>(n));
    return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    // Steps back to the address malloc returned; the stored size has to be read before the block
    // is freed.
    void* base = static_cast<char*>(p) - 16;
    Count(-static_cast<std::int64_t>(*static_cast<std::size_t*>(base)));
    std::free(base);
}
// The sized and array forms end in the same pair of functions, since a block without the prefix
// would be freed at a wrong address.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

void BM_WriteAndVerifyImage(benchmark::State& state) {
    const std::size_t imageBytes = static_cast<std::size_t>(state.range(0));
    const auto dir = std::filesystem::temp_directory_path() / ("qv_bench_img_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto oldDir = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    {
        // The inner scope frees this buffer before the loop takes its heap baseline.
        std::vector<char> bytes(imageBytes, 0x3C);
        std::ofstream("firmware.sb", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    auto backend = std::make_unique<qvtest::FakeBackend>();
    qvtest::FakeBackend* fake = backend.get();
    // Recording is switched off here and in the player, as kept copies would count as heap of the
    // run.
    fake->m_storage.m_recordSent = false;
    g_globals.SetBackend(std::move(backend));
    qvtest::FakePlayer player;
    player.m_recordCdbs = false;
    player.AddDrive(5, 512, imageBytes / 512 + 16);
    qvtest::FakeVolume volume;
    volume.device = player.AsDevice();
    fake->m_storage.m_volumes['E'] = volume;

    CQvTestOwner owner;
    owner.m_progressEnabled = false;
    CQvConfigInfo config;
    owner.m_config = &config;
    CQvScsi_Nt scsi(&owner);
    scsi.m_driveLetter = 'E';
    CQvSystemDrive drive(0x0409);
    drive.SetConfigIndex(3);
    drive.SetTag(0x50);
    const MediaAllocationEntry entry{5, 1, 0x50, imageBytes};
    drive.Initialize(&scsi, &owner, &entry, 0);
    CQvTestLogger quiet;

    std::int64_t extra = 0;
    for (auto _ : state) {
        owner.m_logger.Clear();
        const std::int64_t before = g_live.load();
        // The peak restarts from the current total, so an earlier run's peak is not carried over;
        // extra keeps the largest rise of the runs.
        g_peak = before;
        std::uint32_t steps = 0;
        if (drive.Write(steps) != QV_OK || drive.Verify() != QV_OK) state.SkipWithError("write or verify failed");
        extra = std::max(extra, g_peak.load() - before);
    }
    state.counters["image_bytes"] = static_cast<double>(imageBytes);
    state.counters["peak_heap_beyond_start"] = static_cast<double>(extra);
    // The image counts twice, once written and once verified: a 5 MiB run adds 10 MiB.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * imageBytes * 2));

    g_globals.SetBackend(qvplat::CreateNullBackend());
    // The process leaves the directory before it is removed.
    std::filesystem::current_path(oldDir);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteAndVerifyImage)->Arg(1 << 20)->Arg(5 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
