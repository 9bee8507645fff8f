// Transitional: SpeckleFilter (app/speckle_filter.h) still declares its
// exportResult member, which the reference run and older tests call. It only
// forwards to the free exportResult of imageio/result_export.h. This file is
// the one place in imageio/ that reaches into app/; it goes away together
// with that member.
#include "app/speckle_filter.h"
#include "imageio/result_export.h"

int SpeckleFilter::exportResult(const std::string& baseName) {
    return ::exportResult(result, noData, baseName);
}
