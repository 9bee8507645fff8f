#include "app/speckle_filter.h"

// PLACEHOLDER
void SpeckleFilter::raiseFloor() {}
