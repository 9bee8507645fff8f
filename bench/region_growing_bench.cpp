// Region growing on its own, straightforward and fast side by side, on one
// thread.
//
// The scene is synthetic single-look speckle (exponentially distributed
// intensities) over a reflectivity map of flat areas, edges, a ramp and thin
// lines, 1024 x 1024, with the structure and kernels of a run of the tool.
// The straightforward stage is far too slow for the whole scene, so both
// forms also run on a crop of it; every case reports
//   per_px  seconds per pixel (one core)
//   tested  the fraction of the window pixels (clipped to the image, seed
//           excluded) that the straightforward growth tests
// On the whole scene, in bands of 32 rows, kernelsThenFastScene forms each
// band's kernels and then grows it, and fastSceneFromRecords lets the grower
// form them a tile row at a time, as the engine does: the two differ only in
// where the kernels live.
// Arguments: Windowsize, Patchsize, T in hundredths; ENL 1, h 1.5, KerR 1.
// completedScene adds minRegion K: the cost of completing the regions that
// grew to fewer than K pixels (K 1 is fastSceneFromRecords itself).
// At T 0.2 the straightforward growth tests nearly every window pixel, as it
// does at the settings that despeckle well; at T 0.3 regions stay small.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "filter/kernel_rows.h"
#include "filter/ratio_maps.h"
#include "filter/region_growing.h"
#include "filter/region_growing_fast.h"
#include "filter/region_growing_rows.h"
#include "tools/common/stage_run.h"

namespace {

constexpr int kSceneSide = 1024;
constexpr int kCropSide = 128;
constexpr float kEnl = 1.0f;
constexpr float kH = 1.5f;
constexpr float kKernelRadius = 1.0f;

double reflectivity(int r, int c) {
    const double x = c / static_cast<double>(kSceneSide);
    const double y = r / static_cast<double>(kSceneSide);
    double level = 60.0;
    if (x > 0.1 && x < 0.45 && y > 0.15 && y < 0.4) level = 220.0;
    const double dx = x - 0.7, dy = y - 0.3;
    if (dx * dx + dy * dy < 0.03) level = 20.0;
    if (y > 0.55) level = 30.0 + 200.0 * x;                            // ramp
    if (std::abs((x - 0.2) - 0.5 * (y - 0.6)) < 0.004) level = 250.0;  // thin oblique line
    if (std::abs(y - 0.8) < 0.003) level = 5.0;                        // thin dark line
    return level;
}

// An engine holding the speckled scene, its floor raised, ready for the
// structure and kernel stages.
void fillScene(StageRun& engine, int patchSize) {
    engine.enl = kEnl;
    engine.similarityPower = 2.0f * kEnl;
    engine.patchSize = patchSize;
    engine.kernelRadius = kKernelRadius;
    engine.hSquared = kH * kH;
    engine.rows = kSceneSide;
    engine.cols = kSceneSide;
    engine.image.resize(kSceneSide, kSceneSide);
    std::mt19937 gen(20240611);
    std::exponential_distribution<double> speckle(1.0);
    for (int r = 0; r < kSceneSide; ++r)
        for (int c = 0; c < kSceneSide; ++c)
            engine.image.rowTable[r][c] = reflectivity(r, c) * speckle(gen);
    engine.raiseFloor();
}

// The full scene with its kernels for one patch size, and a crop of it.
struct Scene {
    StageRun full;
    std::vector<float> kernels;      // pixel-major, patchSize^2 each
    std::vector<StructInf> records;  // the structure records they come from
    StageRun crop;                   // the centre kCropSide^2 pixels, with their kernels
    std::vector<float> cropKernels;
};

const Scene& sceneFor(int patchSize) {
    static std::map<int, std::unique_ptr<Scene>> scenes;
    std::unique_ptr<Scene>& scene = scenes[patchSize];
    if (scene) return *scene;
    scene = std::make_unique<Scene>();
    StageRun& full = scene->full;
    fillScene(full, patchSize);
    full.estimateStructure();
    full.formKernels(patchSize / 2, patchSize);
    const int items = patchSize * patchSize;
    scene->kernels.reserve(static_cast<std::size_t>(kSceneSide) * kSceneSide * items);
    for (int r = 0; r < kSceneSide; ++r)
        for (int c = 0; c < kSceneSide; ++c) {
            const oval_Array<float>& k = full.kernels.rowTable[r][c];
            scene->kernels.insert(scene->kernels.end(), k.items, k.items + items);
        }
    full.kernels = Matrix<oval_Array<float>>();  // the flat copy is enough
    scene->records.assign(full.structure.data, full.structure.data + full.structure.size());
    full.structure = Matrix<StructInf>();

    StageRun& crop = scene->crop;
    crop = StageRun();
    crop.enl = full.enl;
    crop.similarityPower = full.similarityPower;
    crop.patchSize = patchSize;
    crop.rows = kCropSide;
    crop.cols = kCropSide;
    crop.image.resize(kCropSide, kCropSide);
    crop.kernels.resize(kCropSide, kCropSide);
    const int top = (kSceneSide - kCropSide) / 2;
    for (int r = 0; r < kCropSide; ++r)
        for (int c = 0; c < kCropSide; ++c) {
            crop.image.rowTable[r][c] = full.image.rowTable[top + r][top + c];
            const float* k = scene->kernels.data() +
                             (static_cast<std::size_t>(top + r) * kSceneSide + (top + c)) * items;
            for (int t = 0; t < items; ++t) crop.kernels.rowTable[r][c].append(k[t]);
            scene->cropKernels.insert(scene->cropKernels.end(), k, k + items);
        }
    return *scene;
}

RegionGrowingSetup setupOf(const StageRun& engine, int windowSize, int patchSize, float threshold) {
    RegionGrowingSetup setup = regionGrowingSetupOf(engine.image, engine.parameters());
    setup.windowHalf = windowSize / 2;
    setup.patchHalf = patchSize / 2;
    setup.patchSize = patchSize;
    setup.threshold = threshold;
    return setup;
}

// The sum over the seeds of rows [r0, r1) of a side x side image of the
// window pixels other than the seed, the window clipped to the image. Rows
// and columns clip independently, so each seed's count is rowSpan * colSpan.
double windowPixels(int side, int r0, int r1, int windowHalf) {
    auto span = [&](int i) {
        return std::min(side - 1, i + windowHalf) - std::max(0, i - windowHalf) + 1;
    };
    double rowSpans = 0, colSpans = 0;
    for (int i = r0; i < r1; ++i) rowSpans += span(i);
    for (int j = 0; j < side; ++j) colSpans += span(j);
    return rowSpans * colSpans - static_cast<double>(r1 - r0) * side;
}

// Times per pixel, and the tested fraction from one counted run of rows
// [r0, r1).
void report(benchmark::State& state, int side, const RegionGrowingSetup& setup,
            const float* kernels, int r0, int r1) {
    const double pixels = static_cast<double>(side) * side;
    state.counters["per_px"] = benchmark::Counter(
        pixels, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    RegionGrowingStats stats;
    std::vector<double> out(static_cast<std::size_t>(r1 - r0) * side);
    const int items = setup.patchSize * setup.patchSize;
    growRegionRowsFast(setup, r0, r1, kernels + static_cast<std::size_t>(r0) * side * items,
                       out.data(), &stats);
    state.counters["tested"] =
        static_cast<double>(stats.comparisons) / windowPixels(side, r0, r1, setup.windowHalf);
}

// A scene's report: its counts would cost another run of the whole scene, so
// a band of rows from its middle, top and bottom border excluded, stands for it.
void reportScene(benchmark::State& state, const RegionGrowingSetup& setup, const Scene& scene) {
    report(state, kSceneSide, setup, scene.kernels.data(), kSceneSide / 2 - 32,
           kSceneSide / 2 + 32);
}

// The arguments of a case: Windowsize, Patchsize, T in hundredths.
struct CaseArgs {
    int windowSize;
    int patchSize;
    float threshold;
};

CaseArgs caseOf(const benchmark::State& state) {
    return CaseArgs{static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                    static_cast<float>(state.range(2)) / 100.0f};
}

void referenceCrop(benchmark::State& state) {
    const auto [windowSize, patchSize, threshold] = caseOf(state);
    Scene& scene = const_cast<Scene&>(sceneFor(patchSize));
    StageRun& crop = scene.crop;
    crop.windowSize = windowSize;
    crop.threshold = threshold;
    for (auto _ : state) {
        crop.growRegions();
        benchmark::DoNotOptimize(crop.result.data);
    }
    report(state, kCropSide, setupOf(crop, windowSize, patchSize, threshold),
           scene.cropKernels.data(), 0, kCropSide);
}

void fastCropWith(benchmark::State& state, const ratio_maps::Kernels& simd) {
    const auto [windowSize, patchSize, threshold] = caseOf(state);
    const Scene& scene = sceneFor(patchSize);
    const RegionGrowingSetup setup = setupOf(scene.crop, windowSize, patchSize, threshold);
    std::vector<double> out(static_cast<std::size_t>(kCropSide) * kCropSide);
    for (auto _ : state) {
        growRegionRowsFastWith(simd, setup, 0, kCropSide, scene.cropKernels.data(), out.data(),
                               nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    report(state, kCropSide, setup, scene.cropKernels.data(), 0, kCropSide);
}

// The widest kernels the processor runs, as the stage uses them.
void fastCrop(benchmark::State& state) { fastCropWith(state, ratio_maps::bestKernels()); }

// The kernels every x86-64 processor runs.
void fastCropSse2(benchmark::State& state) { fastCropWith(state, ratio_maps::sse2Kernels()); }

void fastScene(benchmark::State& state) {
    const auto [windowSize, patchSize, threshold] = caseOf(state);
    const Scene& scene = sceneFor(patchSize);
    const RegionGrowingSetup setup = setupOf(scene.full, windowSize, patchSize, threshold);
    std::vector<double> out(static_cast<std::size_t>(kSceneSide) * kSceneSide);
    for (auto _ : state) {
        growRegionRowsFast(setup, 0, kSceneSide, scene.kernels.data(), out.data(), nullptr);
        benchmark::DoNotOptimize(out.data());
    }
    reportScene(state, setup, scene);
}

// The kernels formed band by band into storage of their own, then the
// growth: what the engine did before the grower formed the kernels itself.
void kernelsThenFastScene(benchmark::State& state) {
    const auto [windowSize, patchSize, threshold] = caseOf(state);
    const Scene& scene = sceneFor(patchSize);
    const RegionGrowingSetup setup = setupOf(scene.full, windowSize, patchSize, threshold);
    constexpr int kBand = 32;
    const std::size_t bandPixels = static_cast<std::size_t>(kBand) * kSceneSide;
    std::vector<float> kernels(bandPixels * patchSize * patchSize);
    std::vector<double> out(static_cast<std::size_t>(kSceneSide) * kSceneSide);
    for (auto _ : state) {
        for (int r0 = 0; r0 < kSceneSide; r0 += kBand) {
            formKernelRows(scene.records.data() + static_cast<std::size_t>(r0) * kSceneSide,
                           static_cast<int>(bandPixels), patchSize / 2, scene.full.hSquared,
                           kernels.data(), bestSimdLevel());
            growRegionRowsFast(setup, r0, r0 + kBand, kernels.data(),
                               out.data() + static_cast<std::size_t>(r0) * kSceneSide, nullptr);
        }
        benchmark::DoNotOptimize(out.data());
    }
    reportScene(state, setup, scene);
}

// The scene grown band after band of 32 rows from its structure records,
// the kernels formed by the grower, in one workspace for all bands.
void growSceneInBands(const RegionGrowingSetup& setup, const Scene& scene,
                      RegionGrowingWorkspace* workspace, double* out) {
    constexpr int kBand = 32;
    for (int r0 = 0; r0 < kSceneSide; r0 += kBand) {
        const std::size_t first = static_cast<std::size_t>(r0) * kSceneSide;
        const SeedRecords records{scene.records.data() + first, scene.full.hSquared,
                                  bestSimdLevel()};
        growRegionRowsFastFromRecords(setup, r0, r0 + kBand, records, out + first, nullptr,
                                      workspace);
    }
}

// The same with the kernels formed by the grower a tile row at a time, in
// one workspace for all bands, as the engine runs it.
void fastSceneFromRecords(benchmark::State& state) {
    const auto [windowSize, patchSize, threshold] = caseOf(state);
    const Scene& scene = sceneFor(patchSize);
    const RegionGrowingSetup setup = setupOf(scene.full, windowSize, patchSize, threshold);
    RegionGrowingWorkspace workspace;
    std::vector<double> out(static_cast<std::size_t>(kSceneSide) * kSceneSide);
    for (auto _ : state) {
        growSceneInBands(setup, scene, &workspace, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    reportScene(state, setup, scene);
}

// fastSceneFromRecords with regions of fewer than K pixels completed; also
// reports the share of seeds that needed it.
void completedScene(benchmark::State& state) {
    const auto [windowSize, patchSize, threshold] = caseOf(state);
    const Scene& scene = sceneFor(patchSize);
    RegionGrowingSetup setup = setupOf(scene.full, windowSize, patchSize, threshold);
    setup.minRegion = static_cast<int>(state.range(3));
    RegionGrowingWorkspace workspace;
    std::vector<double> out(static_cast<std::size_t>(kSceneSide) * kSceneSide);
    for (auto _ : state) {
        growSceneInBands(setup, scene, &workspace, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    // The share of the seeds of a middle band whose value the completion
    // changed.
    const int r0 = kSceneSide / 2 - 32, r1 = kSceneSide / 2 + 32;
    RegionGrowingSetup single = setup;
    single.minRegion = 1;
    std::vector<double> once(static_cast<std::size_t>(r1 - r0) * kSceneSide);
    std::vector<double> completed(once.size());
    const SeedRecords records{scene.records.data() + static_cast<std::size_t>(r0) * kSceneSide,
                              scene.full.hSquared, bestSimdLevel()};
    growRegionRowsFastFromRecords(single, r0, r1, records, once.data(), nullptr);
    growRegionRowsFastFromRecords(setup, r0, r1, records, completed.data(), nullptr);
    std::size_t changed = 0;
    for (std::size_t k = 0; k < once.size(); ++k) changed += once[k] != completed[k] ? 1 : 0;
    state.counters["changed"] = static_cast<double>(changed) / static_cast<double>(once.size());
    reportScene(state, setup, scene);
}

void completionSettings(benchmark::internal::Benchmark* b) {
    b->ArgNames({"W", "P", "T%", "K"});
    for (int k : {1, 3, 9}) b->Args({11, 3, 30, k});
    for (int k : {1, 3, 9}) b->Args({21, 5, 30, k});
    b->Unit(benchmark::kMillisecond);
}

void settings(benchmark::internal::Benchmark* b) {
    b->ArgNames({"W", "P", "T%"});
    b->Args({21, 5, 20});
    b->Args({11, 3, 20});
    b->Args({21, 5, 30});
    b->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(referenceCrop)->Apply(settings);
BENCHMARK(fastCrop)->Apply(settings);
BENCHMARK(fastCropSse2)->Apply(settings);
BENCHMARK(fastScene)->Apply(settings);
BENCHMARK(kernelsThenFastScene)->Apply(settings);
BENCHMARK(fastSceneFromRecords)->Apply(settings);
BENCHMARK(completedScene)->Apply(completionSettings);
