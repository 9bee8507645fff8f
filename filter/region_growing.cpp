#include "app/speckle_filter.h"

// PLACEHOLDER
void SpeckleFilter::growRegions(int, int) {}
double SpeckleFilter::patchSimilarity(int, int, int, int, const Matrix<double>&) const { return 0.0; }
