// What waiting for a slow device command costs the calling process: the player holds one
// command for ten seconds (QV_BENCH_HOLD_MS overrides) while the caller polls and steps its
// progress. Reports the process CPU time as a fraction of one core.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdlib>
#include <memory>

#include "config/QvConfigInfo.h"
#include "transport/ddi/QvDdiCommands.h"
#include "transport/scsi/QvScsi_Nt.h"
#include "foundation/QvGlobals.h"
#include "support/QvFakePlayer.h"
#include "support/QvFakeStorage.h"
#include "support/QvTestOwner.h"

namespace {

double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double WallSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_CommandHeldByDevice(benchmark::State& state) {
    const char* env = std::getenv("QV_BENCH_HOLD_MS");
    const std::uint32_t holdMs = env ? static_cast<std::uint32_t>(std::atoi(env)) : 10000;

    auto backend = std::make_unique<qvtest::FakeBackend>();
    backend->m_realClock = true;  // the caller's waits take real time
    qvtest::FakeBackend* fake = backend.get();
    g_globals.SetBackend(std::move(backend));
    qvtest::FakePlayer player;
    player.m_holdMs = holdMs;
    qvtest::FakeVolume volume;
    volume.device = player.AsDevice();
    fake->m_storage.m_volumes['E'] = volume;
    CQvTestOwner owner;
    CQvConfigInfo config;
    owner.m_config = &config;
    CQvScsi_Nt scsi(&owner);
    scsi.m_driveLetter = 'E';

    double cpu = 0, wall = 0;
    for (auto _ : state) {
        CQvInitializeJanus command;
        const double c0 = CpuSeconds(), w0 = WallSeconds();
        benchmark::DoNotOptimize(scsi.SendDdiCommand(command));
        cpu += CpuSeconds() - c0;
        wall += WallSeconds() - w0;
    }
    state.counters["cpu_fraction_of_core"] = wall > 0 ? cpu / wall : 0;
    state.counters["progress_zero_steps"] = static_cast<double>(owner.m_progress.ZeroSteps());
    g_globals.SetBackend(qvplat::CreateNullBackend());
}
BENCHMARK(BM_CommandHeldByDevice)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
