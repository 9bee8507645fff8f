#include "app/speckle_filter.h"

// PLACEHOLDER
void SpeckleFilter::formKernels(int, int) {}
void SpeckleFilter::formPixelKernel(int, int, int, int, oval_Array<float>&) const {}
