// The multi-band GeoTIFF result (see imageio/multiband_geotiff.h), on the
// writer it shares with the single-band one.
#include "imageio/multiband_geotiff.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/progress.h"
#include "imageio/gdal/geotiff_writer.h"

namespace {

// Size aimed at for one band's share of a strip, counted at four bytes a pixel whatever the output
// type is.
constexpr std::int64_t kStripBytes = 4 << 20;

std::string noDataText(const std::optional<double>& value) {
    return value ? shortestNumber(*value) : "none";
}

// Whether two bands' nodata values are one for the file (see the header).
bool sameNoData(const std::optional<double>& a, const std::optional<double>& b,
                OutputPixelType type) {
    // Float32 values are compared as the pixels will hold them, so two doubles that become the
    // same float agree. NaN needs its own test because it equals nothing, itself included.
    if (a && b) {
        const double x = type == OutputPixelType::kFloat32 ? outputPixel(*a, type) : *a;
        const double y = type == OutputPixelType::kFloat32 ? outputPixel(*b, type) : *b;
        return x == y || (std::isnan(x) && std::isnan(y));
    }
    if (!a && !b) return true;
    // Only one band has a value here. The two agree only if that value is NaN and the pixels are
    // Float32; a plain number such as 0 beside a band with none is a conflict.
    const double given = a ? *a : *b;
    return type == OutputPixelType::kFloat32 && std::isnan(given);
}

}  // namespace

struct MultiBandGeoTiffFile::State {
    GeoTiffWriter writer;
    std::string finalName;
};

MultiBandGeoTiffFile::MultiBandGeoTiffFile() : state_(std::make_unique<State>()) {}

// Defined here, where State is complete, because the unique_ptr must be able to delete it.
MultiBandGeoTiffFile::~MultiBandGeoTiffFile() = default;

bool MultiBandGeoTiffFile::create(const std::string& finalName, int rows, int cols,
                                  const std::vector<ResultBand>& bands, std::string* error,
                                  const GeoTiffOptions& options) {
    State& s = *state_;
    s.finalName = finalName;
    const auto refuse = [&](const std::string& reason) {
        *error = "Error: " + finalName + " can not be created (" + reason + ")!";
        return false;
    };
    if (bands.empty()) return refuse("no bands to write");
    // Metadata items and nodata values are checked before the writer is called, so a refusal here
    // creates nothing.
    for (std::size_t k = 0; k < bands.size(); ++k) {
        for (const std::string& item : bands[k].processingMetadata) {
            if (geoTiffItemName(item).empty())
                return refuse("metadata item '" + item + "' of band " + std::to_string(k + 1) +
                              " is not KEY=VALUE");
        }
    }
    // Of the bands without a value, a NaN of another band is taken as theirs.
    std::optional<double> fileNoData;
    // Comparing with band 1 alone is enough: if it has a number, the others must have the same
    // one; if it has NaN or none, the others can only have NaN or none. Float32 bands with none,
    // NaN, none thus pass, and fileNoData becomes NaN.
    for (std::size_t k = 0; k < bands.size(); ++k) {
        const std::optional<double>& value = bands[k].source.noData;
        if (!sameNoData(bands[0].source.noData, value, options.pixelType)) {
            return refuse("bands 1 and " + std::to_string(k + 1) +
                          " have different nodata values (" + noDataText(bands[0].source.noData) +
                          " and " + noDataText(value) +
                          "), and a GeoTIFF holds one for all its bands; give --nodata");
        }
        if (value) fileNoData = value;
    }

    // Band 1 speaks for the whole file: its georeference and dataset metadata are used, and the
    // other bands add only their descriptions and band metadata.
    const RasterGeoreference& geo = bands[0].source;
    GeoTiffLayout layout;
    layout.rows = rows;
    layout.cols = cols;
    layout.georeference = &geo;
    layout.metadata = withItemsReplaced(geo.metadata, options.processingMetadata);
    for (const ResultBand& band : bands) {
        GeoTiffBandLayout described;
        described.described = true;
        described.description = band.source.bandDescription;
        // The source's statistics describe pixels from before processing, so they go before the
        // processing items are merged in.
        described.metadata =
            withItemsReplaced(withoutStatistics(band.source.bandMetadata), band.processingMetadata);
        described.noData = fileNoData;
        layout.bands.push_back(std::move(described));
    }
    // Keeps each band in blocks of its own, which suits writing one band's rows at a time; a
    // single band has nothing to interleave.
    if (bands.size() > 1) layout.extraDefaults = {"INTERLEAVE=BAND"};
    return s.writer.create(finalName, layout, options, error);
}

int MultiBandGeoTiffFile::bandCount() const { return state_->writer.bandCount(); }

int MultiBandGeoTiffFile::blockRows() const { return state_->writer.blockRows(); }

bool MultiBandGeoTiffFile::writeRows(int band, int firstRow, int count, const double* values,
                                     const unsigned char* noData, std::string* error) {
    State& s = *state_;
    // Bands count from 1 here but from 0 in the writer, so 0 must be refused before the
    // subtraction.
    if (band < 1 || band > s.writer.bandCount())
        return s.writer.failWrite("it has no band " + std::to_string(band), error);
    return s.writer.writeRows(band - 1, firstRow, count, values, noData, error);
}

bool MultiBandGeoTiffFile::noDataFound(std::string* error) {
    return state_->writer.useNaNNoData(error);
}

bool MultiBandGeoTiffFile::close(std::string* error) { return state_->writer.close(error); }

bool MultiBandGeoTiffFile::commit(std::string* error) { return state_->writer.commit(error); }

// Checks the shapes, creates the file, writes it strip by strip and closes it. It does not call
// commit(), which is left to the caller.
bool writeMultiBandResult(MultiBandGeoTiffFile& file, const std::string& finalName,
                          const std::vector<ResultBand>& bands,
                          const std::vector<ResultPixels>& pixels, Progress* progress,
                          std::string* error, const GeoTiffOptions& options) {
    const auto shapeError = [&]() {
        *error =
            "Error: " + finalName + " can not be created (the bands' results differ in shape)!";
        return false;
    };
    // The order matters: pixels[0] may be looked at only once the list is known not to be empty.
    if (pixels.size() != bands.size() || pixels.empty() || pixels[0].values == nullptr)
        return shapeError();
    const int rows = pixels[0].values->rows;
    const int cols = pixels[0].values->cols;
    for (const ResultPixels& p : pixels) {
        if (p.values == nullptr || p.values->rows != rows || p.values->cols != cols)
            return shapeError();
    }
    if (!file.create(finalName, rows, cols, bands, error, options)) return false;
    // With 10000 columns this gives 4194304 / 40000 = 104 rows. Above 1048576 columns the division
    // gives 0, which the clamp raises to one row.
    int stripRows = static_cast<int>(std::clamp<std::int64_t>(
        kStripBytes / (static_cast<std::int64_t>(sizeof(float)) * cols), 1, rows));
    if (options.product) {
        // Rounded down to whole blocks, but at least one, so that no block is split between two
        // strips: 104 rows become 96 with blocks of 16, and 512 with blocks of 512 if the image
        // has that many.
        const int block = file.blockRows();
        stripRows = std::min(rows, std::max(1, stripRows / block) * block);
    }
    // Progress counts rows of each band, so 3 bands of 1000 rows make 3000 steps.
    const auto total = static_cast<std::int64_t>(rows) * static_cast<std::int64_t>(pixels.size());
    if (progress != nullptr) progress->beginStage("Writing", total);
    for (int r0 = 0; r0 < rows; r0 += stripRows) {
        const int n = std::min(stripRows, rows - r0);
        const std::size_t offset = static_cast<std::size_t>(r0) * cols;
        for (std::size_t k = 0; k < pixels.size(); ++k) {
            const Matrix<double>& values = *pixels[k].values;
            const std::vector<unsigned char>* mask = pixels[k].noData;
            // A mask whose size does not match the pixels, an empty one for instance, is ignored
            // and the band is written without one.
            const bool masked =
                mask != nullptr && mask->size() == static_cast<std::size_t>(values.size());
            if (!file.writeRows(static_cast<int>(k) + 1, r0, n, values.rowTable[r0],
                                masked ? mask->data() + offset : nullptr, error)) {
                if (progress != nullptr) progress->interrupt();
                return false;
            }
            if (progress != nullptr) progress->advance(n);
        }
    }
    // Closing can still fail after every row was accepted, so progress finishes only once it has
    // succeeded.
    if (!file.close(error)) {
        if (progress != nullptr) progress->interrupt();
        return false;
    }
    if (progress != nullptr) progress->finish();
    return true;
}
