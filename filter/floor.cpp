/*
 * Finds the smallest positive element of a matrix and raises lower ones to it, over row ranges
 * that can be handled block by block.
 */
#include "filter/floor.h"

// Starts from what *scan already holds, so successive calls accumulate.
void scanFloorRows(const Matrix<double>& image, int r0, int r1, FloorScan* scan) {
    // A local copy: the scans of several threads may sit side by side in memory.
    FloorScan s = *scan;
    const int cols = image.cols;
    for (int r = r0; r < r1; ++r) {
        const double* row = image.rowTable[r];
        for (int c = 0; c < cols; ++c) s.add(row[c]);
    }
    *scan = s;
}

void raiseRowsToFloor(Matrix<double>& image, double floor, int r0, int r1) {
    const int cols = image.cols;
    for (int r = r0; r < r1; ++r) {
        double* row = image.rowTable[r];
        for (int c = 0; c < cols; ++c)
            if (row[c] < floor) row[c] = floor;
    }
}

void raiseFloor(Matrix<double>& image) {
    FloorScan scan;
    // The scan must cover every row before any is raised.
    scanFloorRows(image, 0, image.rows, &scan);
    raiseRowsToFloor(image, scan.floor(), 0, image.rows);
}

// With a floor of 2, a 0 becomes 2 but 0.5 stays, where raiseRowsToFloor would lift it too.
void raiseEmptyRowsTo(Matrix<double>& image, double floor, int r0, int r1) {
    const int cols = image.cols;
    for (int r = r0; r < r1; ++r) {
        double* row = image.rowTable[r];
        for (int c = 0; c < cols; ++c)
            if (floor > 0.0 ? row[c] <= 0.0 : row[c] < 0.0) row[c] = floor;
    }
}
