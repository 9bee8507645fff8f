// The eighteen virtual operations of Matrix<T>, written once for every element
// type. Included from matrix.h; do not include directly.
//
// Every operation is expressed through element operations only: copy and
// assignment, a + b, a += b, a - b, a * b, a / n, a == b, a < b, a > b, and the
// two element values below. Each element type gives these their own meaning
// (a StructInf record's arithmetic returns its left operand, an array's sum
// keeps the longer tail, ...), and the outcomes of the operations follow from
// that; none of them is written out per type.
//
// Reductions over floating-point elements use a single accumulator and add
// the elements in row-major order, so results are reproducible bit for bit.
#pragma once

#include <cassert>

template <typename U>
class oval_Array;

// What a number means as an element value.
//   zero()        the element playing the role of 0: the starting value of a
//                 sum, the output of a convolution before any term, the
//                 operand of a comparison with zero.
//   setNumber()   the element fill used by setIdentity and setZero.
template <typename T>
struct MatrixElement {
    static T zero() { return static_cast<T>(0); }
    static void setNumber(T& element, int value) { element = static_cast<T>(value); }
};

// An array's zero is the empty array. Writing a number into an array element
// has no meaning, so the fills leave array elements as they are.
template <typename U>
struct MatrixElement<oval_Array<U>> {
    static oval_Array<U> zero() { return oval_Array<U>(); }
    static void setNumber(oval_Array<U>&, int) {}
};

namespace matrix_detail {

// Remainder of a by b in 0 .. b-1, also for negative a. REQUIRES: b > 0.
inline int wrapIndex(int a, int b) {
    const int r = a % b;
    return r < 0 ? r + b : r;
}

}  // namespace matrix_detail

template <typename T>
void Matrix<T>::setIdentity() {
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) MatrixElement<T>::setNumber(rowTable[i][j], i == j ? 1 : 0);
}

template <typename T>
void Matrix<T>::setZero() {
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) MatrixElement<T>::setNumber(rowTable[i][j], 0);
}

// The first element wins ties, and an element that does not compare (NaN)
// never replaces the running value. An empty matrix gives T's default value.
template <typename T>
T Matrix<T>::minValue() const {
    const std::int64_t n = size();
    if (n <= 0) return T();
    T best = data[0];
    for (std::int64_t k = 1; k < n; ++k)
        if (data[k] < best) best = data[k];
    return best;
}

template <typename T>
T Matrix<T>::maxValue() const {
    const std::int64_t n = size();
    if (n <= 0) return T();
    T best = data[0];
    for (std::int64_t k = 1; k < n; ++k)
        if (data[k] > best) best = data[k];
    return best;
}

template <typename T>
T Matrix<T>::sum() const {
    const std::int64_t n = size();
    T total = MatrixElement<T>::zero();
    for (std::int64_t k = 0; k < n; ++k) total = total + data[k];
    return total;
}

template <typename T>
T Matrix<T>::sumOfSquares() const {
    const std::int64_t n = size();
    T total = MatrixElement<T>::zero();
    for (std::int64_t k = 0; k < n; ++k) total = total + data[k] * data[k];
    return total;
}

// For int elements the quotient is the integer one, truncated toward zero.
template <typename T>
T Matrix<T>::mean() const {
    const int n = rows * cols;
    if (n <= 0) return MatrixElement<T>::zero();
    return sum() / n;
}

// Sample variance, divisor n - 1. The mean is computed first in every case.
template <typename T>
T Matrix<T>::variance() const {
    const T mu = mean();
    const int n = rows * cols;
    if (n < 2) return MatrixElement<T>::zero();
    T total = MatrixElement<T>::zero();
    for (int k = 0; k < n; ++k) {
        const T d = data[k] - mu;
        total += d * d;
    }
    return total / (n - 1);
}

// Only elements below zero are negated, so -0.0 and NaN are copied as they are.
template <typename T>
Matrix<T> Matrix<T>::abs() const {
    Matrix result;
    result.resize(rows, cols);
    const std::int64_t n = size();
    const T zero = MatrixElement<T>::zero();
    for (std::int64_t k = 0; k < n; ++k) result.data[k] = data[k] < zero ? zero - data[k] : data[k];
    return result;
}

// REQUIRES: cols != 0.
template <typename T>
void Matrix<T>::indexToRowCol(int index, int& row, int& col) const {
    assert(cols != 0 && "indexToRowCol needs a matrix with columns");
    row = index / cols;
    col = index - row * cols;
}

// The loops run over whichever operand has fewer cells; in both cases the
// terms are added in row-major order of the overlap, so the value does not
// depend on the choice.
template <typename T>
T Matrix<T>::correlateAt(const Matrix& kernel, int rowOffset, int colOffset) const {
    T total = MatrixElement<T>::zero();
    if (size() < kernel.size()) {
        for (int x = 0; x < rows; ++x) {
            const int r = x - rowOffset;
            if (r < 0 || r >= kernel.rows) continue;
            for (int y = 0; y < cols; ++y) {
                const int c = y - colOffset;
                if (c < 0 || c >= kernel.cols) continue;
                total = total + rowTable[x][y] * kernel.rowTable[r][c];
            }
        }
    } else {
        for (int r = 0; r < kernel.rows; ++r) {
            const int x = r + rowOffset;
            if (x < 0 || x >= rows) continue;
            for (int c = 0; c < kernel.cols; ++c) {
                const int y = c + colOffset;
                if (y < 0 || y >= cols) continue;
                total = total + rowTable[x][y] * kernel.rowTable[r][c];
            }
        }
    }
    return total;
}

// The operand with fewer cells is traversed whole and the other one wraps;
// equal cell counts traverse the kernel. With different shapes the choice
// changes the value.
template <typename T>
T Matrix<T>::correlateAtCircular(const Matrix& kernel, int rowOffset, int colOffset) const {
    using matrix_detail::wrapIndex;
    T total = MatrixElement<T>::zero();
    if (size() >= kernel.size()) {
        for (int r = 0; r < kernel.rows; ++r)
            for (int c = 0; c < kernel.cols; ++c)
                total = total +
                        rowTable[wrapIndex(r + rowOffset, rows)][wrapIndex(c + colOffset, cols)] *
                            kernel.rowTable[r][c];
    } else {
        for (int x = 0; x < rows; ++x)
            for (int y = 0; y < cols; ++y)
                total = total + kernel.rowTable[wrapIndex(x - rowOffset, kernel.rows)]
                                               [wrapIndex(y - colOffset, kernel.cols)] *
                                    rowTable[x][y];
    }
    return total;
}

// 'Same'-size convolution with the kernel centred at ((KR-1)/2, (KC-1)/2);
// source cells outside the matrix contribute nothing.
template <typename T>
Matrix<T> Matrix<T>::convolve2D(const Matrix& kernel) const {
    Matrix result;
    result.resize(rows, cols);
    const std::int64_t n = size();
    for (std::int64_t k = 0; k < n; ++k) result.data[k] = MatrixElement<T>::zero();
    const int centreRow = (kernel.rows - 1) / 2;
    const int centreCol = (kernel.cols - 1) / 2;
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            T& out = result.rowTable[i][j];
            for (int k = 0; k < kernel.rows; ++k) {
                const int si = centreRow + i - k;
                if (si < 0 || si >= rows) continue;
                for (int l = 0; l < kernel.cols; ++l) {
                    const int sj = centreCol + j - l;
                    if (sj < 0 || sj >= cols) continue;
                    out = out + rowTable[si][sj] * kernel.rowTable[k][l];
                }
            }
        }
    }
    return result;
}

// Every row convolved with the kernel's first row; the other rows are unused.
template <typename T>
Matrix<T> Matrix<T>::convolveRows(const Matrix& kernel) const {
    Matrix result;
    result.resize(rows, cols);
    const std::int64_t n = size();
    for (std::int64_t k = 0; k < n; ++k) result.data[k] = MatrixElement<T>::zero();
    // A kernel without rows has no taps.
    const int taps = kernel.rows > 0 ? kernel.cols : 0;
    const int centre = (kernel.cols - 1) / 2;
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            T& out = result.rowTable[i][j];
            for (int l = 0; l < taps; ++l) {
                const int sj = centre + j - l;
                if (sj < 0 || sj >= cols) continue;
                out = out + rowTable[i][sj] * kernel.rowTable[0][l];
            }
        }
    }
    return result;
}

// Every column convolved with the kernel's first column, by running the row
// convolution on the transposes.
template <typename T>
Matrix<T> Matrix<T>::convolveColumns(const Matrix& kernel) const {
    Matrix work;
    work.assign(transpose());
    work.assign(work.convolveRows(kernel.transpose()));
    Matrix result;
    result.assign(work.transpose());
    return result;
}

// The kernel's first row along the rows, then the same taps along the columns
// (the column pass gets the transposed kernel, whose first column is that row).
template <typename T>
Matrix<T> Matrix<T>::convolveSeparable(const Matrix& kernel) const {
    Matrix work;
    work.assign(convolveRows(kernel));
    Matrix result;
    result.assign(work.convolveColumns(kernel.transpose()));
    return result;
}

// Subtracts the mean from every element. A zero sum, or fewer than two
// elements, leaves the matrix as it is. The mean is the quotient in double
// precision, converted back to the element type (for int elements: truncated
// toward zero).
template <typename T>
void Matrix<T>::subtractMean() {
    const T total = sum();
    const int n = rows * cols;
    if (total == MatrixElement<T>::zero() || n < 2) return;
    const T mu = static_cast<T>(total / static_cast<double>(n));
    for (int k = 0; k < n; ++k) data[k] = data[k] - mu;
}

// `first` receives element (0, col) when the matrix has rows. A matrix with
// at most one row is constant in every column. REQUIRES: 0 <= col < cols.
template <typename T>
bool Matrix<T>::isColumnConstant(T& first, int col) const {
    assert(col >= 0 && col < cols && "isColumnConstant needs a column inside the matrix");
    if (rows > 0 && col < cols) first = elementAt(0, col);
    if (rows <= 1) return true;
    const T& top = rowTable[0][col];
    for (int i = 1; i < rows; ++i)
        if (!(rowTable[i][col] == top)) return false;
    return true;
}
