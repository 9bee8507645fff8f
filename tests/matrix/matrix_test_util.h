// Helpers shared by the matrix library tests: building matrices and arrays
// from value lists, distinct sample elements per element type, and printers
// so that failures show records and arrays readably.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>
#include <vector>

#include "matrix/matrix.h"
#include "matrix/oval_array.h"
#include "matrix/struct_inf.h"

inline void PrintTo(const StructInf& s, std::ostream* os) {
    *os << "{" << s.angle << ", " << s.scale << ", " << s.elongation << ", " << s.extra << "}";
}

inline void PrintTo(const oval_Array<float>& a, std::ostream* os) {
    *os << "[";
    for (int i = 0; i < a.count; ++i) *os << (i ? ", " : "") << a[i];
    *os << "] (capacity " << a.capacity << ")";
}

inline oval_Array<float> makeArray(std::initializer_list<float> items) {
    oval_Array<float> a;
    for (float v : items) a.append(v);
    return a;
}

inline std::vector<float> itemsOf(const oval_Array<float>& a) {
    return std::vector<float>(a.items, a.items + a.count);
}

// A rows x cols matrix filled row-major from `values`.
template <typename T>
Matrix<T> makeMatrix(int rows, int cols, const std::vector<T>& values) {
    Matrix<T> m;
    m.resize(rows, cols);
    EXPECT_EQ(static_cast<std::size_t>(m.size()), values.size()) << "bad test matrix";
    for (std::size_t k = 0; k < values.size() && k < static_cast<std::size_t>(m.size()); ++k)
        m.data[k] = values[k];
    return m;
}

template <typename T>
std::vector<T> valuesOf(const Matrix<T>& m) {
    std::vector<T> v;
    for (int k = 0; k < m.size(); ++k) v.push_back(m.elementAt(k));
    return v;
}

// sample<T>(k): an element that differs for every k.
template <typename T>
T sample(int k);
template <>
inline double sample<double>(int k) {
    return k + 0.25;
}
template <>
inline int sample<int>(int k) {
    return 3 * k - 7;
}
template <>
inline StructInf sample<StructInf>(int k) {
    return StructInf(k, k + 0.5, 2.0 * k, -1.0);
}
template <>
inline oval_Array<float> sample<oval_Array<float>>(int k) {
    oval_Array<float> a;
    for (int i = 0; i <= k % 7; ++i) a.append(static_cast<float>(k * 10 + i));
    return a;
}

// A rows x cols matrix whose element at linear index k is sample<T>(k).
template <typename T>
Matrix<T> sampleMatrix(int rows, int cols) {
    Matrix<T> m;
    m.resize(rows, cols);
    for (int k = 0; k < m.size(); ++k) m.data[k] = sample<T>(k);
    return m;
}
