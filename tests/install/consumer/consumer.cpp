// A user of the installed library: it sees <despeckle/despeckle.h> and the
// library only. It filters a small synthetic scene, checks that the result
// is sane, and writes the result's doubles to the file named by its
// argument, so that the install test can compare them to the bit with the
// same program built in the tree.
#include <despeckle/despeckle.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

namespace {

int failures = 0;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "consumer: %s\n", what);
        ++failures;
    }
}

// Counts what a run reports.
class CountingSink final : public despeckle::ProgressSink {
  public:
    void beginStage(std::string_view, std::int64_t) override { ++stages; }
    void advance(std::int64_t n) override { units += n; }
    void finish() override {}
    void interrupt() override {}
    int stages = 0;
    std::int64_t units = 0;
};

// One-look amplitude speckle over two flat halves (1 and 4), from a
// generator of its own, so that the scene is the same on every platform.
std::vector<float> scene(int rows, int cols) {
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    std::vector<float> pixels(static_cast<std::size_t>(rows) * cols);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            const double u = (static_cast<double>(state >> 11) + 0.5) / 9007199254740992.0;
            const double level = c < cols / 2 ? 1.0 : 4.0;
            pixels[static_cast<std::size_t>(r) * cols + c] =
                static_cast<float>(level * std::sqrt(-std::log(u)));
        }
    return pixels;
}

// The spread of a rectangle of `image` around its mean, relative to it.
double variation(const despeckle::Image& image, int c0, int c1) {
    double sum = 0.0;
    double squares = 0.0;
    int n = 0;
    for (int r = 4; r < image.rows() - 4; ++r)
        for (int c = c0; c < c1; ++c) {
            sum += image(r, c);
            squares += image(r, c) * image(r, c);
            ++n;
        }
    const double mean = sum / n;
    return std::sqrt(squares / n - mean * mean) / mean;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: consumer RESULT\n");
        return 2;
    }
    const int rows = 40;
    const int cols = 48;
    const std::vector<float> pixels = scene(rows, cols);

    despeckle::FilterParameters p;
    p.enl = 1;
    p.threshold = 0.4f;
    p.h = 0.75f;
    p.kernelRadius = 1.0f;
    p.windowSize = 11;
    p.patchSize = 3;
    check(despeckle::checkParameters(p).empty(), "the parameters were refused");

    CountingSink sink;
    despeckle::RunStats stats;
    despeckle::RunOptions options;
    options.threads = 2;
    options.progress = &sink;
    options.stats = &stats;
    const despeckle::Image result =
        despeckle::filter(despeckle::ImageView::of(pixels.data(), rows, cols), p, options);

    check(result.rows() == rows && result.cols() == cols, "the result has the wrong shape");
    bool finite = true;
    for (std::size_t k = 0; k < result.size(); ++k)
        finite = finite && std::isfinite(result.data()[k]);
    check(finite, "the result holds a value that is not finite");
    // Each half's speckle (0.52 of its mean for one look) is smoothed.
    despeckle::Image input(rows, cols);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) input(r, c) = pixels[static_cast<std::size_t>(r) * cols + c];
    check(variation(result, 4, cols / 2 - 8) < 0.6 * variation(input, 4, cols / 2 - 8),
          "the left half is not smoothed");
    check(
        variation(result, cols / 2 + 8, cols - 4) < 0.6 * variation(input, cols / 2 + 8, cols - 4),
        "the right half is not smoothed");
    check(sink.stages >= 1 && sink.units > 0, "no progress was reported");
    check(stats.bands > 0 && stats.threads >= 1, "no statistics were filled");

    // Handed over, the input's buffer becomes the working copy: the same bits.
    const despeckle::Image handed = despeckle::filter(std::move(input), p, {});
    bool same = handed.rows() == rows && handed.cols() == cols;
    for (std::size_t k = 0; same && k < result.size(); ++k)
        same = handed.data()[k] == result.data()[k];
    check(same, "a handed-over image filters differently from its view");

    bool refused = false;
    try {
        despeckle::FilterParameters bad = p;
        bad.windowSize = 4;
        despeckle::filter(despeckle::ImageView::of(pixels.data(), rows, cols), bad, {});
    } catch (const despeckle::Error& e) {
        refused = std::string_view(e.what()).find("windowSize") != std::string_view::npos;
    }
    check(refused, "an even windowSize was not refused with an Error naming it");
    check(despeckle::version()[0] != '\0', "the version is empty");

    std::FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr ||
        std::fwrite(result.data(), sizeof(double), result.size(), out) != result.size() ||
        std::fclose(out) != 0) {
        std::fprintf(stderr, "consumer: cannot write %s\n", argv[1]);
        return 1;
    }
    return failures == 0 ? 0 : 1;
}
