// The streaming path against the in-memory one: filterStream over strips of
// any height gives the bits of despeckle::filter, and the engine's row range
// gives the rows of a run over all rows.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "app/tool_runner.h"
#include "base/progress.h"
#include "despeckle/despeckle.h"
#include "engine/api_scene.h"
#include "engine/parallel_engine.h"

namespace {

using despeckle_test::oneLook;
using despeckle_test::scene;

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A source over an image in memory that checks what it is asked for.
class VectorSource : public despeckle::RowSource {
  public:
    VectorSource(const std::vector<double>& values, int rows, int cols,
                 const std::vector<unsigned char>* noData = nullptr)
        : values_(values), noData_(noData), rows_(rows), cols_(cols) {}
    int rows() const override { return rows_; }
    int cols() const override { return cols_; }
    bool hasNoData() const override { return noData_ != nullptr; }
    void read(int r0, int r1, double* values, unsigned char* noData) override {
        ++reads;
        largestRead = std::max(largestRead, r1 - r0);
        if (r0 < 0 || r1 > rows_ || r0 >= r1) {
            ADD_FAILURE() << "rows [" << r0 << ", " << r1 << ") asked of " << rows_;
            return;
        }
        EXPECT_EQ(noData != nullptr, noData_ != nullptr);
        const std::size_t first = static_cast<std::size_t>(r0) * cols_;
        const std::size_t count = static_cast<std::size_t>(r1 - r0) * cols_;
        std::copy(values_.begin() + first, values_.begin() + first + count, values);
        if (noData != nullptr)
            std::copy(noData_->begin() + first, noData_->begin() + first + count, noData);
        if (failAtRead > 0 && reads == failAtRead)
            throw despeckle::Error("scene.raw: reading rows " + std::to_string(r0) + " to " +
                                   std::to_string(r1) + " failed");
    }
    int reads = 0;
    int largestRead = 0;
    int failAtRead = 0;  // throw at this read (1 = the first); 0: never

  private:
    const std::vector<double>& values_;
    const std::vector<unsigned char>* noData_;
    int rows_;
    int cols_;
};

// A sink that keeps what it is handed and checks the order of the rows.
class VectorSink : public despeckle::RowSink {
  public:
    explicit VectorSink(int cols) : cols_(cols) {}
    void write(int r0, int r1, const double* values, const unsigned char* noData) override {
        EXPECT_EQ(r0, nextRow) << "rows out of order";
        EXPECT_LT(r0, r1);
        ++writes;
        largestWrite = std::max(largestWrite, r1 - r0);
        nextRow = r1;
        const std::size_t count = static_cast<std::size_t>(r1 - r0) * cols_;
        result.insert(result.end(), values, values + count);
        if (noData != nullptr) flags.insert(flags.end(), noData, noData + count);
        sawFlags = sawFlags || noData != nullptr;
        if (onWrite) onWrite();
    }
    std::vector<double> result;
    std::vector<unsigned char> flags;
    bool sawFlags = false;
    int nextRow = 0;
    int writes = 0;
    int largestWrite = 0;
    std::function<void()> onWrite;

  private:
    int cols_;
};

int mismatches(const std::vector<double>& got, const Matrix<double>& expected) {
    if (static_cast<std::int64_t>(got.size()) != expected.size()) return -1;
    int n = 0;
    for (std::size_t k = 0; k < got.size(); ++k)
        if (!sameBits(got[k], expected.data[k])) ++n;
    return n;
}

struct StreamCase {
    const char* label;
    int rows;
    int cols;
};

// Heights around the band and the halo, down to one row, and widths from one
// column to thousands.
std::vector<StreamCase> streamShapes(int halo) {
    return {
        {"one row", 1, 19},
        {"two rows", 2, 17},
        {"a band", kLargestBand, 13},
        {"a band and one", kLargestBand + 1, 13},
        {"the halo", halo, 15},
        {"less than the halo", halo - 1, 15},
        {"twice the halo and one", 2 * halo + 1, 11},
        {"one column", 67, 1},
        {"a few hundred rows", 260, 21},
        {"wide", 5, 4096},
    };
}

// Streamed in strips of one row, of seven and of the plan's height, `image`
// gives the in-memory result of `options` to the bit; `mask` (nodata) is
// handed over by the source.
void expectStreamedBits(const std::vector<double>& image, const StreamCase& tc,
                        const FilterParameters& p, const despeckle::RunOptions& options,
                        const std::vector<unsigned char>* mask = nullptr) {
    despeckle::RunOptions inMemory = options;
    inMemory.noData = mask != nullptr ? mask->data() : nullptr;
    const Matrix<double> expected =
        despeckle::filter(despeckle::ImageView::of(image.data(), tc.rows, tc.cols), p, inMemory);
    for (int stripRows : {1, 7, 0}) {
        SCOPED_TRACE(std::string(tc.label) + (mask != nullptr ? ", nodata" : "") + ", threads " +
                     std::to_string(options.threads) + ", strip rows " + std::to_string(stripRows));
        VectorSource source(image, tc.rows, tc.cols, mask);
        VectorSink sink(tc.cols);
        despeckle::RunOptions streamed = options;
        streamed.noData = nullptr;
        streamed.stripRows = stripRows;
        despeckle::filterStream(source, sink, p, streamed);
        EXPECT_EQ(mismatches(sink.result, expected), 0);
    }
}

// Every shape of streamShapes, every strip height, with and without nodata,
// in both domains, on one and three threads: the rows reach the sink in
// order, each once, and are the in-memory result to the bit.
TEST(FilterStream, EveryHeightStripAndDomainGivesTheInMemoryBits) {
    const FilterParameters p = oneLook();
    const int halo = despeckle::tileHalo(p);
    for (const StreamCase& tc : streamShapes(halo)) {
        const std::vector<double> image = scene(tc.rows, tc.cols, 17u + tc.rows);
        // Nodata: a left margin, the second row and scattered pixels.
        std::vector<unsigned char> mask(image.size(), 0);
        for (int r = 0; r < tc.rows; ++r)
            for (int c = 0; c < tc.cols; ++c)
                if (c < 2 || r == 1 || (r * 5 + c * 3) % 41 == 0)
                    mask[static_cast<std::size_t>(r) * tc.cols + c] = 1;
        for (despeckle::Domain domain :
             {despeckle::Domain::kAmplitude, despeckle::Domain::kIntensity})
            for (bool withNoData : {false, true})
                for (int threads : {1, 3}) {
                    despeckle::RunOptions options;
                    options.domain = domain;
                    options.threads = threads;
                    options.noData = withNoData ? mask.data() : nullptr;
                    options.noDataValue = -9999.0;
                    const Matrix<double> expected = despeckle::filter(
                        despeckle::ImageView::of(image.data(), tc.rows, tc.cols), p, options);
                    for (int stripRows : {1, 2, 7, 0})
                        for (bool overlapIo : {true, false}) {
                            // The plain order of reads and writes at one strip height.
                            if (!overlapIo && stripRows != 2) continue;
                            SCOPED_TRACE(std::string(tc.label) + ", " +
                                         (domain == despeckle::Domain::kIntensity ? "intensity"
                                                                                  : "amplitude") +
                                         (withNoData ? ", nodata" : "") + ", threads " +
                                         std::to_string(threads) + ", strip rows " +
                                         std::to_string(stripRows) +
                                         (overlapIo ? ", overlapped" : ", one after the other"));
                            VectorSource source(image, tc.rows, tc.cols,
                                                withNoData ? &mask : nullptr);
                            VectorSink sink(tc.cols);
                            despeckle::RunOptions streamed = options;
                            streamed.noData = nullptr;  // the source flags its nodata
                            streamed.stripRows = stripRows;
                            streamed.overlapIo = overlapIo;
                            despeckle::filterStream(source, sink, p, streamed);
                            EXPECT_EQ(sink.nextRow, tc.rows);
                            EXPECT_EQ(mismatches(sink.result, expected), 0);
                            EXPECT_EQ(sink.sawFlags, withNoData);
                            if (withNoData) {
                                EXPECT_TRUE(sink.flags == mask);
                            }
                            if (stripRows > 0) {
                                EXPECT_LE(sink.largestWrite, stripRows);
                                EXPECT_LE(source.largestRead, stripRows + 2 * halo);
                            }
                            if (withNoData && stripRows == 7) {
                                // Unmarked: the values the filter gives the
                                // nodata pixels as zeros, flags all the same.
                                std::vector<double> zeroed = image;
                                for (std::size_t k = 0; k < zeroed.size(); ++k)
                                    if (mask[k] != 0) zeroed[k] = 0.0;
                                despeckle::RunOptions plain = options;
                                plain.noData = nullptr;
                                const Matrix<double> unmasked = despeckle::filter(
                                    despeckle::ImageView::of(zeroed.data(), tc.rows, tc.cols), p,
                                    plain);
                                VectorSource again(image, tc.rows, tc.cols, &mask);
                                VectorSink kept(tc.cols);
                                streamed.markNoData = false;
                                despeckle::filterStream(again, kept, p, streamed);
                                EXPECT_EQ(mismatches(kept.result, unmasked), 0);
                                EXPECT_TRUE(kept.flags == mask);
                            }
                        }
                }
    }
}

// Wider windows and patches than the halo of the table above, and the plain
// grower's patch sizes: strips of one row still see all they depend on.
TEST(FilterStream, LargeWindowsAndKernelsKeepTheBits) {
    struct Shape {
        int windowSize;
        int patchSize;
        float kernelRadius;
    };
    for (const Shape& s : {Shape{15, 3, 2.0f}, Shape{5, 7, 0.75f}, Shape{63, 5, 1.25f}}) {
        FilterParameters p = oneLook(s.windowSize, s.patchSize);
        p.kernelRadius = s.kernelRadius;
        const int rows = 2 * despeckle::tileHalo(p) + 9, cols = 23;
        const std::vector<double> image = scene(rows, cols, 3u + s.windowSize);
        despeckle::RunOptions options;
        options.threads = 3;
        const Matrix<double> expected =
            despeckle::filter(despeckle::ImageView::of(image.data(), rows, cols), p, options);
        for (int stripRows : {1, 4}) {
            SCOPED_TRACE("window " + std::to_string(s.windowSize) + ", patch " +
                         std::to_string(s.patchSize) + ", strip rows " + std::to_string(stripRows));
            VectorSource source(image, rows, cols);
            VectorSink sink(cols);
            options.stripRows = stripRows;
            despeckle::filterStream(source, sink, p, options);
            EXPECT_EQ(mismatches(sink.result, expected), 0);
        }
    }
}

// A read that fails part way, in either pass, and a sink that fails: the one
// error passes through unchanged, the sink holds only the rows before it, in
// order, and the progress stage is interrupted rather than finished. With
// the reads overlapped, strip k is read while strip k - 2 is written, so a
// failing read leaves one strip fewer in the sink.
TEST(FilterStream, AFailureEndsTheRunWithItsOneError) {
    const FilterParameters p = oneLook();
    const int rows = 90, cols = 12, stripRows = 7;
    const std::vector<double> image = scene(rows, cols, 8);
    despeckle::RunOptions options;
    options.threads = 3;
    options.stripRows = stripRows;
    const Matrix<double> expected =
        despeckle::filter(despeckle::ImageView::of(image.data(), rows, cols), p, options);
    struct Failure {
        const char* label;
        int failAtRead;   // 0: the source never fails
        int failAtWrite;  // 0: the sink never fails
        int rowsWritten;
        int overlappedRowsWritten;
    };
    // The first pass reads the 90 rows in strips of 7 + 2 * halo rows.
    const int halo = despeckle::tileHalo(p);
    const int firstPassReads = (rows + stripRows + 2 * halo - 1) / (stripRows + 2 * halo);
    const int strips = (rows + stripRows - 1) / stripRows;
    const Failure failures[] = {
        {"the first read", 1, 0, 0, 0},
        {"the first pass's last read", firstPassReads, 0, 0, 0},
        {"the third strip's read", firstPassReads + 3, 0, 2 * stripRows, stripRows},
        {"the last strip's read", firstPassReads + strips, 0, (strips - 1) * stripRows,
         (strips - 2) * stripRows},
        {"the sink's fourth write", 0, 4, 4 * stripRows, 4 * stripRows},
    };
    for (const Failure& f : failures)
        for (bool overlapIo : {true, false}) {
            SCOPED_TRACE(std::string(f.label) + (overlapIo ? ", overlapped" : ""));
            options.overlapIo = overlapIo;
            const int rowsWritten = overlapIo ? f.overlappedRowsWritten : f.rowsWritten;
            VectorSource source(image, rows, cols);
            source.failAtRead = f.failAtRead;
            VectorSink sink(cols);
            sink.onWrite = [&] {
                if (sink.writes == f.failAtWrite)
                    throw despeckle::Error("out.bmp: the disk is full");
            };
            struct Recorder : ProgressSink {
                void beginStage(std::string_view, std::int64_t) override { ++begun; }
                void advance(std::int64_t) override {}
                void finish() override { ++finished; }
                void interrupt() override { ++interrupted; }
                int begun = 0, finished = 0, interrupted = 0;
            } progress;
            options.progress = &progress;
            try {
                despeckle::filterStream(source, sink, p, options);
                ADD_FAILURE() << "no error";
            } catch (const despeckle::Error& e) {
                const std::string what = e.what();
                EXPECT_EQ(what.find('\n'), std::string::npos) << what;
                EXPECT_NE(what.find(f.failAtWrite > 0 ? "out.bmp" : "scene.raw"), std::string::npos)
                    << what;
            }
            EXPECT_EQ(sink.nextRow, rowsWritten);
            std::vector<double> before(
                expected.data, expected.data + static_cast<std::size_t>(rowsWritten) * cols);
            EXPECT_TRUE(sink.result.size() == before.size() &&
                        std::equal(before.begin(), before.end(), sink.result.begin(), sameBits));
            EXPECT_EQ(progress.finished, 0);
            EXPECT_EQ(progress.interrupted, progress.begun);
        }
}

// One stage over all rows, counted once each, however many strips; a cancel
// between strips stops the run with Cancelled and the rows written so far.
TEST(FilterStream, ReportsOneStageAndHonoursCancel) {
    const FilterParameters p = oneLook();
    const int rows = 75, cols = 10;
    const std::vector<double> image = scene(rows, cols, 4);
    struct Recorder : ProgressSink {
        void beginStage(std::string_view name, std::int64_t total) override {
            stages.push_back(std::string(name) + " " + std::to_string(total));
        }
        void advance(std::int64_t n) override { done += n; }
        void finish() override { ++finished; }
        void interrupt() override { ++interrupted; }
        std::vector<std::string> stages;
        std::atomic<std::int64_t> done{0};
        int finished = 0, interrupted = 0;
    };
    for (int stripRows : {1, 9, 0}) {
        SCOPED_TRACE("strip rows " + std::to_string(stripRows));
        Recorder progress;
        despeckle::RunOptions options;
        options.threads = 3;
        options.stripRows = stripRows;
        options.progress = &progress;
        VectorSource source(image, rows, cols);
        VectorSink sink(cols);
        despeckle::filterStream(source, sink, p, options);
        EXPECT_EQ(progress.stages, std::vector<std::string>{"Filtering 75"});
        EXPECT_EQ(progress.done.load(), rows);
        EXPECT_EQ(progress.finished, 1);
        EXPECT_EQ(progress.interrupted, 0);
    }
    std::atomic<bool> cancel{false};
    Recorder progress;
    despeckle::RunOptions options;
    options.threads = 2;
    options.stripRows = 9;
    options.cancel = &cancel;
    options.progress = &progress;
    VectorSource source(image, rows, cols);
    VectorSink sink(cols);
    sink.onWrite = [&] {
        if (sink.writes == 2) cancel.store(true);
    };
    EXPECT_THROW(despeckle::filterStream(source, sink, p, options), despeckle::Cancelled);
    EXPECT_EQ(sink.nextRow, 18);
    EXPECT_EQ(progress.finished, 0);
    EXPECT_EQ(progress.interrupted, 1);
}

// A negative intensity is refused before any row reaches the sink, with the
// place filter() names; the reference mode, bad parameters and a negative
// strip height are errors of one line.
TEST(FilterStream, RefusesWhatTheInMemoryPathRefuses) {
    const FilterParameters p = oneLook();
    const int rows = 40, cols = 9;
    std::vector<double> image = scene(rows, cols, 6);
    image[static_cast<std::size_t>(31) * cols + 4] = -2.0;
    despeckle::RunOptions options;
    options.domain = despeckle::Domain::kIntensity;
    options.stripRows = 3;
    int expectedRow = -1, expectedCol = -1;
    try {
        despeckle::filter(despeckle::ImageView::of(image.data(), rows, cols), p, options);
    } catch (const despeckle::NegativeIntensity& e) {
        expectedRow = e.row;
        expectedCol = e.col;
    }
    ASSERT_EQ(expectedRow, 31);
    {
        VectorSource source(image, rows, cols);
        VectorSink sink(cols);
        try {
            despeckle::filterStream(source, sink, p, options);
            ADD_FAILURE() << "no error";
        } catch (const despeckle::NegativeIntensity& e) {
            EXPECT_EQ(e.row, expectedRow);
            EXPECT_EQ(e.col, expectedCol);
        }
        EXPECT_EQ(sink.writes, 0);
    }
    struct Bad {
        const char* label;
        despeckle::RunOptions options;
        FilterParameters parameters;
        const char* says;
    };
    despeckle::RunOptions reference;
    reference.mode = despeckle::Mode::kReference;
    despeckle::RunOptions negativeStrip;
    negativeStrip.stripRows = -1;
    FilterParameters evenWindow = p;
    evenWindow.windowSize = 4;
    const Bad bad[] = {
        {"reference mode", reference, p, "kBanded"},
        {"negative strip rows", negativeStrip, p, "stripRows"},
        {"even window", {}, evenWindow, "windowSize"},
    };
    const std::vector<double> good = scene(rows, cols, 6);
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.label);
        VectorSource source(good, rows, cols);
        VectorSink sink(cols);
        try {
            despeckle::filterStream(source, sink, b.parameters, b.options);
            ADD_FAILURE() << "no error";
        } catch (const despeckle::Error& e) {
            EXPECT_NE(std::string(e.what()).find(b.says), std::string::npos) << e.what();
        }
        EXPECT_EQ(source.reads, 0);
        EXPECT_EQ(sink.writes, 0);
    }
}

// The strip height the plan chooses: the input and result strips, both
// buffers of each when reads and writes overlap, within the budget, a band
// for every thread, no more than the image, and a forced height kept.
TEST(FilterStream, PlanKeepsTheStripsWithinTheBudget) {
    const FilterParameters p = oneLook();
    const int halo = despeckle::tileHalo(p);
    struct PlanCase {
        int rows;
        int cols;
        bool noData;
        int threads;
        int stripRows;
    };
    const PlanCase cases[] = {
        {100000, 64, false, 4, 0},    {100000, 4096, true, 4, 0}, {50, 4096, false, 8, 0},
        {1000000, 30000, true, 2, 0}, {3, 7, false, 16, 0},       {1000, 100, false, 4, 7},
    };
    for (const PlanCase& c : cases)
        for (bool overlapIo : {true, false}) {
            despeckle::RunOptions options;
            options.threads = c.threads;
            options.stripRows = c.stripRows;
            options.overlapIo = overlapIo;
            const despeckle::StreamPlan plan =
                despeckle::planStream(p, c.rows, c.cols, c.noData, options);
            SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.cols) + ": " +
                         std::to_string(plan.stripRows) + " rows" +
                         (overlapIo ? ", overlapped" : ""));
            EXPECT_EQ(plan.halo, halo);
            EXPECT_EQ(plan.buffers, overlapIo ? 2 : 1);
            EXPECT_EQ(plan.dataRows, std::min(c.rows, plan.stripRows + 2 * halo));
            EXPECT_EQ(plan.rowsInFlight(), plan.buffers * (plan.dataRows + plan.stripRows));
            EXPECT_GE(plan.stripRows, 1);
            EXPECT_LE(plan.stripRows, c.rows);
            if (c.stripRows > 0) {
                EXPECT_EQ(plan.stripRows, c.stripRows);
                continue;
            }
            const std::int64_t perPixel = 8 + (c.noData ? 1 : 0);
            const std::int64_t dataRows = std::min<std::int64_t>(c.rows, plan.stripRows + 2 * halo);
            EXPECT_EQ(plan.stripBytes, plan.buffers * (dataRows * c.cols * perPixel +
                                                       std::int64_t{plan.stripRows} * c.cols * 8));
            EXPECT_GE(plan.stripRows, std::min(c.rows, c.threads * kSmallestBand));
            if (plan.stripRows > c.threads * kSmallestBand) {
                EXPECT_LE(plan.stripBytes, despeckle::kStreamBudget);
            }
            // A wider image gets fewer rows; the budget is not left mostly unused.
            if (plan.stripRows < c.rows && plan.stripRows > c.threads * kSmallestBand) {
                EXPECT_GT(plan.stripBytes, despeckle::kStreamBudget / 2);
            }
        }
    EXPECT_THROW(despeckle::planStream(p, 0, 5, false), despeckle::Error);
    EXPECT_THROW(despeckle::planStream(p, 5, 2000000000, false), despeckle::Error);
}

// The engine's row range: rows [b, e) of the image come out as the same rows
// of a run over all rows, for any thread count and band height.
TEST(ParallelEngineRowRange, GivesTheRowsOfTheWholeRun) {
    const FilterParameters p = oneLook();
    const int rows = 61, cols = 17;
    const std::vector<double> values = scene(rows, cols, 12);
    Matrix<double> image(rows, cols);
    std::copy(values.begin(), values.end(), image.data);
    EngineSettings whole;
    whole.threads = 2;
    ParallelEngine reference(p, whole);
    reference.raiseFloor(image);
    Matrix<double> all;
    ASSERT_TRUE(reference.run(image, all));
    struct Range {
        int begin;
        int end;
    };
    for (const Range range :
         {Range{0, rows}, Range{0, 1}, Range{rows - 1, rows}, Range{20, 45}, Range{3, 5}})
        for (int threads : {1, 3})
            for (int bandRows : {0, 1, 4})
                for (RegionGrowerKind grower :
                     {RegionGrowerKind::kFast, RegionGrowerKind::kPlain}) {
                    SCOPED_TRACE("rows [" + std::to_string(range.begin) + ", " +
                                 std::to_string(range.end) + "), threads " +
                                 std::to_string(threads) + ", band rows " +
                                 std::to_string(bandRows) +
                                 (grower == RegionGrowerKind::kPlain ? ", plain" : ", fast"));
                    EngineSettings settings;
                    settings.threads = threads;
                    settings.bandRows = bandRows;
                    settings.grower = grower;
                    ParallelEngine engine(p, settings);
                    Matrix<double> part;
                    ASSERT_TRUE(engine.run(image, range.begin, range.end, part));
                    ASSERT_EQ(part.rows, range.end - range.begin);
                    ASSERT_EQ(part.cols, cols);
                    int wrong = 0;
                    for (int r = 0; r < part.rows; ++r)
                        for (int c = 0; c < cols; ++c)
                            if (!sameBits(part.rowTable[r][c], all.rowTable[range.begin + r][c]))
                                ++wrong;
                    EXPECT_EQ(wrong, 0);
                }
}

// Rows made on the fly, as a scene too large to hold would be read.
class SyntheticSource : public despeckle::RowSource {
  public:
    SyntheticSource(int rows, int cols) : rows_(rows), cols_(cols) {}
    int rows() const override { return rows_; }
    int cols() const override { return cols_; }
    void read(int r0, int r1, double* values, unsigned char*) override {
        for (int r = r0; r < r1; ++r)
            for (int c = 0; c < cols_; ++c) {
                std::uint32_t h = static_cast<std::uint32_t>(r) * 2654435761u ^
                                  static_cast<std::uint32_t>(c) * 40503u;
                h ^= h >> 15;
                h *= 2246822519u;
                h ^= h >> 13;
                *values++ = 1.0 + (h % 200);
            }
    }

  private:
    int rows_;
    int cols_;
};

class DiscardingSink : public despeckle::RowSink {
  public:
    void write(int, int r1, const double*, const unsigned char*) override { rows = r1; }
    int rows = 0;
};

// How much the peak resident memory of a child process grows while it
// streams rows x cols through the filter, in KiB; -1 when the child failed.
// A forked child's peak starts at its resident memory when it is made, not
// at the peak of the test process.
long streamedGrowthKiB(int rows, int cols) {
    return despeckle_test::valueFromChild([rows, cols]() -> long {
        rusage before{};
        if (getrusage(RUSAGE_SELF, &before) != 0) return -1;
        FilterParameters p = oneLook(5, 3);
        despeckle::RunOptions options;
        options.threads = 2;
        options.stripRows = 1024;
        SyntheticSource source(rows, cols);
        DiscardingSink sink;
        despeckle::filterStream(source, sink, p, options);
        rusage usage{};
        if (sink.rows != rows || getrusage(RUSAGE_SELF, &usage) != 0) return -1;
        return usage.ru_maxrss - before.ru_maxrss;
    });
}

// A scene a hundred times taller needs about the memory of a short one of the
// same width: the whole image and result in memory would take 200 MB here.
TEST(FilterStream, PeakMemoryDoesNotGrowWithTheHeight) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed blocks in quarantine, so the peak follows
    // what was ever allocated rather than what was held at once.
    GTEST_SKIP() << "peak memory is not what the program holds under AddressSanitizer";
#endif
    const int cols = 64;
    const long shortGrowth = streamedGrowthKiB(2000, cols);
    const long tallGrowth = streamedGrowthKiB(200000, cols);
    ASSERT_GE(shortGrowth, 0);
    ASSERT_GE(tallGrowth, 0);
    EXPECT_LT(tallGrowth, 2 * shortGrowth + 32 * 1024)
        << "short: " << shortGrowth << " KiB, tall: " << tallGrowth << " KiB";
}

// Two passes with small regions completed: the halo is twice one pass's, and
// the table of heights above, streamed in strips of every height, still gives
// the in-memory bits.
TEST(FilterStream, SecondPassAndCompletionKeepTheBits) {
    FilterParameters p = oneLook();
    p.passes = 2;
    p.minRegion = 3;
    const int halo = despeckle::tileHalo(p);
    for (const StreamCase& tc : streamShapes(halo)) {
        const std::vector<double> image = scene(tc.rows, tc.cols, 5u + tc.rows);
        std::vector<unsigned char> mask(image.size(), 0);
        for (std::size_t k = 0; k < mask.size(); k += 13) mask[k] = 1;
        for (bool withNoData : {false, true})
            for (int threads : {1, 3}) {
                despeckle::RunOptions options;
                options.threads = threads;
                expectStreamedBits(image, tc, p, options, withNoData ? &mask : nullptr);
            }
    }
}

}  // namespace

namespace {

// The scatterer class and the aggregation, streamed in strips of every
// height, give the in-memory bits: their halo reaches further than a pass's.
TEST(FilterStream, ScatterersAndAggregationKeepTheBits) {
    FilterParameters p = oneLook(11, 5);
    p.minRegion = 5;
    p.aggregate = 1;
    p.scattererLooks = 1.0f;
    p.scattererFalseAlarm = 1e-2f;
    const int halo = despeckle::tileHalo(p);
    for (const StreamCase& tc : streamShapes(halo)) {
        std::vector<double> image = scene(tc.rows, tc.cols, 17u + tc.rows);
        for (std::size_t k = 0; k < image.size(); k += 37) image[k] *= 40.0;
        for (int threads : {1, 3}) {
            despeckle::RunOptions options;
            options.threads = threads;
            expectStreamedBits(image, tc, p, options);
        }
    }
}

}  // namespace
