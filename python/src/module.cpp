// despeckle._despeckle: the C++ half of the Python package.
//
// The functions here take arrays and plain numbers; the keywords, presets,
// nodata values and type checks that users see live in the pure-Python
// modules (despeckle/_api.py), which call these.
//
// An image is read where it lies when the library can view it (float32 or
// float64, aligned, unit column stride, a positive row stride that is a
// multiple of the item size); any other layout or type is copied once into a
// Matrix<double>, which the library then takes over as its working copy. The
// result's Matrix<double> becomes the NumPy array's buffer through a capsule
// that owns it, so nothing is copied on the way back either.
//
// filter() runs the library on a thread of its own while the calling thread
// waits in steps of 100 ms with the GIL released; between the steps it holds
// the GIL, looks for signals (KeyboardInterrupt) and calls the progress
// callback, and either failing sets the run's cancel flag. Python code is
// therefore only ever called from the calling thread.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <complex>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/progress.h"
#include "despeckle/despeckle.h"
#include "filter/parameter_table.h"
#include "filter/presets.h"
#include "filter/processing_record.h"
#include "filter/speckle_estimate.h"
#include "matrix/matrix.h"

namespace py = pybind11;

namespace {

// The filter's parameters from the keywords of filterParameterRows(): a
// row that is not required and not given takes its shown default (so that
// false_alarm=0, the classic filter's, leaves the scatterer class off).
// A keyword of no row, or a required one missing, is a TypeError, as a
// function signature would raise.
FilterParameters parametersOf(const py::kwargs& keywords) {
    for (const auto& item : keywords) {
        const std::string name = py::cast<std::string>(item.first);
        bool known = false;
        for (const FilterParameterRow& row : filterParameterRows()) known |= row.keyword == name;
        if (!known) throw py::type_error("unexpected keyword argument '" + name + "'");
    }
    FilterParameters p;
    const FilterParameters defaults;
    // The rows with an assign of their own last: it may reset other fields.
    for (const bool last : {false, true}) {
        for (const FilterParameterRow& row : filterParameterRows()) {
            if ((row.assign != nullptr) != last) continue;
            const std::string keyword(row.keyword);
            ParameterValue value;
            if (keywords.contains(keyword)) {
                const py::handle given = keywords[keyword.c_str()];
                if (row.type() == ParameterType::kFloat)
                    value.real = py::cast<float>(given);
                else
                    value.integer = py::cast<int>(given);
            } else if (row.required()) {
                throw py::type_error("missing keyword argument '" + keyword + "'");
            } else {
                value.real = static_cast<float>(row.shownValue(defaults));
                value.integer = static_cast<std::int64_t>(row.shownValue(defaults));
            }
            assignParameter(row, p, value);
        }
    }
    return p;
}

void requireParameters(const FilterParameters& p) {
    if (std::string e = despeckle::checkParameters(p); !e.empty()) throw despeckle::Error(e);
}

// An image as the library reads it: `view` looks either into the caller's
// array or into `copy`.
struct Input {
    despeckle::ImageView view;
    Matrix<double> copy;  // empty when the caller's array is viewed
};

int dimension(const py::array& a, int axis) {
    const py::ssize_t n = a.shape(axis);
    if (n > INT_MAX)
        throw despeckle::Error("the image has " + std::to_string(n) +
                               (axis == 0 ? " rows" : " columns") +
                               ", more than the library can index");
    return static_cast<int>(n);
}

template <typename T, typename Convert>
void copyValues(const py::array& a, Matrix<double>& out, Convert convert) {
    const char* base = static_cast<const char*>(a.data());
    const py::ssize_t rowStep = a.strides(0);
    const py::ssize_t colStep = a.strides(1);
    for (int r = 0; r < out.rows; ++r) {
        const char* row = base + r * rowStep;
        double* to = out.rowTable[r];
        for (int c = 0; c < out.cols; ++c) {
            T v;
            // memcpy: the array may be unaligned.
            std::memcpy(&v, row + c * colStep, sizeof v);
            to[c] = convert(v);
        }
    }
}

template <typename T>
void copyReal(const py::array& a, Matrix<double>& out) {
    copyValues<T>(a, out, [](T v) { return static_cast<double>(v); });
}

template <typename T>
void copyAmplitude(const py::array& a, Matrix<double>& out) {
    copyValues<std::complex<T>>(a, out, [](std::complex<T> z) {
        return std::hypot(static_cast<double>(z.real()), static_cast<double>(z.imag()));
    });
}

// The library's view of `a` when it can read the layout as it is.
std::optional<despeckle::ImageView> viewOf(const py::array& a, int rows, int cols) {
    const bool isDouble = py::isinstance<py::array_t<double>>(a);
    const bool isFloat = py::isinstance<py::array_t<float>>(a);
    if (!isDouble && !isFloat) return std::nullopt;
    if ((a.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_) == 0) return std::nullopt;
    const py::ssize_t item = a.itemsize();
    if (cols > 1 && a.strides(1) != item) return std::nullopt;
    std::ptrdiff_t rowStride = cols;
    if (rows > 1) {
        const py::ssize_t step = a.strides(0);
        if (step <= 0 || step % item != 0 || step / item < cols) return std::nullopt;
        rowStride = static_cast<std::ptrdiff_t>(step / item);
    }
    despeckle::ImageView view;
    view.data = a.data();
    view.rows = rows;
    view.cols = cols;
    view.rowStride = rowStride;
    view.type = isDouble ? despeckle::ElementType::kFloat64 : despeckle::ElementType::kFloat32;
    return view;
}

// REQUIRES: the GIL (reads the array's type).
Input inputOf(const py::array& a) {
    if (a.ndim() != 2)
        throw despeckle::Error("the image must have 2 dimensions (it has " +
                               std::to_string(a.ndim()) + ")");
    const int rows = dimension(a, 0);
    const int cols = dimension(a, 1);
    if (rows < 1 || cols < 1)
        throw despeckle::Error("the image must have at least one row and one column (it has " +
                               std::to_string(rows) + " x " + std::to_string(cols) + ")");
    Input in;
    if (std::optional<despeckle::ImageView> view = viewOf(a, rows, cols)) {
        in.view = *view;
        return in;
    }
    in.copy.rows = rows;
    in.copy.cols = cols;
    if (in.copy.allocate(rows, cols) != 0)
        throw despeckle::OutOfMemory("not enough memory for a copy of the image of " +
                                     std::to_string(rows) + " x " + std::to_string(cols) +
                                     " pixels");
    const py::dtype type = a.dtype();
    const char kind = type.kind();
    const py::ssize_t size = type.itemsize();
    if (type.byteorder() == '>')
        throw despeckle::Error("the image's values must be in the machine's byte order");
    if (kind == 'f' && size == 8)
        copyReal<double>(a, in.copy);
    else if (kind == 'f' && size == 4)
        copyReal<float>(a, in.copy);
    else if (kind == 'i' && size == 1)
        copyReal<std::int8_t>(a, in.copy);
    else if (kind == 'i' && size == 2)
        copyReal<std::int16_t>(a, in.copy);
    else if (kind == 'i' && size == 4)
        copyReal<std::int32_t>(a, in.copy);
    else if (kind == 'i' && size == 8)
        copyReal<std::int64_t>(a, in.copy);
    else if (kind == 'u' && size == 1)
        copyReal<std::uint8_t>(a, in.copy);
    else if (kind == 'u' && size == 2)
        copyReal<std::uint16_t>(a, in.copy);
    else if (kind == 'u' && size == 4)
        copyReal<std::uint32_t>(a, in.copy);
    else if (kind == 'u' && size == 8)
        copyReal<std::uint64_t>(a, in.copy);
    else if (kind == 'c' && size == 8)
        copyAmplitude<float>(a, in.copy);
    else if (kind == 'c' && size == 16)
        copyAmplitude<double>(a, in.copy);
    else
        throw despeckle::Error("the image's element type (" +
                               py::str(static_cast<py::object>(type)).cast<std::string>() +
                               ") is not one of the integer, float32, float64 or complex types");
    in.view = despeckle::ImageView::of(in.copy.data, rows, cols);
    return in;
}

// The no-data flags of an image, one byte per pixel in row order, or null.
const unsigned char* flagsOf(const std::optional<py::array_t<std::uint8_t>>& mask, int rows,
                             int cols) {
    if (!mask) return nullptr;
    const py::array_t<std::uint8_t>& m = *mask;
    if (m.ndim() != 2 || m.shape(0) != rows || m.shape(1) != cols ||
        (m.flags() & py::array::c_style) == 0)
        throw despeckle::Error("the nodata mask must be a C-ordered array of the image's shape");
    return m.data();
}

double valueAt(const despeckle::ImageView& v, int r, int c) {
    const std::ptrdiff_t stride = v.rowStride == 0 ? v.cols : v.rowStride;
    const std::ptrdiff_t k = r * stride + c;
    return v.type == despeckle::ElementType::kFloat64
               ? static_cast<const double*>(v.data)[k]
               : static_cast<double>(static_cast<const float*>(v.data)[k]);
}

// The values the command line refuses, refused the same way. Amplitudes are
// never negative: a negative value means data in decibels (or another
// transform), which filtered as it is would be nonsense, so it is refused
// as the command line's named form refuses it (intensities are checked by
// the library). A value whose square overflows a double (|x| above about
// 1.34e154) is refused in both domains, as the command line's reader
// refuses it: the filter squares amplitudes, and its result would be
// infinite wherever such a value reaches. Pixels without data are not
// checked; NaN and infinities reach here only as such pixels. Positions
// are reported in the whole image (rowOffset, colOffset: the view's
// origin).
void refuseUnfilterableValues(const despeckle::ImageView& v, const unsigned char* noData,
                              bool intensity, int rowOffset, int colOffset) {
    for (int r = 0; r < v.rows; ++r)
        for (int c = 0; c < v.cols; ++c) {
            const double x = valueAt(v, r, c);
            const bool negative = !intensity && x < 0.0;
            const bool huge = std::isinf(x * x);
            if (!negative && !huge) continue;
            if (noData != nullptr && noData[static_cast<std::size_t>(r) * v.cols + c] != 0)
                continue;
            char value[32];
            if (huge) {
                std::snprintf(value, sizeof value, "%.6g", x);
                throw despeckle::Error(std::string("the image holds a value (") + value +
                                       ") too large to filter: its square overflows");
            }
            std::snprintf(value, sizeof value, "%g", x);
            throw despeckle::Error(std::string("a negative amplitude (") + value + ") at row " +
                                   std::to_string(r + rowOffset) + ", column " +
                                   std::to_string(c + colOffset) +
                                   ": data in dB must be turned into linear amplitude or "
                                   "intensity first");
        }
}

// The result as a NumPy array that owns the matrix's buffer.
py::array arrayOf(Matrix<double>&& result) {
    auto owned = std::make_unique<Matrix<double>>(std::move(result));
    const py::ssize_t rows = owned->rows;
    const py::ssize_t cols = owned->cols;
    double* data = owned->data;
    py::capsule owner(owned.get(), [](void* p) { delete static_cast<Matrix<double>*>(p); });
    owned.release();
    return py::array_t<double>(
        {rows, cols},
        {cols * static_cast<py::ssize_t>(sizeof(double)), static_cast<py::ssize_t>(sizeof(double))},
        data, owner);
}

// Passes the stages' counts from the worker threads to the waiting thread.
class ProgressRelay final : public ProgressSink {
  public:
    void beginStage(std::string_view, std::int64_t total) override {
        done_.store(0);
        total_.store(total < 1 ? 1 : total);
    }
    void advance(std::int64_t n) override { done_.fetch_add(n, std::memory_order_relaxed); }
    void finish() override { done_.store(total_.load()); }
    void interrupt() override {}
    std::int64_t done() const { return done_.load(std::memory_order_relaxed); }
    std::int64_t total() const { return total_.load(); }

  private:
    std::atomic<std::int64_t> done_{0};
    std::atomic<std::int64_t> total_{0};
};

// The library's call on a thread of its own, joined however the waiting
// thread leaves.
template <typename Result>
class Worker {
  public:
    template <typename Run>
    explicit Worker(Run run) {
        thread_ = std::thread([this, run = std::move(run)]() mutable {
            try {
                result_ = run();
            } catch (...) {
                failure_ = std::current_exception();
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                finished_ = true;
            }
            wake_.notify_all();
        });
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker() {
        if (thread_.joinable()) {
            py::gil_scoped_release nogil;
            thread_.join();
        }
    }
    // REQUIRES: the GIL is released. Whether the run ended within `step`.
    bool waitFor(std::chrono::milliseconds step) {
        std::unique_lock<std::mutex> lock(mutex_);
        return wake_.wait_for(lock, step, [this] { return finished_; });
    }
    // REQUIRES: the run ended. Its result, or its exception rethrown.
    Result take() {
        thread_.join();
        if (failure_) std::rethrow_exception(failure_);
        return std::move(result_);
    }

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool finished_ = false;
    Result result_;
    std::exception_ptr failure_;
    std::thread thread_;
};

// A library call that Python can interrupt: it runs on a worker thread
// while the calling thread, the GIL released between its looks, relays the
// progress to the callback and checks for signals. Ctrl-C (or an exception
// of the callback) cancels the run, which is waited for; then the Python
// error is raised.
class Interruptible {
  public:
    explicit Interruptible(const py::object& progress) : progress_(progress) {}
    // The run's options report to this call and are cancelled by it.
    void watch(despeckle::RunOptions& options) {
        options.progress = &relay_;
        options.cancel = &cancel_;
    }
    template <typename Result, typename Run>
    Result call(Run body) {
        std::optional<py::error_already_set> pending;
        Result result;
        {
            Worker<Result> worker(std::move(body));
            for (;;) {
                bool ended;
                {
                    py::gil_scoped_release nogil;
                    ended = worker.waitFor(std::chrono::milliseconds(100));
                }
                if (ended) break;
                if (pending) continue;  // cancelled: wait for the run to stop
                try {
                    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
                    report();
                } catch (py::error_already_set& e) {
                    pending.emplace(std::move(e));
                    cancel_.store(true);
                }
            }
            if (pending) {
                try {
                    (void)worker.take();
                } catch (const despeckle::Cancelled&) {
                }
                throw pending.value();
            }
            result = worker.take();
        }
        report();
        return result;
    }

  private:
    void report() {
        const std::int64_t total = relay_.total();
        const std::int64_t done = std::min(relay_.done(), total);
        if (progress_.is_none() || total < 1 || (done == reportedDone_ && total == reportedTotal_))
            return;
        reportedDone_ = done;
        reportedTotal_ = total;
        progress_(done, total);
    }

    const py::object& progress_;
    ProgressRelay relay_;
    std::atomic<bool> cancel_{false};
    std::int64_t reportedDone_ = -1;
    std::int64_t reportedTotal_ = -1;
};

py::array filterImage(const py::array& image, bool intensity,
                      std::optional<py::array_t<std::uint8_t>> mask, double noDataValue,
                      int threads, const py::object& progress, const py::kwargs& keywords) {
    const FilterParameters p = parametersOf(keywords);
    requireParameters(p);
    if (threads < 0)
        throw despeckle::Error("threads must not be negative (it is " + std::to_string(threads) +
                               ")");
    Input in = inputOf(image);
    const unsigned char* noData = flagsOf(mask, in.view.rows, in.view.cols);
    refuseUnfilterableValues(in.view, noData, intensity, 0, 0);

    Interruptible run(progress);
    despeckle::RunOptions options;
    options.domain = intensity ? despeckle::Domain::kIntensity : despeckle::Domain::kAmplitude;
    options.threads = threads;
    options.noData = noData;
    options.noDataValue = noDataValue;
    run.watch(options);
    return arrayOf(run.call<Matrix<double>>([&]() -> Matrix<double> {
        if (in.copy.data != nullptr) return despeckle::filter(std::move(in.copy), p, options);
        return despeckle::filter(in.view, p, options);
    }));
}

// Where a tile (despeckle::Tile or StackTile) and its data stand in the
// whole image, as the tile bindings take it.
template <typename AnyTile>
void placeTile(AnyTile& tile, int dataRow, int dataCol, int imageRows, int imageCols, int row,
               int col, int rows, int cols) {
    tile.dataRow = dataRow;
    tile.dataCol = dataCol;
    tile.imageRows = imageRows;
    tile.imageCols = imageCols;
    tile.row = row;
    tile.col = col;
    tile.rows = rows;
    tile.cols = cols;
}

py::array filterTile(const py::array& data, int dataRow, int dataCol, int imageRows, int imageCols,
                     int row, int col, int rows, int cols, double floor, bool intensity,
                     std::optional<py::array_t<std::uint8_t>> mask, double noDataValue, int threads,
                     const py::kwargs& keywords) {
    const FilterParameters p = parametersOf(keywords);
    requireParameters(p);
    Input in = inputOf(data);
    const unsigned char* noData = flagsOf(mask, in.view.rows, in.view.cols);
    refuseUnfilterableValues(in.view, noData, intensity, dataRow, dataCol);
    despeckle::Tile tile;
    tile.data = in.view;
    placeTile(tile, dataRow, dataCol, imageRows, imageCols, row, col, rows, cols);
    tile.floor = floor;
    despeckle::RunOptions options;
    options.domain = intensity ? despeckle::Domain::kIntensity : despeckle::Domain::kAmplitude;
    options.threads = threads;
    options.noData = noData;
    options.noDataValue = noDataValue;
    Matrix<double> result;
    {
        py::gil_scoped_release nogil;
        result = despeckle::filterTile(tile, p, options);
    }
    return arrayOf(std::move(result));
}

double floorOf(const py::array& data, bool intensity,
               std::optional<py::array_t<std::uint8_t>> mask) {
    Input in = inputOf(data);
    despeckle::RunOptions options;
    options.domain = intensity ? despeckle::Domain::kIntensity : despeckle::Domain::kAmplitude;
    options.noData = flagsOf(mask, in.view.rows, in.view.cols);
    py::gil_scoped_release nogil;
    return despeckle::floorOf(in.view, options);
}

// The dict of despeckle.estimate_speckle, for the whole image's estimate and
// for the strip-fed one alike.
py::dict dictOf(const SpeckleEstimate& e) {
    py::dict d;
    d["looks"] = e.looks;
    d["row_lag1"] = e.rowLag1;
    d["row_lag2"] = e.rowLag2;
    d["col_lag1"] = e.colLag1;
    d["col_lag2"] = e.colLag2;
    d["texture"] = e.texture;
    d["blocks"] = e.blocks;
    d["candidate_blocks"] = e.candidateBlocks;
    d["block_side"] = e.blockSide;
    d["too_few_blocks"] = e.tooFewBlocks;
    d["minimum_blocks"] = SpeckleStatistics::kMinimumBlocks;
    return d;
}

// The estimate of an estimate_speckle dict, as far as estimateRefusal reads it.
SpeckleEstimate estimateOfDict(const py::dict& d) {
    SpeckleEstimate e;
    e.looks = d["looks"].cast<double>();
    e.rowLag1 = d["row_lag1"].cast<double>();
    e.rowLag2 = d["row_lag2"].cast<double>();
    e.colLag1 = d["col_lag1"].cast<double>();
    e.colLag2 = d["col_lag2"].cast<double>();
    e.texture = d["texture"].cast<double>();
    e.blocks = d["blocks"].cast<int>();
    e.candidateBlocks = d["candidate_blocks"].cast<int>();
    e.blockSide = d["block_side"].cast<int>();
    e.tooFewBlocks = d["too_few_blocks"].cast<bool>();
    return e;
}

py::dict estimateOf(const py::array& data, bool intensity,
                    std::optional<py::array_t<std::uint8_t>> mask) {
    Input in = inputOf(data);
    despeckle::RunOptions options;
    options.domain = intensity ? despeckle::Domain::kIntensity : despeckle::Domain::kAmplitude;
    options.noData = flagsOf(mask, in.view.rows, in.view.cols);
    SpeckleEstimate e;
    {
        py::gil_scoped_release nogil;
        e = despeckle::estimateSpeckle(in.view, options);
    }
    return dictOf(e);
}

// The estimate of an image that arrives in bands of rows (a Dask array's
// chunk rows, a raster read strip by strip): SpeckleStatistics keeps one
// strip and a few numbers per block, and its estimate is the whole image's
// however the rows are cut. The rows go in with the GIL released, so the
// mutex keeps two Python threads from feeding one accumulator at once.
class StripStatistics {
  public:
    StripStatistics(int cols, bool intensity) : cols_(cols), statistics_(cols, !intensity) {}

    // REQUIRES: the GIL. `rows`: any array estimate_speckle takes, of the
    // accumulator's width; `mask`: None, or bool or uint8 flags of its
    // shape in C order.
    void addRows(const py::array& rows, const py::object& mask) {
        if (rows.ndim() != 2)
            throw despeckle::Error("the rows must be a 2-D array (it has " +
                                   std::to_string(rows.ndim()) + " dimensions)");
        if (rows.shape(1) != cols_)
            throw despeckle::Error("the rows have " + std::to_string(rows.shape(1)) +
                                   " columns; these statistics take rows of " +
                                   std::to_string(cols_));
        if (rows.shape(0) == 0) return;
        Input in = inputOf(rows);
        const unsigned char* flags = maskOf(mask, in.view.rows);
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(mutex_);
        feed(in.view, flags);
    }

    py::dict estimate() {
        SpeckleEstimate e;
        {
            py::gil_scoped_release nogil;
            std::lock_guard<std::mutex> lock(mutex_);
            e = statistics_.estimate();
        }
        return dictOf(e);
    }

    int cols() const { return cols_; }

  private:
    // The flags of `mask` for `rows` rows of the accumulator's width.
    const unsigned char* maskOf(const py::object& mask, int rows) const {
        if (mask.is_none()) return nullptr;
        if (!py::isinstance<py::array>(mask))
            throw despeckle::Error(
                "the nodata mask must be a NumPy array of bool or uint8 (it "
                "is a " +
                py::str(py::type::of(mask).attr("__name__")).cast<std::string>() + ")");
        const auto m = py::reinterpret_borrow<py::array>(mask);
        const py::dtype type = m.dtype();
        if (!(type.kind() == 'b' || (type.kind() == 'u' && type.itemsize() == 1)))
            throw despeckle::Error("the nodata mask must be of dtype bool or uint8 (it is " +
                                   py::str(static_cast<py::object>(type)).cast<std::string>() +
                                   ")");
        if (m.ndim() != 2 || m.shape(0) != rows || m.shape(1) != cols_)
            throw despeckle::Error("the nodata mask must have the rows' shape (" +
                                   std::to_string(rows) + ", " + std::to_string(cols_) + ")");
        if ((m.flags() & py::array::c_style) == 0)
            throw despeckle::Error("the nodata mask must be a C-ordered array");
        return static_cast<const unsigned char*>(m.data());
    }

    // The view's rows as SpeckleStatistics takes them: contiguous doubles,
    // in strips of its own height when they have to be copied.
    void feed(const despeckle::ImageView& view, const unsigned char* flags) {
        const std::ptrdiff_t stride = view.rowStride == 0 ? view.cols : view.rowStride;
        if (view.type == despeckle::ElementType::kFloat64 && stride == view.cols) {
            statistics_.addRows(static_cast<const double*>(view.data), view.rows, flags);
            return;
        }
        const int strip = SpeckleStatistics::kStripRows;
        const auto width = static_cast<std::size_t>(view.cols);
        buffer_.resize(static_cast<std::size_t>(strip) * width);
        for (int r0 = 0; r0 < view.rows; r0 += strip) {
            const int count = std::min(strip, view.rows - r0);
            for (int r = 0; r < count; ++r)
                for (int c = 0; c < view.cols; ++c)
                    buffer_[static_cast<std::size_t>(r) * width + c] = valueAt(view, r0 + r, c);
            statistics_.addRows(buffer_.data(), count,
                                flags ? flags + static_cast<std::size_t>(r0) * width : nullptr);
        }
    }

    int cols_;
    SpeckleStatistics statistics_;
    std::vector<double> buffer_;
    std::mutex mutex_;
};

// The parameters by keyword, each as its row shows it.
py::dict dictOf(const FilterParameters& p) {
    py::dict d;
    for (const FilterParameterRow& row : filterParameterRows()) {
        const double v = row.shownValue(p);
        if (row.type() == ParameterType::kFloat)
            d[py::str(std::string(row.keyword))] = static_cast<float>(v);
        else
            d[py::str(std::string(row.keyword))] = static_cast<int>(v);
    }
    return d;
}

// The table for Python: one dict per row.
py::list tableOf() {
    const FilterParameters defaults;
    py::list rows;
    // A float as the shortest decimal that single precision reads back (0.6,
    // not 0.6000000238), an int as an int; None for no bound.
    const auto number = [](double v, bool real) -> py::object {
        if (std::isinf(v)) return py::none();
        if (!real) return py::int_(static_cast<long long>(v));
        return py::float_(std::strtod(shortestFloatText(static_cast<float>(v)).c_str(), nullptr));
    };
    for (const FilterParameterRow& row : filterParameterRows()) {
        py::dict d;
        const bool real = row.type() == ParameterType::kFloat;
        d["field"] = std::string(row.field);
        d["keyword"] = std::string(row.keyword);
        d["option"] = std::string(row.option);
        d["positional"] = std::string(row.positional);
        d["json"] = std::string(row.json);
        d["metadata"] = std::string(row.metadataKey);
        d["type"] = real ? "float" : "int";
        d["required"] = row.required();
        const double v = row.shownValue(defaults);
        d["default"] = row.required() ? py::object(py::none()) : number(v, real);
        // The range: a float row's bounds are those the rules compare with.
        const auto bound = [&](double b) -> py::object {
            if (std::isinf(b)) return py::none();
            return real ? py::object(py::float_(b)) : number(b, false);
        };
        d["minimum"] = bound(row.minimum);
        d["maximum"] = bound(row.maximum);
        d["values"] = std::string(row.values);
        // The classic positional's line tells what the number does; the
        // option's line of the others; the accepted values of the rest.
        d["help"] = std::string(!row.positionalHelp.empty() ? row.positionalHelp
                                : !row.optionHelp.empty()   ? row.optionHelp
                                                            : row.values);
        rows.append(d);
    }
    return rows;
}

// A (C, rows, cols) stack as the library reads it, with its masks.
struct StackInput {
    py::array_t<double, py::array::c_style | py::array::forcecast> values;
    std::optional<py::array_t<std::uint8_t>> masks;
    int count = 0;
    int rows = 0;
    int cols = 0;
    std::vector<despeckle::ImageView> views;
    std::vector<const unsigned char*> flags;  // empty without masks
};

// REQUIRES: the GIL. Values the command line refuses are refused as
// filter() refuses them (rowOffset, colOffset: the block's origin).
StackInput stackInputOf(const py::array& stack,
                        const std::optional<py::array_t<std::uint8_t>>& masks, bool intensity,
                        int rowOffset, int colOffset) {
    if (stack.ndim() != 3)
        throw despeckle::Error("the stack must be a 3-D array (channels, rows, columns); it has " +
                               std::to_string(stack.ndim()) + " dimensions");
    if (stack.dtype().kind() == 'c')
        throw despeckle::Error("the stack's values must be real (amplitudes or intensities)");
    StackInput in;
    in.values = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(stack);
    if (!in.values) throw py::error_already_set();
    in.count = dimension(in.values, 0);
    in.rows = dimension(in.values, 1);
    in.cols = dimension(in.values, 2);
    if (in.count < 1 || in.rows < 1 || in.cols < 1)
        throw despeckle::Error("the stack must have at least one channel, row and column (it has " +
                               std::to_string(in.count) + " x " + std::to_string(in.rows) + " x " +
                               std::to_string(in.cols) + ")");
    const std::size_t pixels = static_cast<std::size_t>(in.rows) * in.cols;
    in.masks = masks;
    if (masks) {
        const py::array_t<std::uint8_t>& f = *masks;
        if (f.ndim() != 3 || f.shape(0) != in.count || f.shape(1) != in.rows ||
            f.shape(2) != in.cols || (f.flags() & py::array::c_style) == 0)
            throw despeckle::Error(
                "the nodata masks must be a C-ordered array of the stack's shape");
        for (int c = 0; c < in.count; ++c) in.flags.push_back(f.data() + c * pixels);
    }
    for (int c = 0; c < in.count; ++c) {
        in.views.push_back(
            despeckle::ImageView::of(in.values.data() + c * pixels, in.rows, in.cols));
        refuseUnfilterableValues(in.views.back(), in.flags.empty() ? nullptr : in.flags[c],
                                 intensity, rowOffset, colOffset);
    }
    return in;
}

despeckle::StackOptions stackOptionsOf(const StackInput& in, const std::string& scattererMask,
                                       double channelLooks) {
    despeckle::StackOptions so;
    if (scattererMask == "guide")
        so.scatterers = despeckle::StackScatterers::kGuide;
    else if (scattererMask == "union")
        so.scatterers = despeckle::StackScatterers::kUnion;
    else if (scattererMask == "channel")
        so.scatterers = despeckle::StackScatterers::kChannel;
    else
        throw despeckle::Error("scatterer_mask must be 'guide', 'union' or 'channel' (it is '" +
                               scattererMask + "')");
    so.channelScattererLooks = static_cast<float>(channelLooks);
    so.noData = in.flags;
    return so;
}

despeckle::RunOptions stackRunOptions(bool intensity, double noDataValue, int threads) {
    if (threads < 0)
        throw despeckle::Error("threads must not be negative (it is " + std::to_string(threads) +
                               ")");
    despeckle::RunOptions options;
    options.domain = intensity ? despeckle::Domain::kIntensity : despeckle::Domain::kAmplitude;
    options.threads = threads;
    options.noDataValue = noDataValue;
    return options;
}

// The channels as one (C, rows, cols) array.
py::array stackArrayOf(const std::vector<despeckle::Image>& channels) {
    const int rows = channels.front().rows();
    const int cols = channels.front().cols();
    const std::size_t pixels = static_cast<std::size_t>(rows) * cols;
    py::array_t<double> out({static_cast<py::ssize_t>(channels.size()),
                             static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
    double* to = out.mutable_data();
    for (std::size_t c = 0; c < channels.size(); ++c)
        std::copy(channels[c].data(), channels[c].data() + pixels, to + c * pixels);
    return out;
}

py::array filterStackArray(const py::array& stack, bool intensity,
                           std::optional<py::array_t<std::uint8_t>> masks, double noDataValue,
                           int threads, const std::string& scattererMask, double channelLooks,
                           const py::object& progress, const py::kwargs& keywords) {
    const FilterParameters p = parametersOf(keywords);
    requireParameters(p);
    const StackInput in = stackInputOf(stack, masks, intensity, 0, 0);
    const despeckle::StackOptions so = stackOptionsOf(in, scattererMask, channelLooks);
    despeckle::RunOptions options = stackRunOptions(intensity, noDataValue, threads);
    Interruptible run(progress);
    run.watch(options);
    const std::size_t pixels = static_cast<std::size_t>(in.rows) * in.cols;
    std::vector<despeckle::Image> channels;
    for (int c = 0; c < in.count; ++c) {
        despeckle::Image image(in.rows, in.cols);
        std::copy(in.values.data() + c * pixels, in.values.data() + (c + 1) * pixels, image.data());
        channels.push_back(std::move(image));
    }
    return stackArrayOf(run.call<std::vector<despeckle::Image>>(
        [&] { return despeckle::filterStack(std::move(channels), p, options, so); }));
}

py::array filterStackTileArray(const py::array& data, int dataRow, int dataCol, int imageRows,
                               int imageCols, int row, int col, int rows, int cols,
                               const std::vector<double>& floors, double guideFloor, bool intensity,
                               std::optional<py::array_t<std::uint8_t>> masks, double noDataValue,
                               int threads, const std::string& scattererMask, double channelLooks,
                               const py::kwargs& keywords) {
    const FilterParameters p = parametersOf(keywords);
    requireParameters(p);
    const StackInput in = stackInputOf(data, masks, intensity, dataRow, dataCol);
    const despeckle::StackOptions so = stackOptionsOf(in, scattererMask, channelLooks);
    const despeckle::RunOptions options = stackRunOptions(intensity, noDataValue, threads);
    despeckle::StackTile tile;
    tile.data = in.views;
    placeTile(tile, dataRow, dataCol, imageRows, imageCols, row, col, rows, cols);
    tile.floors.channels = floors;
    tile.floors.guide = guideFloor;
    std::vector<despeckle::Image> result;
    {
        py::gil_scoped_release nogil;
        result = despeckle::filterStackTile(tile, p, options, so);
    }
    return stackArrayOf(result);
}

std::vector<double> stackFloorsList(const py::array& stack, bool intensity,
                                    std::optional<py::array_t<std::uint8_t>> masks) {
    const StackInput in = stackInputOf(stack, masks, intensity, 0, 0);
    despeckle::StackOptions so;
    so.noData = in.flags;
    const despeckle::RunOptions options = stackRunOptions(intensity, 0.0, 0);
    std::vector<double> floors;
    py::gil_scoped_release nogil;
    // The channels' floors alone: the guide's needs the whole stack's.
    for (int c = 0; c < in.count; ++c) {
        despeckle::RunOptions own = options;
        own.noData = in.flags.empty() ? nullptr : in.flags[c];
        floors.push_back(despeckle::floorOf(in.views[c], own));
    }
    return floors;
}

double stackGuideFloor(const py::array& stack, const std::vector<double>& floors, bool intensity,
                       std::optional<py::array_t<std::uint8_t>> masks) {
    const StackInput in = stackInputOf(stack, masks, intensity, 0, 0);
    despeckle::StackOptions so;
    so.noData = in.flags;
    const despeckle::RunOptions options = stackRunOptions(intensity, 0.0, 0);
    py::gil_scoped_release nogil;
    return despeckle::stackGuideFloorOf(in.views, floors, options, so);
}

}  // namespace

PYBIND11_MODULE(_despeckle, m) {
    m.doc() = "The C++ part of the despeckle package; use the functions of `despeckle` instead.";
    m.attr("__version__") = DESPECKLE_VERSION;

    // The library's failures are the caller's bad input (ValueError) or
    // exhausted memory (MemoryError); Cancelled never leaves filter(), which
    // raises the Python error that cancelled the run instead.
    py::register_exception_translator([](std::exception_ptr failure) {
        try {
            if (failure) std::rethrow_exception(failure);
        } catch (const despeckle::OutOfMemory& e) {
            PyErr_SetString(PyExc_MemoryError, e.what());
        } catch (const despeckle::Error& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        }
    });

    m.def("parameter_table", &tableOf,
          "The filter's parameters, one dict per row of the library's table: field, keyword, "
          "option, positional, json, metadata, type ('float' or 'int'), required, default "
          "(None when required), minimum, maximum (None: unbounded), values, help.");
    m.def("filter", &filterImage, py::arg("image"), py::arg("intensity"), py::arg("mask"),
          py::arg("nodata_value"), py::arg("threads"), py::arg("progress"),
          "The filtered image (float64) of a 2-D array; `mask`: None or uint8 flags of the "
          "image's shape, C order; the parameters as keywords of parameter_table().");
    m.def("filter_tile", &filterTile, py::arg("data"), py::arg("data_row"), py::arg("data_col"),
          py::arg("image_rows"), py::arg("image_cols"), py::arg("row"), py::arg("col"),
          py::arg("rows"), py::arg("cols"), py::arg("floor"), py::arg("intensity"), py::arg("mask"),
          py::arg("nodata_value"), py::arg("threads"),
          "The tile rows [row, row + rows) x columns [col, col + cols) of the whole image's "
          "result, from `data` (its rows and columns from data_row, data_col) which covers "
          "the tile and its halo.");
    m.def("floor_of", &floorOf, py::arg("data"), py::arg("intensity"), py::arg("mask"),
          "The smallest positive value (after the square root of intensities) of the pixels "
          "not flagged in `mask`; 0 when there is none.");
    m.def("estimate_speckle", &estimateOf, py::arg("data"), py::arg("intensity"), py::arg("mask"),
          "The speckle's looks and lag-1/lag-2 correlations from the image's most homogeneous "
          "blocks, as a dict (see despeckle.estimate_speckle).");
    m.def(
        "estimate_refusal", [](const py::dict& d) { return estimateRefusal(estimateOfDict(d)); },
        py::arg("estimate"),
        "'' when an estimate_speckle dict can stand for the image's speckle, else why not: the "
        "words that follow the image's name in the error.");
    py::class_<StripStatistics>(m, "SpeckleStatistics",
                                "The speckle estimate of an image fed in bands of rows, in "
                                "order; estimate() gives estimate_speckle's dict of the rows "
                                "so far, to the bit, however they were cut.")
        .def(py::init([](int cols, bool intensity) {
                 if (cols < 1)
                     throw despeckle::Error("cols must be at least 1 (it is " +
                                            std::to_string(cols) + ")");
                 return std::make_unique<StripStatistics>(cols, intensity);
             }),
             py::arg("cols"), py::arg("intensity") = false)
        .def("add_rows", &StripStatistics::addRows, py::arg("array"), py::arg("mask") = py::none(),
             "The next rows of the image (2-D, cols wide, of any type estimate_speckle takes); "
             "`mask`: None or bool/uint8 no-data flags of their shape, C order.")
        .def("estimate", &StripStatistics::estimate,
             "The estimate of the rows added so far, as despeckle.estimate_speckle's dict.")
        .def_property_readonly("cols", &StripStatistics::cols);
    m.def(
        "check_parameters",
        [](const py::kwargs& keywords) {
            return despeckle::checkParameters(parametersOf(keywords));
        },
        "'' when the parameters (keywords of parameter_table()) are valid, else the line "
        "naming the first that is not.");
    m.def(
        "processing_record",
        [](bool intensity, std::optional<double> looks, bool looksEstimated,
           std::optional<double> correlation, const std::optional<py::dict>& estimate,
           const py::kwargs& keywords) {
            const FilterParameters p = parametersOf(keywords);
            SpeckleModel speckle;
            speckle.looks = looks.value_or(0.0);
            speckle.looksEstimated = looksEstimated;
            speckle.correlationGiven = correlation.has_value();
            speckle.correlation = correlation.value_or(0.0);
            if (estimate) {
                speckle.estimate = estimateOfDict(*estimate);
                // An estimate handed over is recorded, whichever of the two
                // figures the run took from it.
                speckle.correlationEstimated = !looksEstimated;
            }
            return processingRecord(p, speckle, intensity, looks.has_value());
        },
        py::arg("intensity"), py::arg("looks") = py::none(), py::arg("looks_estimated") = false,
        py::arg("correlation") = py::none(), py::arg("estimate") = py::none(),
        "The processing record of a result, as \"KEY=VALUE\" strings: the GeoTIFF metadata "
        "items the command line writes for the same run. `looks`: the looks given or "
        "estimated (None: a run without looks, recorded without them); `correlation`: the "
        "lag-1 correlation the preset rule took; `estimate`: the estimate_speckle dict of a "
        "run that estimated; the parameters as keywords of parameter_table().");
    m.def("tile_halo", [](const py::kwargs& keywords) {
        const FilterParameters p = parametersOf(keywords);
        requireParameters(p);
        return despeckle::tileHalo(p);
    });
    m.def(
        "recommended",
        [](double looks, bool fast, double speckleCorrelation) {
            // The command line's operations: the row that serves `looks`,
            // shifted for the correlation read in single precision.
            const LooksPreset& row = presetFor(looks);
            return dictOf(correlatedParameters(presetParameters(row, fast),
                                               correlatedShiftsFor(row.looks),
                                               static_cast<float>(speckleCorrelation), fast));
        },
        py::arg("looks"), py::arg("fast"), py::arg("speckle_correlation") = 0.0,
        "The parameters (by keyword of parameter_table()) recommended for `looks` (> 0), "
        "adapted to the speckle's lag-1 correlation (0: white).");
    m.attr("WHITE_BELOW") = kWhiteBelow;
    m.def(
        "row_looks", [](double looks) { return presetFor(looks).looks; }, py::arg("looks"),
        "The looks of the preset row that serves a given `looks` (> 0).");
    m.def(
        "nearest_row_looks", [](double looks) { return presetNearest(looks).looks; },
        py::arg("looks"),
        "The looks of the preset row that serves an estimate of `looks` (> 0) looks.");
    // Stacks of C co-registered channels filtered jointly
    // (despeckle::filterStack and its parts): (C, rows, cols) in and out.
    m.def("filter_stack", &filterStackArray, py::arg("stack"), py::arg("intensity") = false,
          py::arg("masks") = py::none(),
          py::arg("nodata_value") = std::numeric_limits<double>::quiet_NaN(),
          py::arg("threads") = 0, py::arg("scatterer_mask") = "guide",
          py::arg("channel_looks") = 0.0, py::arg("progress") = py::none(),
          "The jointly filtered channels (float64, C x rows x cols) of a (C, rows, cols) stack: "
          "each seed's region grown once on the stack's guide, every channel estimated over it. "
          "`masks`: None or uint8 nodata flags of the stack's shape, C order (nodata pixels "
          "become nodata_value); scatterer_mask 'guide', 'union' (each channel's own test at "
          "channel_looks) or 'channel' (both, each channel's targets its own); progress(done, "
          "total) called as the run goes; Ctrl-C cancels it; "
          "the parameters as keywords of parameter_table().");
    m.def("filter_stack_tile", &filterStackTileArray, py::arg("data"), py::arg("data_row"),
          py::arg("data_col"), py::arg("image_rows"), py::arg("image_cols"), py::arg("row"),
          py::arg("col"), py::arg("rows"), py::arg("cols"), py::arg("floors"),
          py::arg("guide_floor"), py::arg("intensity") = false, py::arg("masks") = py::none(),
          py::arg("nodata_value") = std::numeric_limits<double>::quiet_NaN(),
          py::arg("threads") = 0, py::arg("scatterer_mask") = "guide",
          py::arg("channel_looks") = 0.0,
          "The tile rows [row, row + rows) x columns [col, col + cols) of every channel of the "
          "whole stack's filter_stack result (C x rows x cols), from `data` (C, r, c; its rows "
          "and columns from data_row, data_col) which covers the tile and its halo; `floors` "
          "and `guide_floor`: the whole stack's (stack_floors, stack_guide_floor).");
    m.def("stack_floors", &stackFloorsList, py::arg("stack"), py::arg("intensity") = false,
          py::arg("masks") = py::none(),
          "Each channel's floor (the smallest positive amplitude, nodata left out; 0 when "
          "there is none) of a (C, rows, cols) block; blocks merge channel by channel by their "
          "smallest positive.");
    m.def("stack_guide_floor", &stackGuideFloor, py::arg("stack"), py::arg("floors"),
          py::arg("intensity") = false, py::arg("masks") = py::none(),
          "The floor of the stack's guide over a (C, rows, cols) block, given the whole "
          "stack's channel floors (stack_floors merged over every block); blocks merge by "
          "their smallest positive.");
    m.def(
        "stack_setting",
        [](double looks, int channels, bool fast) {
            const despeckle::StackSetting s = despeckle::stackSettingFor(looks, channels, fast);
            py::dict d = dictOf(s.parameters);
            d["scatterer_mask"] =
                s.options.scatterers == despeckle::StackScatterers::kUnion     ? "union"
                : s.options.scatterers == despeckle::StackScatterers::kChannel ? "channel"
                                                                               : "guide";
            d["channel_looks"] = static_cast<double>(s.options.channelScattererLooks);
            return d;
        },
        py::arg("looks"), py::arg("channels"), py::arg("fast") = false,
        "The recommended setting of a stack of `channels` channels of `looks` looks each: "
        "the parameters by keyword of parameter_table(), 'scatterer_mask' and "
        "'channel_looks' (filter_stack's keywords). One channel: recommended(looks, fast).");
}
