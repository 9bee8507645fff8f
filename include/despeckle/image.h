// The images a library call reads and returns.
//
// ImageView: rows x cols values of the caller's, in doubles or floats, with a
// row stride; the call only reads them.
// Image: rows x cols doubles that the image owns, row after row (element
// (r, c) at data()[r * cols() + c]): what a call returns, and what a caller
// hands over when the filter may take its buffer as its working copy.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>

namespace despeckle {

enum class ElementType { kFloat64, kFloat32 };

// A read-only view of rows x cols values; element (r, c) is at
// data + r * rowStride + c, in elements of `type`.
struct ImageView {
    const void* data = nullptr;
    int rows = 0;
    int cols = 0;
    std::ptrdiff_t rowStride = 0;  // 0: cols (rows stored back to back)
    ElementType type = ElementType::kFloat64;

    static ImageView of(const double* data, int rows, int cols, std::ptrdiff_t rowStride = 0) {
        return ImageView{data, rows, cols, rowStride, ElementType::kFloat64};
    }
    static ImageView of(const float* data, int rows, int cols, std::ptrdiff_t rowStride = 0) {
        return ImageView{data, rows, cols, rowStride, ElementType::kFloat32};
    }
};

class Image {
  public:
    // 0 x 0, without a buffer.
    Image() = default;
    // rows x cols zeros. Throws std::bad_alloc when the buffer cannot be had.
    // REQUIRES: rows, cols >= 0.
    Image(int rows, int cols)
        : rows_(rows),
          cols_(cols),
          values_(count(rows, cols) > 0 ? new double[count(rows, cols)]() : nullptr) {}

    // Takes `values`, rows * cols doubles allocated with new[] (null when
    // there are none), without copying them.
    static Image adopt(std::unique_ptr<double[]> values, int rows, int cols) noexcept {
        Image image;
        image.rows_ = rows;
        image.cols_ = cols;
        image.values_ = std::move(values);
        return image;
    }

    Image(Image&& other) noexcept
        : rows_(std::exchange(other.rows_, 0)),
          cols_(std::exchange(other.cols_, 0)),
          values_(std::move(other.values_)) {}
    Image& operator=(Image&& other) noexcept {
        rows_ = std::exchange(other.rows_, 0);
        cols_ = std::exchange(other.cols_, 0);
        values_ = std::move(other.values_);
        return *this;
    }
    // Copies are deep.
    Image(const Image& other) : Image(other.rows_, other.cols_) {
        std::copy(other.data(), other.data() + other.size(), data());
    }
    Image& operator=(const Image& other) {
        if (this != &other) *this = Image(other);
        return *this;
    }
    ~Image() = default;

    int rows() const { return rows_; }
    int cols() const { return cols_; }
    std::size_t size() const { return count(rows_, cols_); }
    bool empty() const { return size() == 0; }

    double* data() { return values_.get(); }
    const double* data() const { return values_.get(); }
    // REQUIRES: 0 <= r < rows().
    double* row(int r) { return values_.get() + static_cast<std::ptrdiff_t>(r) * cols_; }
    const double* row(int r) const {
        return values_.get() + static_cast<std::ptrdiff_t>(r) * cols_;
    }
    // REQUIRES: 0 <= r < rows(), 0 <= c < cols() (not checked).
    double& operator()(int r, int c) { return row(r)[c]; }
    double operator()(int r, int c) const { return row(r)[c]; }

    // A view of the image, for a call that reads one.
    ImageView view() const { return ImageView::of(data(), rows_, cols_); }

    // Hands the buffer (new[]-allocated, rows() * cols() doubles, or null) to
    // the caller; the image is left 0 x 0.
    std::unique_ptr<double[]> release() && {
        rows_ = 0;
        cols_ = 0;
        return std::move(values_);
    }

  private:
    static std::size_t count(int rows, int cols) {
        return rows > 0 && cols > 0
                   ? static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols)
                   : 0;
    }

    int rows_ = 0;
    int cols_ = 0;
    std::unique_ptr<double[]> values_;
};

}  // namespace despeckle
