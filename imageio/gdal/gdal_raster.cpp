// Reading one band of a raster through GDAL (see imageio/gdal_raster.h).
#include "imageio/gdal_raster.h"

#include <gdal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/progress.h"
#include "imageio/gdal/gdal_errors.h"
#include "imageio/gdal/gdal_library.h"
#include "imageio/gdal/gdal_support.h"
#include "imageio/gdal/hdf5_storage.h"
#include "imageio/gdal/raster_access.h"

bool gdalSupported() { return true; }

bool loadGdalSupport(std::string* error) { return loadGdal(error); }

namespace {

// A strip holds about this many bytes of the read buffer, so that reading a
// raster of any size needs no memory beyond the channel itself and one strip.
constexpr std::int64_t kStripBytes = 4 << 20;

struct DatasetCloser {
    void operator()(void* dataset) const { gdal().GDALClose(static_cast<GDALDatasetH>(dataset)); }
};
using Dataset = std::unique_ptr<void, DatasetCloser>;

// The band's nodata value, if it has one, as a double.
std::optional<double> bandNoData(GDALRasterBandH band) {
    int has = 0;
    double value = 0.0;
#if GDAL_VERSION_NUM >= GDAL_COMPUTE_VERSION(3, 5, 0)
    // 64-bit integer bands keep their nodata value apart, as an integer.
    const GDALDataType type = gdal().GDALGetRasterDataType(band);
    if (type == GDT_Int64) {
        const std::int64_t v = gdal().GDALGetRasterNoDataValueAsInt64(band, &has);
        value = static_cast<double>(v);
    } else if (type == GDT_UInt64) {
        const std::uint64_t v = gdal().GDALGetRasterNoDataValueAsUInt64(band, &has);
        value = static_cast<double>(v);
    } else
#endif
    {
        value = gdal().GDALGetRasterNoDataValue(band, &has);
    }
    if (!has) return std::nullopt;
    return value;
}

// Decides whether a pixel, read as double, is the nodata value: compared in
// the band's own precision, so that a 32-bit float band matches the nodata
// value as it is stored in its pixels.
class NoDataTest {
  public:
    NoDataTest(double noData, GDALDataType type)
        : isNan_(std::isnan(noData)),
          value_(type == GDT_Float32 || type == GDT_CFloat32
                     ? static_cast<double>(toFloat32(noData))
                     : noData) {}

    bool real(double v) const { return isNan_ ? std::isnan(v) : v == value_; }
    bool complex(double re, double im) const {
        return isNan_ ? std::isnan(re) || std::isnan(im) : re == value_ && im == 0.0;
    }

  private:
    bool isNan_;
    double value_;
};

bool fail(Progress* progress, Matrix<double>& channel, std::vector<unsigned char>* noData,
          std::string* error, std::string message) {
    if (progress != nullptr) progress->interrupt();
    channel.resize(0, 0);
    noData->clear();
    *error = std::move(message);
    return false;
}

void readGeoreference(GDALDatasetH dataset, RasterGeoreference* geo) {
    *geo = RasterGeoreference();
    std::array<double, 6> transform{};
    if (gdal().GDALGetGeoTransform(dataset, transform.data()) == CE_None)
        geo->geoTransform = transform;
    if (const char* wkt = gdal().GDALGetProjectionRef(dataset)) geo->projection = wkt;
    const int gcpCount = gdal().GDALGetGCPCount(dataset);
    const GDAL_GCP* gcps = gdal().GDALGetGCPs(dataset);
    for (int i = 0; i < gcpCount && gcps != nullptr; ++i) {
        GroundControlPoint p;
        p.id = gcps[i].pszId != nullptr ? gcps[i].pszId : "";
        p.info = gcps[i].pszInfo != nullptr ? gcps[i].pszInfo : "";
        p.pixel = gcps[i].dfGCPPixel;
        p.line = gcps[i].dfGCPLine;
        p.x = gcps[i].dfGCPX;
        p.y = gcps[i].dfGCPY;
        p.z = gcps[i].dfGCPZ;
        geo->gcps.push_back(std::move(p));
    }
    if (const char* wkt = gdal().GDALGetGCPProjection(dataset)) geo->gcpProjection = wkt;
    if (char** items = gdal().GDALGetMetadata(dataset, nullptr)) {
        for (char** item = items; *item != nullptr; ++item) geo->metadata.emplace_back(*item);
    }
}

// See GdalRowReader::blockBytes. GDAL's GeoTIFF driver decodes a block of a
// raster interleaved by pixel for all of its bands into one buffer; such
// rasters say so in their image structure. A VRT band's pixels are decoded
// in the blocks of its sources' layouts, one source at a time: the largest
// of those blocks counts, and the VRT's own. `path` names the dataset, for
// the sources' relative names. A source that many VRT bands name is opened
// once: `known` holds what each (file, band) came to.
using KnownBlocks = std::map<std::pair<std::string, int>, double>;
double decodeBytes(GDALDatasetH dataset, GDALRasterBandH band, const std::string& path, int depth,
                   KnownBlocks& known) {
    int blockCols = 0;
    int blockRows = 0;
    gdal().GDALGetBlockSize(band, &blockCols, &blockRows);
    const int typeBytes = gdal().GDALGetDataTypeSizeBytes(gdal().GDALGetRasterDataType(band));
    double bytes = static_cast<double>(std::max(blockCols, 1)) * std::max(blockRows, 1) *
                   std::max(typeBytes, 1);
    const char* interleave = gdal().GDALGetMetadataItem(dataset, "INTERLEAVE", "IMAGE_STRUCTURE");
    if (interleave != nullptr && std::string(interleave) == "PIXEL")
        bytes *= std::max(gdal().GDALGetRasterCount(dataset), 1);
    // The access checks have bounded the nesting already; this bound only
    // keeps a loop the checks did not see from recursing for ever.
    const char* driver = gdal().GDALGetDriverShortName(gdal().GDALGetDatasetDriver(dataset));
    if (driver == nullptr || std::string(driver) != "VRT" || depth >= 8) return bytes;
    for (const VrtSource& source : vrtSources(band, path)) {
        const auto seen = known.find({source.file, source.band});
        if (seen != known.end()) {
            bytes = std::max(bytes, seen->second);
            continue;
        }
        known[{source.file, source.band}] = 0.0;  // a loop counts nothing twice
        Dataset opened;
        {
            const GdalErrorScope quiet;  // a source that fails fails the read, which says why
            opened.reset(gdal().GDALOpenEx(source.file.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY,
                                           allowedRasterDrivers(), nullptr, nullptr));
        }
        if (!opened) continue;
        const auto handle = static_cast<GDALDatasetH>(opened.get());
        if (source.band > gdal().GDALGetRasterCount(handle)) continue;
        const double sourceBytes = decodeBytes(
            handle, gdal().GDALGetRasterBand(handle, source.band), source.file, depth + 1, known);
        known[{source.file, source.band}] = sourceBytes;
        bytes = std::max(bytes, sourceBytes);
    }
    return bytes;
}

// The refusal of a band whose pixels are stored scaled (GDAL's scale and
// offset: value = pixel * scale + offset), or empty. Such a band holds
// dB or packed amplitudes that only look like amplitudes; the tool refuses
// it rather than filter the stored numbers, and says how to unpack it.
std::string scaledBand(const std::string& path, int bandNumber, GDALRasterBandH band) {
    int hasScale = 0;
    int hasOffset = 0;
    const double scale = gdal().GDALGetRasterScale(band, &hasScale);
    const double offset = gdal().GDALGetRasterOffset(band, &hasOffset);
    if ((!hasScale || scale == 1.0) && (!hasOffset || offset == 0.0)) return {};
    char text[80];
    std::snprintf(text, sizeof text, "scale %.15g, offset %.15g", hasScale ? scale : 1.0,
                  hasOffset ? offset : 0.0);
    return "Error: " + path + " band " + std::to_string(bandNumber) +
           " stores its values scaled (" + text +
           "); unscale it first (gdal_translate -unscale -ot Float32)!";
}

std::string tooLarge(const std::string& path, double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return "Error: " + path + " holds a value (" + text +
           ") too large to filter: its square overflows!";
}

}  // namespace

// The whole band, read through a row reader strip by strip: the same
// checks, values and flags as a streamed run's.
bool readGdalRaster(const std::string& path, int bandNumber, Matrix<double>& channel,
                    std::vector<unsigned char>* noData, RasterGeoreference* geo, Progress* progress,
                    std::string* error, const ImageSizeCheck& sizeCheck,
                    const GdalReadAccess& access) {
    // The whole band must fit a Matrix, before the caller's own check.
    const ImageSizeCheck wholeBand = [&](int rows, int cols, int channels, std::string* refusal) {
        if (static_cast<std::int64_t>(rows) * cols > std::numeric_limits<std::int32_t>::max()) {
            *refusal = "Error: " + path + " has too many pixels (" + std::to_string(cols) + " x " +
                       std::to_string(rows) + ")!";
            return false;
        }
        return !sizeCheck || sizeCheck(rows, cols, channels, refusal);
    };
    GdalRowReader reader;
    std::string refusal;
    // Every row is read before this returns.
    if (!reader.openChecked(path, bandNumber, geo, &refusal, wholeBand, access, false))
        return fail(nullptr, channel, noData, error, std::move(refusal));
    const int rows = reader.rows();
    const int cols = reader.cols();
    channel.resize(rows, cols);
    noData->assign(geo->noData ? static_cast<std::size_t>(rows) * cols : 0, 0);

    // Strips of whole rows, a multiple of the band's block height when blocks
    // are small, so that each block is decoded once.
    int stripRows = static_cast<int>(
        std::clamp<std::int64_t>(kStripBytes / (std::int64_t{16} * cols), 1, rows));
    const int blockRows = reader.blockRows();
    if (blockRows > 0 && blockRows <= stripRows) stripRows -= stripRows % blockRows;
    std::vector<unsigned char> flags(static_cast<std::size_t>(stripRows) * cols);

    if (progress != nullptr) progress->beginStage("Reading", rows);
    for (int r0 = 0; r0 < rows; r0 += stripRows) {
        const int n = std::min(stripRows, rows - r0);
        // Real bands land in the channel's own rows.
        if (!reader.readRows(r0, r0 + n, channel.rowTable[r0], flags.data(), &refusal))
            return fail(progress, channel, noData, error, std::move(refusal));
        const std::size_t count = static_cast<std::size_t>(n) * cols;
        // The mask is made when the first flag shows, for a band without a
        // nodata value.
        const bool flagged = std::find(flags.begin(), flags.begin() + count, 1) !=
                             flags.begin() + static_cast<std::ptrdiff_t>(count);
        if (flagged && noData->empty()) noData->assign(static_cast<std::size_t>(rows) * cols, 0);
        if (!noData->empty())
            std::copy(flags.begin(), flags.begin() + static_cast<std::ptrdiff_t>(count),
                      noData->begin() + static_cast<std::ptrdiff_t>(r0) * cols);
        if (progress != nullptr) progress->advance(n);
    }
    // Pixels flagged only for not being numbers: the float result marks them
    // with NaN.
    if (!geo->noData && reader.sawNonFinite())
        geo->noData = std::numeric_limits<double>::quiet_NaN();
    if (progress != nullptr) progress->finish();
    return true;
}

struct GdalRowReader::State {
    std::string path;
    std::string openName;  // the name GDAL opened (gdalOpenName)
    Dataset dataset;
    GDALRasterBandH band = nullptr;
    int rows = 0;
    int cols = 0;
    bool complex = false;
    bool hasNoDataValue = false;
    std::optional<NoDataTest> isNoData;
    bool sawNonFinite = false;
    std::vector<double> complexStrip;
    GdalReadAccess access;
    double blockBytes = 0.0;
    bool signedBytes = false;

    // GDAL's message with the file named as the user named it.
    std::string shown(std::string reason) const {
        if (openName == path) return reason;
        for (std::size_t at = reason.find(openName); at != std::string::npos;
             at = reason.find(openName, at + path.size()))
            reason.replace(at, openName.size(), path);
        return reason;
    }
};

GdalRowReader::GdalRowReader() = default;
GdalRowReader::~GdalRowReader() = default;

bool GdalRowReader::open(const std::string& path, int bandNumber, RasterGeoreference* geo,
                         std::string* error, const ImageSizeCheck& sizeCheck,
                         const GdalReadAccess& access) {
    // The rows are read later, after a caller with its run directory beside
    // the input has entered it.
    return openChecked(path, bandNumber, geo, error, sizeCheck, access, true);
}

bool GdalRowReader::openChecked(const std::string& path, int bandNumber, RasterGeoreference* geo,
                                std::string* error, const ImageSizeCheck& sizeCheck,
                                const GdalReadAccess& access, bool readsLater) {
    state_.reset();
    // The same refusals, in the same order, as readGdalRaster.
    struct stat info;
    if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
        *error = "Error: " + path + " is not a regular file!";
        return false;
    }
    if (!loadGdal(error)) return false;
    // Set before the checks: they identify drivers, which reads files.
    const GuardedReadOptions guarded(access);
    if (std::string refusal = checkBeforeOpen(path, access, readsLater); !refusal.empty()) {
        *error = std::move(refusal);
        return false;
    }
    auto s = std::make_unique<State>();
    s->path = path;
    // By its absolute name, which the run directory does not change.
    s->openName = gdalOpenName(path);
    s->access = access;
    GdalErrorScope errors;
    const QuietHdf5 quietHdf5;  // GDAL's reason is the one line
    s->dataset.reset(gdal().GDALOpenEx(s->openName.c_str(),
                                       GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR,
                                       allowedRasterDrivers(), nullptr, nullptr));
    if (!s->dataset) {
        *error = "Error: " + path + " can not be opened as a raster (" +
                 s->shown(errors.reason("not a raster that GDAL reads")) + ")!";
        return false;
    }
    const auto handle = static_cast<GDALDatasetH>(s->dataset.get());
    if (std::string refusal = checkDatasetFiles(path, handle, access); !refusal.empty()) {
        *error = std::move(refusal);
        return false;
    }
    const int bandCount = gdal().GDALGetRasterCount(handle);
    if (bandNumber < 1 || bandNumber > bandCount) {
        *error = "Error: " + path + " has no band " + std::to_string(bandNumber) + ": it has " +
                 std::to_string(bandCount) + " band(s)!";
        return false;
    }
    s->band = gdal().GDALGetRasterBand(handle, bandNumber);
    s->cols = gdal().GDALGetRasterBandXSize(s->band);
    s->rows = gdal().GDALGetRasterBandYSize(s->band);
    if (s->rows <= 0 || s->cols <= 0) {
        // GDAL does not make such a band; the message is the reader's for a
        // band that cannot be held.
        *error = "Error: " + path + " has too many pixels (" + std::to_string(s->cols) + " x " +
                 std::to_string(s->rows) + ")!";
        return false;
    }
    if (sizeCheck && !sizeCheck(s->rows, s->cols, 1, error)) return false;
    if (std::string refusal = scaledBand(path, bandNumber, s->band); !refusal.empty()) {
        *error = std::move(refusal);
        return false;
    }
    KnownBlocks known;
    s->blockBytes = decodeBytes(handle, s->band, s->openName, 0, known);
    if (access.blockCheck && !access.blockCheck(s->rows, s->cols, s->blockBytes, error))
        return false;
    const GDALDataType type = gdal().GDALGetRasterDataType(s->band);
    s->complex = gdal().GDALDataTypeIsComplex(type) != 0;
    // GDAL before 3.7 has no signed byte type: such a band is a Byte band
    // that says so in its image structure, and reads as 0..255.
    const char* pixelType = gdal().GDALGetMetadataItem(s->band, "PIXELTYPE", "IMAGE_STRUCTURE");
    s->signedBytes =
        type == GDT_Byte && pixelType != nullptr && std::string(pixelType) == "SIGNEDBYTE";
    readGeoreference(handle, geo);
    geo->noData = access.noData ? access.noData : bandNoData(s->band);
    geo->bandCount = bandCount;
    if (const char* description = gdal().GDALGetDescription(s->band))
        geo->bandDescription = description;
    if (char** items = gdal().GDALGetMetadata(s->band, nullptr)) {
        for (char** item = items; *item != nullptr; ++item) geo->bandMetadata.emplace_back(*item);
    }
    s->hasNoDataValue = geo->noData.has_value();
    if (geo->noData) s->isNoData.emplace(*geo->noData, type);
    state_ = std::move(s);
    return true;
}

int GdalRowReader::rows() const { return state_ ? state_->rows : 0; }
void GdalRowReader::boundCache() { gdal().GDALSetCacheMax64(kStreamGdalCache); }

int GdalRowReader::blockRows() const {
    if (!state_) return 0;
    int blockCols = 0;
    int blockRows = 0;
    gdal().GDALGetBlockSize(state_->band, &blockCols, &blockRows);
    return blockRows;
}
double GdalRowReader::blockBytes() const { return state_ ? state_->blockBytes : 0.0; }
int GdalRowReader::cols() const { return state_ ? state_->cols : 0; }
bool GdalRowReader::sawNonFinite() const { return state_ && state_->sawNonFinite; }

bool GdalRowReader::readRows(int r0, int r1, double* values, unsigned char* noData,
                             std::string* error) {
    State& s = *state_;
    const GuardedReadOptions guarded(s.access);
    GdalErrorScope errors;
    const QuietHdf5 quietHdf5;
    const int n = r1 - r0;
    const std::size_t count = static_cast<std::size_t>(n) * s.cols;
    if (s.complex) s.complexStrip.resize(2 * count);
    void* target = s.complex ? static_cast<void*>(s.complexStrip.data()) : values;
    if (gdal().GDALRasterIO(s.band, GF_Read, 0, r0, s.cols, n, target, s.cols, n,
                            s.complex ? GDT_CFloat64 : GDT_Float64, 0, 0) != CE_None) {
        *error = "Error: " + s.path + " can not be read (" +
                 s.shown(errors.reason("a read failed")) + ")!";
        return false;
    }
    // The conversions of readGdalRaster, pixel for pixel.
    for (std::size_t k = 0; k < count; ++k) {
        noData[k] = 0;
        if (s.complex) {
            const double re = s.complexStrip[2 * k];
            const double im = s.complexStrip[2 * k + 1];
            if ((s.isNoData && s.isNoData->complex(re, im)) || !std::isfinite(re) ||
                !std::isfinite(im)) {
                if (!s.hasNoDataValue) s.sawNonFinite = true;
                noData[k] = 1;
                values[k] = 0.0;
                continue;
            }
            const double amplitude = std::sqrt(re * re + im * im);
            if (!std::isfinite(amplitude * amplitude)) {
                *error = tooLarge(s.path, std::hypot(re, im));
                return false;
            }
            values[k] = amplitude;
        } else {
            if (s.signedBytes && values[k] >= 128.0) values[k] -= 256.0;
            const double v = values[k];
            if ((s.isNoData && s.isNoData->real(v)) || !std::isfinite(v)) {
                if (!s.hasNoDataValue) s.sawNonFinite = true;
                noData[k] = 1;
                values[k] = 0.0;
            } else if (!std::isfinite(v * v)) {
                *error = tooLarge(s.path, v);
                return false;
            }
        }
    }
    return true;
}
