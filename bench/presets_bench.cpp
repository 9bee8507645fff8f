// The whole filter at every recommended setting of the named form
// (filter/presets.h, read from the table, so the benchmarks follow it), on one
// thread and on all, on a synthetic scene of the setting's looks
// (tools/scene: fields, edges, a line and point targets under Gamma(L)
// speckle). The Mpx/s counter is the figure; the ratio of the two thread
// counts is the team's scaling.
//
//   build/bench/despeckle_bench --benchmark_filter=Preset
//   build/bench/despeckle_bench --benchmark_filter='Preset/L=1/setting'
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/parallel_engine.h"
#include "filter/presets.h"
#include "matrix/matrix.h"
#include "tools/scene/synthetic_scene.h"

namespace {

constexpr int kSide = 1024;

// The speckled grey levels of the synthetic scene of `looks` looks, floor
// raised as a run raises it.
Matrix<double> sceneOf(double looks, ParallelEngine& engine) {
    const despeckle_tools::SyntheticScene scene(kSide, kSide);
    Matrix<double> image;
    image.resize(kSide, kSide);
    std::vector<std::uint8_t> row(kSide);
    for (int r = 0; r < kSide; ++r) {
        scene.noisyRow(r, 1, looks, row.data());
        for (int c = 0; c < kSide; ++c) image.rowTable[r][c] = row[c];
    }
    engine.raiseFloor(image);
    return image;
}

void runPreset(benchmark::State& state, const LooksPreset& preset, bool faster, int threads) {
    EngineSettings settings;
    settings.threads = threads;
    ParallelEngine engine(presetParameters(preset, faster), settings);
    const Matrix<double> image = sceneOf(preset.looks, engine);
    Matrix<double> result;
    for (auto _ : state) engine.run(image, result);
    const double pixels = static_cast<double>(image.size());
    state.SetItemsProcessed(state.iterations() * image.size());
    state.counters["Mpx/s"] = benchmark::Counter(
        pixels * 1e-6 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["threads"] = engine.stats().threads;
    state.SetLabel(std::string(faster ? preset.faster : preset.setting));
}

// One benchmark per row, setting (recommended and faster) and thread count
// (1 and all).
const bool kRegistered = [] {
    for (const LooksPreset& preset : looksPresets()) {
        for (const bool faster : {false, true}) {
            for (const int threads : {1, 0}) {
                const std::string name =
                    "Preset/L=" + std::to_string(static_cast<int>(preset.looks)) +
                    (faster ? "/faster" : "/setting") +
                    (threads == 1 ? "/threads:1" : "/threads:all");
                benchmark::RegisterBenchmark(name.c_str(),
                                             [&preset, faster, threads](benchmark::State& state) {
                                                 runPreset(state, preset, faster, threads);
                                             })
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
            }
        }
    }
    return true;
}();

}  // namespace
