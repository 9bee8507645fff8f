// The multi-band GeoTIFF in a build without GDAL: nothing is written and
// every operation reports kNoGdalSupport.
#include "imageio/multiband_geotiff.h"

// Satisfies the writer's interface with stateless definitions: each call that takes an error
// pointer overwrites the string and returns false, whatever was called before it, so no order of
// calls matters.
struct MultiBandGeoTiffFile::State {};

MultiBandGeoTiffFile::MultiBandGeoTiffFile() = default;

MultiBandGeoTiffFile::~MultiBandGeoTiffFile() = default;

// `error` must point to a string, since it is written unconditionally; the other arguments are
// ignored.
bool MultiBandGeoTiffFile::create(const std::string&, int, int, const std::vector<ResultBand>&,
                                  std::string* error, const GeoTiffOptions&) {
    *error = kNoGdalSupport;
    return false;
}

int MultiBandGeoTiffFile::bandCount() const { return 0; }

// 1 rather than 0, so that a row step or a division by this value stays valid.
int MultiBandGeoTiffFile::blockRows() const { return 1; }

bool MultiBandGeoTiffFile::writeRows(int, int, int, const double*, const unsigned char*,
                                     std::string* error) {
    *error = kNoGdalSupport;
    return false;
}

bool MultiBandGeoTiffFile::noDataFound(std::string* error) {
    *error = kNoGdalSupport;
    return false;
}

bool MultiBandGeoTiffFile::close(std::string* error) {
    *error = kNoGdalSupport;
    return false;
}

bool MultiBandGeoTiffFile::commit(std::string* error) {
    *error = kNoGdalSupport;
    return false;
}

// Fails by itself without calling the file object, and the progress pointer is never touched, so
// null is fine there.
bool writeMultiBandResult(MultiBandGeoTiffFile&, const std::string&, const std::vector<ResultBand>&,
                          const std::vector<ResultPixels>&, Progress*, std::string* error,
                          const GeoTiffOptions&) {
    *error = kNoGdalSupport;
    return false;
}
