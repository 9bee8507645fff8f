#include "app/speckle_filter.h"

// PLACEHOLDER
int SpeckleFilter::buildDirectionalWindows() { return 0; }
void SpeckleFilter::gradientPairAt(int, int, float* firstOut, float* secondOut, int, int,
                                   const Matrix<double>&) const {
    *firstOut = 0.0f;
    *secondOut = 0.0f;
}
