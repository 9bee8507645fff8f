// Each stage as the whole-image reference and as the band version of the
// parallel engine, side by side on the same synthetic image, and the whole
// filter on one thread and on all. Arguments: image side, Windowsize,
// Patchsize. Compare the pairs within one run: the ratio is the figure.
//
//   build/bench/despeckle_bench --benchmark_filter=Grow
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "engine/parallel_engine.h"
#include "filter/kernel_rows.h"
#include "filter/mirror_padding.h"
#include "filter/region_growing_rows.h"
#include "filter/structure_rows.h"
#include "filter/svd_lanes.h"
#include "filter/thin_svd_values.h"
#include "tools/common/stage_run.h"

namespace {

// A one-look amplitude scene (the square root of exponential speckle over a
// few flat fields and an edge), with the parameters of a run and its floor
// raised.
void setUp(StageRun& f, int side, int windowSize, int patchSize) {
    f.rows = side;
    f.cols = side;
    f.kernelRadius = 1.0f;
    f.windowSize = windowSize;
    f.patchSize = patchSize;
    f.hSquared = 1.5f * 1.5f;
    f.enl = 1.0f;
    f.similarityPower = 2.0f;
    f.threshold = 0.45f;
    f.image.resize(side, side);
    std::mt19937 gen(1);
    std::exponential_distribution<double> noise(1.0);
    for (int r = 0; r < side; ++r) {
        for (int c = 0; c < side; ++c) {
            const double level = (r < side / 2 ? 60.0 : 140.0) + (c > r ? 40.0 : 0.0);
            f.image.rowTable[r][c] = std::min(255.0, std::floor(level * std::sqrt(noise(gen))));
        }
    }
    f.raiseFloor();
}

// The stages print nothing, so nothing needs to be swallowed.
void quietStructure(StageRun& f) { f.estimateStructure(); }

// The AVX2 cases cannot run on a processor without it.
bool simdAvailable(benchmark::State& state, SimdLevel simd) {
    if (simd == SimdLevel::kAvx2 && bestSimdLevel() != SimdLevel::kAvx2) {
        state.SkipWithError("this processor has no AVX2");
        return false;
    }
    return true;
}

void setPixels(benchmark::State& state, const StageRun& f) {
    state.SetItemsProcessed(state.iterations() * f.image.size());
}

std::vector<float> flatKernels(const StageRun& f) {
    const int items = f.patchSize * f.patchSize;
    std::vector<float> out(static_cast<std::size_t>(f.kernels.size()) * items);
    for (int i = 0; i < f.kernels.size(); ++i)
        std::copy(f.kernels.data[i].items, f.kernels.data[i].items + items,
                  out.data() + static_cast<std::size_t>(i) * items);
    return out;
}

void BM_StructureReference(benchmark::State& state) {
    StageRun f;
    setUp(f, state.range(0), 11, 5);
    for (auto _ : state) quietStructure(f);
    setPixels(state, f);
}

void BM_StructureRows(benchmark::State& state) {
    StageRun f;
    setUp(f, state.range(0), 11, 5);
    const SimdLevel simd = static_cast<SimdLevel>(state.range(1));
    if (!simdAvailable(state, simd)) return;
    f.buildDirectionalWindows();
    StructureRows rows(f.image, f.windows, simd);
    std::vector<StructInf> records(static_cast<std::size_t>(f.image.size()));
    for (auto _ : state) {
        rows.estimate(0, f.rows, records.data());
        benchmark::DoNotOptimize(records.data());
    }
    setPixels(state, f);
}

// The contrast pairs of the 3 x 3 neighbourhoods of the inner pixels of a
// side x side scene, as the structure stage decomposes them: per pixel nine
// rows of the axial set, then nine of the diagonal set.
std::vector<std::array<double, 2>> neighbourhoodPairs(StageRun& f) {
    const int half = f.buildDirectionalWindows();
    Matrix<double> padded;
    padMirror(f.image, padded, half);
    std::vector<float> maps[4];
    for (auto& map : maps) map.resize(static_cast<std::size_t>(f.rows) * f.cols);
    for (int r = 0; r < f.rows; ++r)
        for (int c = 0; c < f.cols; ++c)
            for (int set = 1; set <= 2; ++set) {
                const std::size_t at = static_cast<std::size_t>(r) * f.cols + c;
                ::gradientPairAt(f.windows, padded, c + half, r + half, &maps[2 * set - 2][at],
                                 &maps[2 * set - 1][at], set);
            }
    std::vector<std::array<double, 2>> pairs;
    for (int r = 1; r + 1 < f.rows; ++r)
        for (int c = 1; c + 1 < f.cols; ++c)
            for (int k = 0; k < 2; ++k)
                for (int dr = -1; dr <= 1; ++dr)
                    for (int dc = -1; dc <= 1; ++dc) {
                        const std::size_t at = static_cast<std::size_t>(r + dr) * f.cols + c + dc;
                        pairs.push_back({maps[2 * k][at], maps[2 * k + 1][at]});
                    }
    return pairs;
}

// The SVDs of the structure stage: argument 1 is 0 for the scalar
// decompositions (a pixel's two sets interleaved, thinSvdValuesPair), 1 for
// the lanes of the baseline, 2 for those of AVX2. Counts the
// decompositions.
void BM_StructureSvd(benchmark::State& state) {
    StageRun f;
    setUp(f, state.range(0), 11, 5);
    const std::vector<std::array<double, 2>> pairs = neighbourhoodPairs(f);
    const int pixels = static_cast<int>(pairs.size() / 18);
    const int mode = static_cast<int>(state.range(1));
    const SimdLevel simd = mode == 2 ? SimdLevel::kAvx2 : SimdLevel::kBaseline;
    if (!simdAvailable(state, simd)) return;
    std::vector<std::array<double, 2>> scratch(18);
    const int lanes = svdLanesOf(simd);
    const int perGroup = lanes / 2;
    std::vector<double> first(9 * lanes), second(9 * lanes);
    SvdValues out[kMaxSvdLanes];
    int results[kMaxSvdLanes];
    for (auto _ : state) {
        if (mode == 0) {
            for (int p = 0; p < pixels; ++p) {
                std::copy(pairs.begin() + 18 * p, pairs.begin() + 18 * (p + 1), scratch.begin());
                thinSvdValuesPair(scratch.data(), scratch.data() + 9, 9, 1e-6, &out[0], &out[1],
                                  &results[0], &results[1]);
                benchmark::DoNotOptimize(out);
            }
        } else {
            for (int p = 0; p + perGroup <= pixels; p += perGroup) {
                for (int j = 0; j < perGroup; ++j)
                    for (int k = 0; k < 2; ++k)
                        for (int i = 0; i < 9; ++i) {
                            const auto& row = pairs[18 * (p + j) + 9 * k + i];
                            first[i * lanes + k * perGroup + j] = row[0];
                            second[i * lanes + k * perGroup + j] = row[1];
                        }
                thinSvdValuesLanes(simd, SvdLaneGroup{first.data(), second.data(), out, results}, 9,
                                   1e-6);
                benchmark::DoNotOptimize(out);
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * 2 * static_cast<std::int64_t>(pixels));
}

void BM_KernelsReference(benchmark::State& state) {
    StageRun f;
    setUp(f, state.range(0), 11, static_cast<int>(state.range(1)));
    quietStructure(f);
    for (auto _ : state) f.formKernels(f.patchSize / 2, f.patchSize);
    setPixels(state, f);
}

void BM_KernelRows(benchmark::State& state) {
    StageRun f;
    setUp(f, state.range(0), 11, static_cast<int>(state.range(1)));
    quietStructure(f);
    std::vector<float> kernels(static_cast<std::size_t>(f.image.size()) * f.patchSize *
                               f.patchSize);
    for (auto _ : state) {
        formKernelRows(f.structure.data, static_cast<int>(f.structure.size()), f.patchSize / 2,
                       f.hSquared, kernels.data(), bestSimdLevel());
        benchmark::DoNotOptimize(kernels.data());
    }
    setPixels(state, f);
}

void BM_GrowReference(benchmark::State& state) {
    StageRun f;
    setUp(f, state.range(0), static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
    quietStructure(f);
    f.formKernels(f.patchSize / 2, f.patchSize);
    for (auto _ : state) f.growRegions();
    setPixels(state, f);
}

// Arguments as BM_GrowReference, then the instruction set (0 baseline,
// 1 AVX2). Counts the terms per second as well.
void BM_GrowRowsReference(benchmark::State& state) {
    StageRun f;
    setUp(f, state.range(0), static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
    quietStructure(f);
    f.formKernels(f.patchSize / 2, f.patchSize);
    const std::vector<float> kernels = flatKernels(f);
    const RegionGrowingSetup setup = regionGrowingSetupOf(f.image, f.parameters());
    std::vector<double> out(static_cast<std::size_t>(f.image.size()));
    const SimdLevel simd = static_cast<SimdLevel>(state.range(3));
    if (!simdAvailable(state, simd)) return;
    RegionGrowingStats stats;
    for (auto _ : state) {
        stats = RegionGrowingStats{};
        growRegionRowsPlainWith(simd, setup, 0, f.rows, kernels.data(), out.data(), &stats);
    }
    setPixels(state, f);
    state.counters["terms"] = benchmark::Counter(
        static_cast<double>(stats.terms) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}

// The three stages as a run calls them.
void BM_FilterReference(benchmark::State& state) {
    StageRun f;
    setUp(f, state.range(0), static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
    for (auto _ : state) {
        quietStructure(f);
        f.formKernels(f.patchSize / 2, f.patchSize);
        f.growRegions();
    }
    setPixels(state, f);
}

// The parallel engine; the last argument is the thread count (0: all).
void BM_FilterEngine(benchmark::State& state) {
    StageRun f;
    setUp(f, state.range(0), static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
    EngineSettings settings;
    settings.threads = static_cast<int>(state.range(3));
    ParallelEngine engine(f.parameters(), settings);
    for (auto _ : state) engine.run(f.image, f.result);
    setPixels(state, f);
    state.counters["threads"] = engine.stats().threads;
}

// The floor of a large image: the reference scan, then the engine's on all
// threads.
void BM_FloorReference(benchmark::State& state) {
    StageRun f;
    setUp(f, state.range(0), 11, 5);
    for (auto _ : state) f.raiseFloor();
    setPixels(state, f);
}

void BM_FloorEngine(benchmark::State& state) {
    StageRun f;
    setUp(f, state.range(0), 11, 5);
    ParallelEngine engine(f.parameters(), EngineSettings{});
    for (auto _ : state) engine.raiseFloor(f.image);
    setPixels(state, f);
}

constexpr benchmark::TimeUnit kMs = benchmark::kMillisecond;

BENCHMARK(BM_StructureReference)->Arg(128)->Unit(kMs);
BENCHMARK(BM_StructureRows)->Args({128, 0})->Args({128, 1})->Unit(kMs);
BENCHMARK(BM_StructureSvd)->Args({128, 0})->Args({128, 1})->Args({128, 2})->Unit(kMs);
BENCHMARK(BM_KernelsReference)->Args({128, 5})->Args({128, 7})->Unit(kMs);
BENCHMARK(BM_KernelRows)->Args({128, 5})->Args({128, 7})->Unit(kMs);
BENCHMARK(BM_GrowReference)->Args({96, 11, 5})->Args({64, 21, 7})->Unit(kMs);
BENCHMARK(BM_GrowRowsReference)
    ->Args({96, 11, 5, 0})
    ->Args({96, 11, 5, 1})
    ->Args({64, 21, 7, 0})
    ->Args({64, 21, 7, 1})
    ->Unit(kMs);
BENCHMARK(BM_FilterReference)->Args({96, 11, 5})->Args({64, 21, 7})->Unit(kMs);
BENCHMARK(BM_FilterEngine)
    ->Args({96, 11, 5, 1})
    ->Args({96, 11, 5, 0})
    ->Args({64, 21, 7, 1})
    ->Args({64, 21, 7, 0})
    ->Unit(kMs)
    ->UseRealTime();
BENCHMARK(BM_FloorReference)->Arg(2048)->Unit(kMs);
BENCHMARK(BM_FloorEngine)->Arg(2048)->Unit(kMs)->UseRealTime();

}  // namespace
