// FilterParameters under the name the stages know it by: the type itself is
// public (include/despeckle/parameters.h), so that a caller of the library
// fills the same struct the stages read.
#pragma once

#include "despeckle/parameters.h"

using despeckle::FilterParameters;
