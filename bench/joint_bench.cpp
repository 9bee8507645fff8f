// The joint stack engine against the single-channel engine on the same
// parameters: time per channel-pixel. Each pair runs the tuned joint setting
// of C channels of one look (filter/joint_presets.h) on a one-look scene of
// 384 x 384, the single-channel engine (its fast grower, and its plain one,
// the joint grower's kind) on one channel, the joint engine on C; on 4
// threads. The counter ns_per_channel_pixel is the figure to compare within
// a run.
//
//   build/bench/despeckle_bench --benchmark_filter=Joint
//
// Measured on the shared 15-core machine (medians of 5 at C 2, single runs
// otherwise; the machine's load moves them by some 20 per cent): per
// channel-pixel the joint engine took 1.37 times the single-channel fast
// engine at C 2 (the row's 9 x 9 patches and completion to K 5), 0.44 at
// C 4, 0.29 at C 8 and 0.34 at C 16: the growth is shared by the channels,
// while its grower compares every patch directly (no ratio maps).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "engine/joint_engine.h"
#include "engine/parallel_engine.h"
#include "filter/joint_presets.h"
#include "filter/presets.h"

namespace {

constexpr int kSide = 384;
constexpr int kThreads = 4;

Matrix<double> dateOf(int date) {
    std::mt19937 gen(static_cast<std::uint32_t>(11 + date));
    std::exponential_distribution<double> noise(1.0);
    Matrix<double> m;
    m.resize(kSide, kSide);
    for (int r = 0; r < kSide; ++r)
        for (int c = 0; c < kSide; ++c) {
            double level = (r < kSide / 2 ? 60.0 : 140.0) + (c > r ? 40.0 : 0.0);
            if (date % 2 == 1 && r > kSide / 3 && r < kSide / 2 && c < kSide / 3) level *= 3.0;
            m.rowTable[r][c] = level * std::sqrt(noise(gen));
        }
    return m;
}

void setCounters(benchmark::State& state, int channels) {
    const double channelPixels = static_cast<double>(channels) * kSide * kSide;
    state.counters["ns_per_channel_pixel"] =
        benchmark::Counter(channelPixels * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

// One channel through the single-channel engine with `parameters`.
void runSingleChannel(benchmark::State& state, const FilterParameters& parameters,
                      RegionGrowerKind grower) {
    EngineSettings settings;
    settings.threads = kThreads;
    settings.grower = grower;
    Matrix<double> image = dateOf(0);
    for (auto _ : state) {
        ParallelEngine engine(parameters, settings);
        engine.raiseFloor(image);
        Matrix<double> result;
        engine.run(image, result);
        benchmark::DoNotOptimize(result.data);
    }
    setCounters(state, 1);
}

// Argument: C (the joint row of C channels of one look).
void JointSingleFast(benchmark::State& state) {
    runSingleChannel(state, jointSettingFor(1.0, static_cast<int>(state.range(0))).parameters,
                     RegionGrowerKind::kFast);
}
void JointSinglePlain(benchmark::State& state) {
    runSingleChannel(state, jointSettingFor(1.0, static_cast<int>(state.range(0))).parameters,
                     RegionGrowerKind::kPlain);
}

// The single-channel preset of one look on one channel: what a date costs
// when the dates are filtered one by one, as a user would without stacks.
void JointSinglePreset(benchmark::State& state) {
    runSingleChannel(state, presetParameters(presetFor(1.0), false), kDefaultRegionGrower);
}

void JointStack(benchmark::State& state) {
    const int channels = static_cast<int>(state.range(0));
    const JointSetting setting = jointSettingFor(1.0, channels);
    EngineSettings settings;
    settings.threads = kThreads;
    std::vector<Matrix<double>> stack;
    for (int c = 0; c < channels; ++c) stack.push_back(dateOf(c));
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<Matrix<double>> work = stack;
        state.ResumeTiming();
        JointEngine engine(setting.parameters, setting.options, settings);
        std::vector<Matrix<double>> result;
        engine.run(work, {}, result);
        benchmark::DoNotOptimize(result.front().data);
    }
    setCounters(state, channels);
}

BENCHMARK(JointSingleFast)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(JointSinglePlain)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(JointSinglePreset)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(JointStack)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
