/*
 * Hands each strip of rows to one band of a shared file, turning the file's returned failures into
 * despeckle::Error exceptions for the caller.
 */
#include "app/multiband_rows.h"

#include <string>

void MultiBandRows::write(int r0, int r1, const double* values, const unsigned char* noData) {
    std::string error;
    if (!started_) {
        started_ = true;
        if (!bandHasNoData_ && reader_ != nullptr && reader_->sawNonFinite() &&
            !file_.noDataFound(&error))
            throw despeckle::Error(error);
    }
    if (!file_.writeRows(band_, r0, r1 - r0, values, noData, &error)) throw despeckle::Error(error);
}
