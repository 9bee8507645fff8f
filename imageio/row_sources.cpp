/*
 * Streams an image in strips: opening a request picks a reader and wraps it in a row source, whose
 * reads deliver values and nodata flags, and the sink writes result strips to its files while
 * tracking their range. The sink creates its files on the first write and needs strips in order
 * from row 0, then one finish. The progress object sits between source and bar and holds the run
 * lines back until the first stage after reading begins.
 */
#include "imageio/row_sources.h"

#include <cstdio>
#include <limits>

#include "imageio/result_export.h"

// For example, 0.1 becomes about 0.100000001, the value a single-precision pixel of 0.1 has once
// widened to double.
double givenNoDataPixel(double noData) { return static_cast<double>(static_cast<float>(noData)); }

// Run it once per freshly read strip: flagged values become 0, so with a nodata value of 255 a
// second pass would find no match and clear the flags.
void flagGivenNoData(double noData, double* values, unsigned char* flags, std::size_t count) {
    const double pixel = givenNoDataPixel(noData);
    // Only NaN differs from itself; the equality test below can never match it, so it needs its
    // own case.
    const bool nan = pixel != pixel;
    for (std::size_t k = 0; k < count; ++k) {
        const bool none = values[k] == pixel || (nan && values[k] != values[k]);
        flags[k] = none ? 1 : 0;
        if (none) values[k] = 0.0;
    }
}

std::string negativeAmplitudeLine(const std::string& shownName, double value, std::int64_t row,
                                  std::int64_t col) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return "Error: " + shownName + " holds a negative amplitude (" + text + " at row " +
           std::to_string(row) + ", column " + std::to_string(col) +
           "): data in dB must be turned into linear amplitude or intensity first!";
}

void StreamProgress::beginReading(std::int64_t rows) {
    bar_.beginStage("Reading", rows);
    open_ = reading_ = true;
}

void StreamProgress::beginStage(std::string_view name, std::int64_t total) {
    // The reading bar is closed before the run lines come out, and the new stage starts after
    // them, so the lines fall between the two bars.
    if (reading_) bar_.finish();
    reading_ = false;
    runLines_();
    bar_.beginStage(name, total);
    open_ = true;
}

void StreamProgress::finish() {
    bar_.finish();
    open_ = false;
}

// Clearing both flags makes a second interrupt do nothing and stops rowsRead from advancing the
// bar.
void StreamProgress::interrupt() {
    if (open_) bar_.interrupt();
    open_ = reading_ = false;
}

bool GdalRows::read(int r0, int r1, double* values, unsigned char* noData, std::string* error) {
    if (!reader_.readRows(r0, r1, values, noData, error)) return false;
    if (progress != nullptr) progress->rowsRead(r1 - r0);
    if (!refuseNegative_) return true;
    const std::size_t count = static_cast<std::size_t>(r1 - r0) * cols();
    const auto width = static_cast<std::size_t>(cols());
    for (std::size_t k = 0; k < count; ++k) {
        // Flagged pixels may hold any value, and NaN passes because it is not below 0.
        if (noData[k] == 0 && values[k] < 0.0) {
            *error = negativeAmplitudeLine(shownName_, values[k],
                                           r0 + static_cast<std::int64_t>(k / width),
                                           static_cast<std::int64_t>(k % width));
            return false;
        }
    }
    return true;
}

bool BmpRows::read(int r0, int r1, double* values, unsigned char* noData, std::string* error) {
    if (!reader_.readRows(r0, r1, values, error)) return false;
    if (progress != nullptr) progress->rowsRead(r1 - r0);
    // Without a given value hasNoData() is false and `noData` may be null, so it is left alone.
    if (noData_)
        flagGivenNoData(*noData_, values, noData, static_cast<std::size_t>(r1 - r0) * cols());
    return true;
}

bool ResultRows::create(std::string* error) {
    if (!targets_.geoTiff.empty()) {
        // Has to precede the GeoTIFF's creation, which is handed geo_. A nodata value already set
        // is kept.
        if (!geo_.noData && reader_ != nullptr && reader_->sawNonFinite())
            geo_.noData = std::numeric_limits<double>::quiet_NaN();
        if (!geoTiff_.create(targets_.geoTiff, rows_, cols_, geo_, error, options_)) return false;
    }
    if (!targets_.bmp.empty() && !bmp_.create(targets_.bmp, rows_, cols_, error)) return false;
    created_ = true;
    return true;
}

void ResultRows::gatherRange(int r0, int r1, const double* values) {
    const std::size_t count = static_cast<std::size_t>(r1 - r0) * cols_;
    std::size_t k = 0;
    // The strip at row 0 seeds the range and so must hold at least one value; later strips only
    // widen it. Values 3, NaN, 1 give 1 and 3, as comparisons with NaN are false.
    if (r0 == 0) {
        min_ = max_ = values[0];
        k = 1;
    }
    for (; k < count; ++k) {
        if (values[k] < min_) min_ = values[k];
        if (values[k] > max_) max_ = values[k];
    }
}

bool ResultRows::write(int r0, int r1, const double* values, const unsigned char* noData,
                       std::string* error) {
    if (!created_ && !create(error)) return false;
    if (!targets_.geoTiff.empty() && !geoTiff_.writeRows(r0, r1 - r0, values, noData, error))
        return false;
    if (!targets_.bmp.empty() && !bmp_.writeResultRows(r0, r1, values, noData, error)) return false;
    // Takes the values as passed in, nodata pixels included, and only after each file has accepted
    // the strip.
    gatherRange(r0, r1, values);
    return true;
}

bool ResultRows::finish(const ReaderLineSink& lines, bool rangeLine, std::string* error) {
    // Closing comes first, so a failed close returns before any line is reported or either file is
    // renamed.
    if (!targets_.geoTiff.empty() && !geoTiff_.close(error)) return false;
    if (rangeLine && lines) printResultRange(min_, max_);
    if (!targets_.bmp.empty()) {
        if (lines)
            for (const std::string& line : BmpRowWriter::positionLines()) lines(line);
        if (!bmp_.finish(error)) return false;
    }
    // The GeoTIFF is committed last, so a BMP that fails to finish keeps it from being put in
    // place.
    return targets_.geoTiff.empty() || geoTiff_.commit(error);
}

namespace {

bool openGdalRows(const ImageRequest& request, const ImageSizeCheck& sizeCheck,
                  const std::string& shownName, bool refuseNegative, StreamInput* input,
                  std::string* error) {
    GdalReadAccess access;
    access.allowNetwork = request.allowNetwork;
    access.runDirectoryBeside = request.runDirectoryBeside;
    access.noData = request.noData;
    access.blockCheck = request.blockCheck;
    if (!input->gdal.open(request.path, request.band, &input->geo, error, sizeCheck, access))
        return false;
    input->gdal.boundCache();
    // The row source keeps a reference to the reader inside `*input`, so the StreamInput must stay
    // at its address while rows are read.
    input->rows = std::make_unique<GdalRows>(input->gdal, shownName, refuseNegative);
    input->isGdal = true;
    return true;
}

bool openBmpRows(const ImageRequest& request, const ImageSizeCheck& sizeCheck,
                 const ReaderLineSink& lines, StreamInput* input, std::string* error) {
    if (!input->bmp.open(request.path, error)) return false;
    if (lines)
        for (const std::string& line : BmpRowReader::positionLines()) lines(line);
    if (sizeCheck &&
        !sizeCheck(input->bmp.rows(), input->bmp.cols(), input->bmp.bytesPerPixel(), error))
        return false;
    input->rows = std::make_unique<BmpRows>(input->bmp, request.noData);
    // Passes the given value on with the georeference, the place where ResultRows looks for a
    // nodata value.
    input->geo.noData = request.noData;
    return true;
}

}  // namespace

bool openImageRows(const ImageRequest& request, const ImageSizeCheck& sizeCheck,
                   const ReaderLineSink& lines, const std::string& shownName, bool refuseNegative,
                   StreamInput* input, std::string* error) {
    switch (request.kind) {
        case ImageKind::kGdalRaster:
            return openGdalRows(request, sizeCheck, shownName, refuseNegative, input, error);
        case ImageKind::kBmp:
            return openBmpRows(request, sizeCheck, lines, input, error);
        case ImageKind::kTextMatrix:
            break;  // its reader needs every value anyway
    }
    *error = "Error: " + shownName + " can not be read in strips!";
    return false;
}
