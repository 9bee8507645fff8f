// The GDAL interface in a build without GDAL: nothing is read or written and
// every operation reports kNoGdalSupport.
#include "imageio/gdal_raster.h"

bool gdalSupported() { return false; }

// Always fails, with the line in `*error`, which must not be null.
bool loadGdalSupport(std::string* error) {
    *error = kNoGdalSupport;
    return false;
}

// Empties the channel and the mask so that no earlier pixels survive the failure; the georeference
// is left as it was. The size check is never called. readImage passes the line on as kRejected.
bool readGdalRaster(const std::string&, int, Matrix<double>& channel,
                    std::vector<unsigned char>* noData, RasterGeoreference*, Progress*,
                    std::string* error, const ImageSizeCheck&, const GdalReadAccess&) {
    channel.resize(0, 0);
    noData->clear();
    *error = kNoGdalSupport;
    return false;
}

// Plain NAME=VALUE strings, so the list is available without the library.
std::vector<std::string> defaultProductCreationOptions() {
    return {"TILED=YES",        "BLOCKXSIZE=256", "BLOCKYSIZE=256",
            "COMPRESS=DEFLATE", "PREDICTOR=3",    "BIGTIFF=IF_SAFER"};
}

// Options that ask for no product pass, with `*error` untouched; only a product request is
// refused.
bool checkGeoTiffOptions(const std::string&, const GeoTiffOptions& options, std::string* error) {
    if (!options.product) return true;
    *error = kNoGdalSupport;
    return false;
}

// Empty, but defined ahead of the constructor and destructor so that the type is complete where
// they are defaulted.
struct FloatGeoTiffFile::State {};

FloatGeoTiffFile::FloatGeoTiffFile() = default;

FloatGeoTiffFile::~FloatGeoTiffFile() = default;

bool FloatGeoTiffFile::create(const std::string&, int, int, const RasterGeoreference&,
                              std::string* error, const GeoTiffOptions&) {
    *error = kNoGdalSupport;
    return false;
}

// One, not zero, so a caller that divides or steps by the block height still gets a usable value.
int FloatGeoTiffFile::blockRows() const { return 1; }

bool FloatGeoTiffFile::writeRows(int, int, const double*, const unsigned char*,
                                 std::string* error) {
    *error = kNoGdalSupport;
    return false;
}

// Fails even though nothing was opened, as commit does, so a caller checking either result cannot
// take the file for written.
bool FloatGeoTiffFile::close(std::string* error) {
    *error = kNoGdalSupport;
    return false;
}

bool FloatGeoTiffFile::commit(std::string* error) {
    *error = kNoGdalSupport;
    return false;
}

// Refuses at once, without calling the file object's own methods.
bool writeFloatResult(FloatGeoTiffFile&, const std::string&, const Matrix<double>&,
                      const std::vector<unsigned char>&, const RasterGeoreference&, Progress*,
                      std::string* error, const GeoTiffOptions&) {
    *error = kNoGdalSupport;
    return false;
}

struct GdalRowReader::State {};
GdalRowReader::GdalRowReader() = default;
GdalRowReader::~GdalRowReader() = default;

bool GdalRowReader::open(const std::string&, int, RasterGeoreference*, std::string* error,
                         const ImageSizeCheck&, const GdalReadAccess&) {
    *error = kNoGdalSupport;
    return false;
}

// No open succeeds, so the shape and block sizes stay at zero.
int GdalRowReader::rows() const { return 0; }
int GdalRowReader::cols() const { return 0; }
int GdalRowReader::blockRows() const { return 0; }
double GdalRowReader::blockBytes() const { return 0.0; }
void GdalRowReader::boundCache() {}
bool GdalRowReader::sawNonFinite() const { return false; }

// The value and flag buffers are left unfilled; a caller must not use them after the false return.
bool GdalRowReader::readRows(int, int, double*, unsigned char*, std::string* error) {
    *error = kNoGdalSupport;
    return false;
}
