// Writing the float32 GeoTIFF through GDAL (see imageio/gdal_raster.h).
#include <cpl_conv.h>
#include <gdal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/progress.h"
#include "base/safe_output_file.h"
#include "imageio/gdal/gdal_errors.h"
#include "imageio/gdal/gdal_library.h"
#include "imageio/gdal/gdal_support.h"
#include "imageio/gdal_raster.h"

namespace {

constexpr std::int64_t kStripBytes = 4 << 20;

// GDAL keeps what a format cannot hold in a side file "<name>.aux.xml";
// beside a temporary name that file would be left behind by the rename, so
// it is switched off for the calling thread while the GeoTIFF is written.
class NoSideFiles {
  public:
    NoSideFiles() { gdal().CPLSetThreadLocalConfigOption("GDAL_PAM_ENABLED", "NO"); }
    ~NoSideFiles() { gdal().CPLSetThreadLocalConfigOption("GDAL_PAM_ENABLED", nullptr); }
    NoSideFiles(const NoSideFiles&) = delete;
    NoSideFiles& operator=(const NoSideFiles&) = delete;
};

}  // namespace

struct FloatGeoTiffFile::State {
    std::string finalName;
    SafeOutputFile temp;  // the file GDAL writes, under its temporary name
    GDALDatasetH dataset = nullptr;
    int cols = 0;
    bool hasNoData = false;
    float noDataPixel = 0.0f;
    std::vector<float> strip;

    void discard() {
        if (dataset != nullptr) {
            const GdalErrorScope ignored;
            const NoSideFiles noSideFiles;
            gdal().GDALClose(dataset);
            dataset = nullptr;
        }
        temp.discard();
    }

    bool failCreate(const std::string& reason, std::string* error) {
        discard();
        *error = "Error: " + finalName + " can not be created (" + reason + ")!";
        return false;
    }

    bool failWrite(const std::string& reason, std::string* error) {
        discard();
        *error = "Error: " + finalName + " can not be written (" + reason + ")!";
        return false;
    }
};

FloatGeoTiffFile::FloatGeoTiffFile() : state_(std::make_unique<State>()) {}

FloatGeoTiffFile::~FloatGeoTiffFile() { state_->discard(); }

bool FloatGeoTiffFile::create(const std::string& finalName, int rows, int cols,
                              const RasterGeoreference& geo, std::string* error) {
    State& s = *state_;
    s.discard();
    s.finalName = finalName;
    s.cols = cols;
    if (!loadGdal(error)) return false;

    // A directory of the final name would only make the rename fail after
    // the whole file has been written (and after the BMP beside it).
    struct stat existing {};
    if (stat(finalName.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
        return s.failCreate(std::strerror(EISDIR), error);
    }

    // The temporary is reserved by an exclusive create, so that concurrent
    // runs in the same directory never write into each other's file; GDAL
    // then writes the GeoTIFF over the empty file, by its name.
    if (!s.temp.create(finalName, ".tif.tmp")) {
        const int reason = s.temp.errorNumber();
        return s.failCreate(reason == EEXIST ? "no free temporary name" : std::strerror(reason),
                            error);
    }
    s.temp.closeDescriptor();

    GdalErrorScope errors;
    const NoSideFiles noSideFiles;
    GDALDriverH driver = gdal().GDALGetDriverByName("GTiff");
    if (driver == nullptr) return s.failCreate("GDAL has no GeoTIFF driver", error);
    // Beyond 4 GiB a classic TIFF cannot address its data; BigTIFF then.
    const char* options[] = {"BIGTIFF=IF_SAFER", nullptr};
    s.dataset = gdal().GDALCreate(driver, s.temp.temporaryName().c_str(), cols, rows, 1,
                                  GDT_Float32, const_cast<char**>(options));
    if (s.dataset == nullptr) return s.failCreate(errors.reason("GDAL refused it"), error);

    // A GeoTIFF holds either a geotransform or GCPs; the geotransform wins.
    if (geo.geoTransform) {
        std::array<double, 6> transform = *geo.geoTransform;
        gdal().GDALSetGeoTransform(s.dataset, transform.data());
        if (!geo.projection.empty()) gdal().GDALSetProjection(s.dataset, geo.projection.c_str());
    } else if (!geo.gcps.empty()) {
        std::vector<GDAL_GCP> gcps(geo.gcps.size());
        for (std::size_t i = 0; i < gcps.size(); ++i) {
            const GroundControlPoint& p = geo.gcps[i];
            gcps[i].pszId = const_cast<char*>(p.id.c_str());
            gcps[i].pszInfo = const_cast<char*>(p.info.c_str());
            gcps[i].dfGCPPixel = p.pixel;
            gcps[i].dfGCPLine = p.line;
            gcps[i].dfGCPX = p.x;
            gcps[i].dfGCPY = p.y;
            gcps[i].dfGCPZ = p.z;
        }
        gdal().GDALSetGCPs(s.dataset, static_cast<int>(gcps.size()), gcps.data(),
                           geo.gcpProjection.c_str());
    }
    if (!geo.metadata.empty()) {
        std::vector<char*> items;
        for (const std::string& item : geo.metadata)
            items.push_back(const_cast<char*>(item.c_str()));
        items.push_back(nullptr);
        gdal().GDALSetMetadata(s.dataset, items.data(), nullptr);
    }
    // The nodata value is stored as its single-precision value, the value
    // that the nodata pixels hold, so that it matches them however a reader
    // compares.
    s.hasNoData = geo.noData.has_value();
    if (s.hasNoData) {
        s.noDataPixel = toFloat32(*geo.noData);
        gdal().GDALSetRasterNoDataValue(gdal().GDALGetRasterBand(s.dataset, 1),
                                        static_cast<double>(s.noDataPixel));
    }
    if (errors.failed()) return s.failCreate(errors.reason("GDAL refused it"), error);
    return true;
}

bool FloatGeoTiffFile::writeRows(int firstRow, int count, const double* values,
                                 const unsigned char* noData, std::string* error) {
    State& s = *state_;
    const std::size_t n = static_cast<std::size_t>(count) * s.cols;
    s.strip.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        s.strip[k] = noData != nullptr && noData[k] != 0 && s.hasNoData ? s.noDataPixel
                                                                        : toFloat32(values[k]);
    }
    GdalErrorScope errors;
    const CPLErr status =
        gdal().GDALRasterIO(gdal().GDALGetRasterBand(s.dataset, 1), GF_Write, 0, firstRow, s.cols,
                            count, s.strip.data(), s.cols, count, GDT_Float32, 0, 0);
    if (status != CE_None || errors.failed()) {
        return s.failWrite(errors.reason("GDAL could not write its rows"), error);
    }
    return true;
}

bool FloatGeoTiffFile::close(std::string* error) {
    State& s = *state_;
    // Blocks still in GDAL's cache reach the file only now, so this is where
    // a full disk shows.
    GdalErrorScope errors;
    {
        const NoSideFiles noSideFiles;
        gdal().GDALClose(s.dataset);
        s.dataset = nullptr;
    }
    if (errors.failed()) return s.failWrite(errors.reason("closing it failed"), error);
    std::vector<float>().swap(s.strip);
    return true;
}

bool FloatGeoTiffFile::commit(std::string* error) {
    State& s = *state_;
    if (!s.temp.commit()) return s.failWrite(std::strerror(s.temp.errorNumber()), error);
    return true;
}

bool writeFloatResult(FloatGeoTiffFile& file, const std::string& finalName,
                      const Matrix<double>& result, const std::vector<unsigned char>& noData,
                      const RasterGeoreference& geo, Progress* progress, std::string* error) {
    if (!file.create(finalName, result.rows, result.cols, geo, error)) return false;
    const int stripRows = static_cast<int>(std::clamp<std::int64_t>(
        kStripBytes / (static_cast<std::int64_t>(sizeof(float)) * result.cols), 1, result.rows));
    const bool masked = noData.size() == static_cast<std::size_t>(result.size());
    if (progress != nullptr) progress->beginStage("Writing", result.rows);
    for (int r0 = 0; r0 < result.rows; r0 += stripRows) {
        const int n = std::min(stripRows, result.rows - r0);
        const std::size_t offset = static_cast<std::size_t>(r0) * result.cols;
        if (!file.writeRows(r0, n, result.rowTable[r0], masked ? noData.data() + offset : nullptr,
                            error)) {
            if (progress != nullptr) progress->interrupt();
            return false;
        }
        if (progress != nullptr) progress->advance(n);
    }
    if (!file.close(error)) {
        if (progress != nullptr) progress->interrupt();
        return false;
    }
    if (progress != nullptr) progress->finish();
    return true;
}

bool writeFloatResult(FloatGeoTiffFile& file, const std::string& finalName,
                      const Matrix<double>& result, const std::vector<unsigned char>& noData,
                      const RasterGeoreference& geo, const GeoTiffOptions&, Progress* progress,
                      std::string* error) {
    return writeFloatResult(file, finalName, result, noData, geo, progress, error);
}
