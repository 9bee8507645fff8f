#include "app/speckle_filter.h"

// The floor is the plain smallest positive element, wherever it stands in scan
// order, so positive pixels never change; zeros and negatives are lifted to it.
// With no positive element the floor is 0. NaNs fail every comparison and so
// take part in neither scan.
void SpeckleFilter::raiseFloor() {
    double floor = 0.0;
    bool found = false;
    for (int r = 0; r < rows; ++r) {
        const double* row = image.rowTable[r];
        for (int c = 0; c < cols; ++c) {
            const double x = row[c];
            if (x > 0.0 && (!found || x < floor)) {
                floor = x;
                found = true;
            }
        }
    }
    for (int r = 0; r < rows; ++r) {
        double* row = image.rowTable[r];
        for (int c = 0; c < cols; ++c)
            if (row[c] < floor) row[c] = floor;
    }
}
