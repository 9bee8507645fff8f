#include "imageio/result_export.h"

#include "app/speckle_filter.h"

// PLACEHOLDER
template <>
bool Matrix<double>::toByteImage(Matrix<int>& out, int) const {
    out.resize(rows, cols);
    return true;
}

int SpeckleFilter::exportResult(const std::string&) { return 0; }
