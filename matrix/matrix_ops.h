// The eighteen virtual operations of Matrix<T>, written once for every element
// type. Included from matrix.h; do not include directly.
#pragma once

// PLACEHOLDER: the numeric operations are still to be written.
template <typename T> void Matrix<T>::setIdentity() {}
template <typename T> void Matrix<T>::setZero() {}
template <typename T> T Matrix<T>::minValue() const { return T(); }
template <typename T> T Matrix<T>::maxValue() const { return T(); }
template <typename T> T Matrix<T>::sum() const { return T(); }
template <typename T> T Matrix<T>::sumOfSquares() const { return T(); }
template <typename T> T Matrix<T>::mean() const { return T(); }
template <typename T> T Matrix<T>::variance() const { return T(); }
template <typename T> Matrix<T> Matrix<T>::abs() const { return Matrix(); }
template <typename T> void Matrix<T>::indexToRowCol(int, int&, int&) const {}
template <typename T> T Matrix<T>::correlateAt(const Matrix&, int, int) const { return T(); }
template <typename T> T Matrix<T>::correlateAtCircular(const Matrix&, int, int) const { return T(); }
template <typename T> Matrix<T> Matrix<T>::convolve2D(const Matrix&) const { return Matrix(); }
template <typename T> Matrix<T> Matrix<T>::convolveRows(const Matrix&) const { return Matrix(); }
template <typename T> Matrix<T> Matrix<T>::convolveColumns(const Matrix&) const { return Matrix(); }
template <typename T> Matrix<T> Matrix<T>::convolveSeparable(const Matrix&) const { return Matrix(); }
template <typename T> void Matrix<T>::subtractMean() {}
template <typename T> bool Matrix<T>::isColumnConstant(T&, int) const { return true; }
