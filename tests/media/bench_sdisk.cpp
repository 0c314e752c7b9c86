// Speed of the layout computation and of the formatter, next to mkfs.fat on an image of the
// same size.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "formatter_fake.h"

using namespace fatfake;

namespace {

void BM_SDisk(benchmark::State& state) {
    const auto t = static_cast<std::uint32_t>(state.range(0));
    for (auto _ : state) {
        CQvSDisk disk(t, 512, 0);
        benchmark::DoNotOptimize(disk.GetLastError());
    }
}
// The largest medium, the largest searched one, and a small one whose search walks every triple.
BENCHMARK(BM_SDisk)->Arg(0xFFFFFFFF)->Arg(0xFC0000 - 1)->Arg(8000)->Arg(8101)->Unit(benchmark::kMillisecond);

void BM_Formatter(benchmark::State& state) {
    const auto t = static_cast<std::uint32_t>(state.range(0));
    InstallKind(4);
    TempDir dir;
    for (auto _ : state) {
        TestOwner owner;
        ImageLink link(dir.path() + "/disk.img", t, 512);
        CQvFormatter formatter(&owner, &link);
        if (formatter.Format(false, nullptr, 0, 0) != 0) state.SkipWithError("format failed");
    }
    g_globals.SetBackend(nullptr);
}
BENCHMARK(BM_Formatter)->Arg(8388608)->Arg(0xFFFFFFFF)->Unit(benchmark::kMillisecond);

void BM_MkfsFat(benchmark::State& state) {
    const auto t = static_cast<std::uint64_t>(state.range(0));
    TempDir dir;
    const std::string image = dir.path() + "/mkfs.img";
    const std::string command = "truncate -s " + std::to_string(t * 512) + " '" + image + "' && mkfs.fat -F 32 -s 64 '" +
                                image + "' >/dev/null 2>&1";
    for (auto _ : state) {
        ::unlink(image.c_str());
        if (std::system(command.c_str()) != 0) state.SkipWithError("mkfs.fat failed");
    }
}
BENCHMARK(BM_MkfsFat)->Arg(8388608)->Arg(0xFFFFFFFF)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
