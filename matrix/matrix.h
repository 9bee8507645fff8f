// Matrix<T>: the dense container of the system.
//
// Storage: `rows` x `cols` elements in one contiguous row-major buffer `data`;
// element (i, j) is data[i*cols + j] and also rowTable[i][j], rowTable[i] being
// data + i*cols. An empty matrix is 0 x 0 with both pointers null. Each matrix
// owns its buffers alone; results are returned by value.
//
// Instantiated for int (grey levels), double (images and numeric work),
// StructInf (per-pixel structure records) and oval_Array<float> (kernels). The
// eighteen virtual operations are written once, as this template, and follow
// for every element type from its element operations (see matrix_ops.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "despeckle/image.h"

// Reports a failed matrix allocation by throwing std::bad_alloc, as the
// standard containers do: continuing with a null buffer would only turn the
// failure into a crash later, and unwinding lets every owner of a temporary
// file remove it before the driver reports the failure
// (printAllocationFailure) and ends the run with status -1.
[[noreturn]] void throwAllocationFailure();

// The historical report of an allocation failure, on standard error:
// "\n Memory allocation Error ! ".
void printAllocationFailure();

template <typename T>
class Matrix final {
  public:
    T** rowTable = nullptr;
    int rows = 0;
    int cols = 0;
    T* data = nullptr;

    Matrix() = default;

    // Sized constructor: allocates when both counts are positive, otherwise the
    // matrix stays empty. An allocation failure throws std::bad_alloc.
    Matrix(int r, int c) {
        if (r > 0 && c > 0) {
            allocateOrThrow(r, c);
        }
    }

    Matrix(const Matrix& other) { assign(other); }
    Matrix(Matrix&& other) noexcept
        : rowTable(other.rowTable), rows(other.rows), cols(other.cols), data(other.data) {
        other.rowTable = nullptr;
        other.data = nullptr;
        other.rows = other.cols = 0;
    }
    Matrix& operator=(const Matrix& other) { return assign(other); }
    Matrix& operator=(Matrix&& other) noexcept {
        if (this != &other) {
            release();
            rowTable = other.rowTable;
            rows = other.rows;
            cols = other.cols;
            data = other.data;
            other.rowTable = nullptr;
            other.data = nullptr;
            other.rows = other.cols = 0;
        }
        return *this;
    }

    // A Matrix<double> and the library's public image (despeckle::Image)
    // hand their buffer to each other without a copy (both hold it as a
    // new[] array): a library call returns an Image that its callers in the
    // tree take as a Matrix, and takes a Matrix handed over as an Image. An
    // allocation failure of the row table throws std::bad_alloc.
    Matrix(despeckle::Image&& image) requires std::is_same_v<T, double> {
        const int r = image.rows();
        const int c = image.cols();
        data = std::move(image).release().release();
        rows = r;
        cols = c;
        if (r > 0) {
            rowTable = new (std::nothrow) T*[static_cast<std::size_t>(r)];
            if (rowTable == nullptr) {
                release();
                throwAllocationFailure();
            }
        }
        for (int i = 0; i < r; ++i) rowTable[i] = data + static_cast<std::int64_t>(i) * c;
    }
    operator despeckle::Image() && requires std::is_same_v<T, double> {
        despeckle::Image image =
            despeckle::Image::adopt(std::unique_ptr<double[]>(data), rows, cols);
        data = nullptr;
        release();
        return image;
    }

    // Not virtual: the virtual table holds the eighteen operations only.
    ~Matrix() { release(); }

    // Creates `data` (r*c elements) and then `rowTable` (r pointers). Does not
    // release earlier buffers and does not set rows/cols: callers do both first.
    // Returns 0, or -1 when a buffer cannot be obtained (also for a negative or
    // overflowing element count, and when constructing a class-type element
    // runs out of memory). A buffer obtained before the failure stays with the
    // matrix and is released with it. Numeric elements start at zero.
    //
    // A shape with rows but no columns still gets its row table (entries equal
    // to the null `data`), so that rowTable[i] is valid for every row i.
    int allocate(int r, int c) {
        if (r < 0 || c < 0) return -1;
        const std::int64_t n = static_cast<std::int64_t>(r) * c;
        if (n > INT32_MAX) return -1;
        try {
            if (n > 0) {
                data = new (std::nothrow) T[static_cast<std::size_t>(n)]();
                if (data == nullptr) return -1;
            }
            if (r > 0) {
                rowTable = new (std::nothrow) T*[static_cast<std::size_t>(r)];
                if (rowTable == nullptr) return -1;
            }
        } catch (const std::bad_alloc&) {
            return -1;
        }
        for (int i = 0; i < r; ++i) rowTable[i] = data + static_cast<std::int64_t>(i) * c;
        return 0;
    }

    // Reshapes to r x c. The same shape keeps buffers and contents; any other
    // shape releases the old buffers and allocates fresh ones. A failed
    // allocation (including a negative dimension) throws std::bad_alloc and
    // leaves the matrix empty rather than with a shape and no buffer.
    void resize(int r, int c) {
        if (r == rows && c == cols) return;
        release();
        allocateOrThrow(r, c);
    }

    // Deep copy. A target of the same shape keeps its buffers; a failed
    // allocation throws, as in resize.
    Matrix& assign(const Matrix& other) {
        if (&other == this) return *this;
        if (other.rows != rows || other.cols != cols) {
            release();
            allocateOrThrow(other.rows, other.cols);
        }
        for (int i = 0; i < rows; ++i)
            for (int j = 0; j < cols; ++j) rowTable[i][j] = other.elementAt(i, j);
        return *this;
    }

    Matrix transpose() const {
        Matrix result(cols, rows);
        for (int i = 0; i < cols; ++i)
            for (int j = 0; j < rows; ++j) result.rowTable[i][j] = elementAt(j, i);
        return result;
    }

    // REQUIRES: 0 <= row < rows, 0 <= col < cols (not checked).
    T elementAt(int row, int col) const { return rowTable[row][col]; }
    // REQUIRES: 0 <= index < rows*cols (not checked).
    T elementAt(int index) const { return data[index]; }

    // The eighteen numeric operations, in virtual-table order (matrix_ops.h).
    virtual void setIdentity();
    virtual void setZero();
    virtual T minValue() const;
    virtual T maxValue() const;
    virtual T sum() const;
    virtual T sumOfSquares() const;
    virtual T mean() const;
    virtual T variance() const;
    virtual Matrix abs() const;
    virtual void indexToRowCol(int index, int& row, int& col) const;
    virtual T correlateAt(const Matrix& kernel, int rowOffset, int colOffset) const;
    virtual T correlateAtCircular(const Matrix& kernel, int rowOffset, int colOffset) const;
    virtual Matrix convolve2D(const Matrix& kernel) const;
    virtual Matrix convolveRows(const Matrix& kernel) const;
    virtual Matrix convolveColumns(const Matrix& kernel) const;
    virtual Matrix convolveSeparable(const Matrix& kernel) const;
    virtual void subtractMean();
    virtual bool isColumnConstant(T& first, int col) const;

    std::int64_t size() const { return static_cast<std::int64_t>(rows) * cols; }

  private:
    // Takes the shape r x c with fresh buffers, or throws with the matrix
    // empty (a buffer obtained before the failure is released: a throwing
    // constructor runs no destructor).
    void allocateOrThrow(int r, int c) {
        rows = r;
        cols = c;
        if (allocate(r, c) != 0) {
            release();
            throwAllocationFailure();
        }
    }

    void release() {
        delete[] data;
        delete[] rowTable;
        data = nullptr;
        rowTable = nullptr;
        rows = cols = 0;
    }
};

#include "matrix/matrix_ops.h"
