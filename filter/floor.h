// The floor of an image: its smallest positive element, wherever it stands.
//
// Before the stages every element below the floor (zeros, negatives) is
// raised to it, so that no ratio of the filter divides by zero and positive
// pixels never change. With no positive element the floor is 0. NaNs fail
// every comparison and so take part in neither the scan nor the raise.
//
// A minimum does not depend on the order in which it is taken, so rows may be
// scanned in blocks, in any order, and the blocks' floors merged
// (FloorScan::merge): the result is the same to the bit.
#pragma once

#include "matrix/matrix.h"

struct FloorScan {
    double value = 0.0;
    bool found = false;

    void add(double x) {
        if (x > 0.0 && (!found || x < value)) {
            value = x;
            found = true;
        }
    }
    void merge(const FloorScan& other) {
        if (other.found) add(other.value);
    }
    // 0 when no element was positive.
    double floor() const { return found ? value : 0.0; }
};

// Scans rows [r0, r1) of `image` into `scan`.
void scanFloorRows(const Matrix<double>& image, int r0, int r1, FloorScan* scan);

// Raises the elements of rows [r0, r1) below `floor` to it.
void raiseRowsToFloor(Matrix<double>& image, double floor, int r0, int r1);

// Raises the elements of rows [r0, r1) that are not positive to `floor`
// (with a floor of 0, the negative ones): what raiseFloor does to an image
// whose own floor is `floor`, for an image whose positive elements may lie
// below it. The scatterer guide of a stack takes the guide's floor so.
void raiseEmptyRowsTo(Matrix<double>& image, double floor, int r0, int r1);

// Both over the whole image.
void raiseFloor(Matrix<double>& image);
