// The streaming path (despeckle::filterStream) beside the in-memory one
// (despeckle::filter) on the same 4096 x 4096 one-look scene and the same
// threads, in one run. Arguments: threads, and for the stream the result
// rows per strip (0: the plan's choice, some 1900 rows here) and whether the
// next strip is read and the last one written while the engine filters
// (RunOptions::overlapIo). The source copies rows out of memory and the sink
// copies them into a result, so the difference is the strips' cost: the
// two passes over the source, the halo rows read twice, each strip's engine
// run and its uneven end.
//
//   build/bench/despeckle_bench --benchmark_filter=Filter
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "despeckle/despeckle.h"

namespace {

constexpr int kSide = 4096;

const std::vector<double>& scene() {
    static const std::vector<double> image = [] {
        std::vector<double> v(static_cast<std::size_t>(kSide) * kSide);
        std::mt19937 gen(1);
        std::exponential_distribution<double> noise(1.0);
        for (int r = 0; r < kSide; ++r)
            for (int c = 0; c < kSide; ++c) {
                const double level = (r < kSide / 2 ? 60.0 : 140.0) + (c > r ? 40.0 : 0.0);
                v[static_cast<std::size_t>(r) * kSide + c] =
                    std::min(255.0, std::floor(level * std::sqrt(noise(gen))));
            }
        return v;
    }();
    return image;
}

despeckle::FilterParameters parameters() {
    despeckle::FilterParameters p;
    p.enl = 1.0f;
    p.threshold = 0.45f;
    p.h = 1.5f;
    p.kernelRadius = 1.0f;
    p.windowSize = 11;
    p.patchSize = 5;
    return p;
}

class MemorySource : public despeckle::RowSource {
  public:
    explicit MemorySource(const std::vector<double>& image) : image_(image) {}
    int rows() const override { return kSide; }
    int cols() const override { return kSide; }
    void read(int r0, int r1, double* values, unsigned char*) override {
        std::copy(image_.begin() + static_cast<std::ptrdiff_t>(r0) * kSide,
                  image_.begin() + static_cast<std::ptrdiff_t>(r1) * kSide, values);
    }

  private:
    const std::vector<double>& image_;
};

class MemorySink : public despeckle::RowSink {
  public:
    explicit MemorySink(std::vector<double>& result) : result_(result) {}
    void write(int r0, int r1, const double* values, const unsigned char*) override {
        std::copy(values, values + static_cast<std::ptrdiff_t>(r1 - r0) * kSide,
                  result_.begin() + static_cast<std::ptrdiff_t>(r0) * kSide);
    }

  private:
    std::vector<double>& result_;
};

void BM_FilterInMemory(benchmark::State& state) {
    const std::vector<double>& image = scene();
    despeckle::RunOptions options;
    options.threads = static_cast<int>(state.range(0));
    for (auto _ : state) {
        despeckle::Image result = despeckle::filter(
            despeckle::ImageView::of(image.data(), kSide, kSide), parameters(), options);
        benchmark::DoNotOptimize(result.data());
    }
    state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

void BM_FilterStream(benchmark::State& state) {
    const std::vector<double>& image = scene();
    despeckle::RunOptions options;
    options.threads = static_cast<int>(state.range(0));
    options.stripRows = static_cast<int>(state.range(1));
    options.overlapIo = state.range(2) != 0;
    std::vector<double> result(image.size());
    for (auto _ : state) {
        MemorySource source(image);
        MemorySink sink(result);
        despeckle::filterStream(source, sink, parameters(), options);
        benchmark::DoNotOptimize(result.data());
    }
    state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

}  // namespace

BENCHMARK(BM_FilterInMemory)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FilterStream)
    ->Args({4, 0, 1})
    ->Args({4, 0, 0})
    ->Args({4, 256, 1})
    ->Args({4, 256, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
