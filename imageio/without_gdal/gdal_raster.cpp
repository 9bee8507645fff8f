// The GDAL interface in a build without GDAL: nothing is read or written and
// every operation reports kNoGdalSupport.
#include "imageio/gdal_raster.h"

bool gdalSupported() { return false; }

bool loadGdalSupport(std::string* error) {
    *error = kNoGdalSupport;
    return false;
}

bool readGdalRaster(const std::string&, int, Matrix<double>& channel,
                    std::vector<unsigned char>* noData, RasterGeoreference*, Progress*,
                    std::string* error, const ImageSizeCheck&) {
    channel.resize(0, 0);
    noData->clear();
    *error = kNoGdalSupport;
    return false;
}

struct FloatGeoTiffFile::State {};

FloatGeoTiffFile::FloatGeoTiffFile() = default;

FloatGeoTiffFile::~FloatGeoTiffFile() = default;

bool FloatGeoTiffFile::create(const std::string&, int, int, const RasterGeoreference&,
                              std::string* error) {
    *error = kNoGdalSupport;
    return false;
}

bool FloatGeoTiffFile::writeRows(int, int, const double*, const unsigned char*,
                                 std::string* error) {
    *error = kNoGdalSupport;
    return false;
}

bool FloatGeoTiffFile::close(std::string* error) {
    *error = kNoGdalSupport;
    return false;
}

bool FloatGeoTiffFile::commit(std::string* error) {
    *error = kNoGdalSupport;
    return false;
}

bool writeFloatResult(FloatGeoTiffFile&, const std::string&, const Matrix<double>&,
                      const std::vector<unsigned char>&, const RasterGeoreference&, Progress*,
                      std::string* error) {
    *error = kNoGdalSupport;
    return false;
}

bool writeFloatResult(FloatGeoTiffFile&, const std::string&, const Matrix<double>&,
                      const std::vector<unsigned char>&, const RasterGeoreference&,
                      const GeoTiffOptions&, Progress*, std::string* error) {
    *error = kNoGdalSupport;
    return false;
}
