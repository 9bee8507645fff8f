#include "app/speckle_filter.h"

// PLACEHOLDER
void SpeckleFilter::padMirror(Matrix<double>& out, int margin) const { (void)out; (void)margin; }
