// Writing the float32 GeoTIFF through GDAL (see imageio/gdal_raster.h).
#include <cpl_conv.h>
#include <gdal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/progress.h"
#include "base/safe_output_file.h"
#include "imageio/gdal/gdal_errors.h"
#include "imageio/gdal/gdal_library.h"
#include "imageio/gdal/gdal_support.h"
#include "imageio/gdal/geotiff_writer.h"
#include "imageio/gdal_raster.h"
#include "imageio/geotiff_layout.h"
#include "imageio/output_type.h"

namespace {

constexpr std::int64_t kStripBytes = 4 << 20;

GDALDataType gdalType(OutputPixelType type) {
    switch (type) {
        case OutputPixelType::kUInt16:
            return GDT_UInt16;
        case OutputPixelType::kByte:
            return GDT_Byte;
        case OutputPixelType::kFloat32:
            break;
    }
    return GDT_Float32;
}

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

// The NAME of a "NAME=VALUE" item; empty when the item has no '=' or no name.
std::string itemName(const std::string& item) {
    const std::size_t eq = item.find('=');
    return eq == std::string::npos ? std::string() : item.substr(0, eq);
}

// GDAL's null-terminated list of C strings over `items`, which must outlive it.
std::vector<char*> stringList(const std::vector<std::string>& items) {
    std::vector<char*> list;
    list.reserve(items.size() + 1);
    for (const std::string& item : items) list.push_back(const_cast<char*>(item.c_str()));
    list.push_back(nullptr);
    return list;
}

// GDAL and libtiff name the file they write in their messages, which here is
// the temporary; the message is shown after the final name, so the mention
// goes, with the libtiff function's name that may come before it
// ("_TIFFVSetField:<path>: Bad value ...").
std::string withoutPath(std::string text, const std::string& path) {
    if (path.empty()) return text;
    for (std::size_t at = text.find(path); at != std::string::npos; at = text.find(path, at)) {
        std::size_t end = at + path.size();
        if (text.compare(end, 2, ": ") == 0) end += 2;
        std::size_t begin = at;
        if (begin > 0 && text[begin - 1] == ':') {
            std::size_t word = begin - 1;
            while (word > 0 && (std::isalnum(static_cast<unsigned char>(text[word - 1])) != 0 ||
                                text[word - 1] == '_'))
                --word;
            if (word == 0) begin = 0;
        }
        text.erase(begin, end - begin);
        at = begin;
    }
    return text;
}

// Whether two option names are the same for GDAL, which ignores case.
bool sameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}

// Whether `name` appears in `text` as a word of its own.
bool mentions(const std::string& text, const std::string& name) {
    const auto isWordChar = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
    };
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
        const std::size_t end = at + name.size();
        if ((at == 0 || !isWordChar(text[at - 1])) &&
            (end == text.size() || !isWordChar(text[end])))
            return true;
    }
    return false;
}

// The reason of a refusal that came with `items` together: the option that
// GDAL's message names, or all of them when it names none.
// When the message names none, the options given are named (the defaults
// alone are known to work), or all of `items` when none were given.
std::string optionsReason(const std::vector<std::string>& items,
                          const std::vector<std::string>& given, const std::string& message) {
    for (const std::string& item : items) {
        const std::string name = itemName(item);
        if (!name.empty() && mentions(message, name))
            return "GDAL creation option " + item + ": " + message;
    }
    const std::vector<std::string>& named = given.empty() ? items : given;
    std::string all;
    for (const std::string& item : named) all += (all.empty() ? "" : " ") + item;
    return (named.size() == 1 ? "GDAL creation option " : "GDAL creation options ") + all + ": " +
           message;
}

std::vector<std::string> creationOptions(const GeoTiffOptions& options) {
    return geoTiffCreationOptions(options);
}

// Names for the trial GeoTIFFs of checkOptions, unique in the process.
std::string trialName() {
    static std::atomic<unsigned> next{0};
    return "/vsimem/despeckle-options-" + std::to_string(getpid()) + "-" +
           std::to_string(next.fetch_add(1)) + ".tif";
}

// The options of the one-pixel trial GeoTIFF: `items`, but tiles of more
// than kTrialBlockBytes made 16 pixels a side wherever their size is a
// multiple of 16. GDAL allocates a whole tile to write one pixel, and the
// run's memory check (which weighs the real tiles against the machine) comes
// only once the input's size is known; a size that is no multiple of 16 stays
// for GDAL to refuse, which it does before allocating anything.
constexpr double kTrialBlockBytes = 16 << 20;

std::vector<std::string> trialOptions(const std::vector<std::string>& items) {
    if (geoTiffBlocks(items, 1, 1).block <= kTrialBlockBytes) return items;
    std::vector<std::string> trial;
    for (const std::string& item : items) {
        std::string name = itemName(item);
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (name == "BLOCKXSIZE" || name == "BLOCKYSIZE") {
            const long size = std::strtol(item.c_str() + name.size() + 1, nullptr, 10);
            if (size > 0 && size % 16 == 0) {
                trial.push_back(name + "=16");
                continue;
            }
        }
        trial.push_back(item);
    }
    return trial;
}

// What is wrong with a product's options, empty when nothing is (see
// checkGeoTiffOptions). GDAL warns about creation options it does not know or
// whose values it does not take, and then goes on without them; a product
// asked for with them would silently be another file, so a warning refuses
// them as a failure does. REQUIRES: loadGdal() succeeded.
std::string optionsProblem(GDALDriverH driver, const GeoTiffOptions& options) {
    for (const std::string& item : options.processingMetadata) {
        if (itemName(item).empty()) return "metadata item '" + item + "' is not KEY=VALUE";
    }
    const std::vector<std::string> items = creationOptions(options);
    // A side file would stay in the private folder of the temporary.
    const std::string sideFile = sideFileOption(items);
    if (!sideFile.empty())
        return "GDAL creation option " + sideFile +
               ": it makes GDAL write a side file beside the GeoTIFF, which this tool does not "
               "write; the georeference is inside the GeoTIFF";
    // One at a time first, so that the line names the option at fault.
    for (const std::string& item : items) {
        if (itemName(item).empty())
            return "GDAL creation option " + item + ": not of the form NAME=VALUE";
        const std::vector<std::string> one = {item};
        GdalErrorScope errors;
        const bool valid = gdal().GDALValidateCreationOptions(driver, stringList(one).data()) != 0;
        if (!valid || errors.warned() || errors.failed()) {
            return "GDAL creation option " + item + ": " +
                   (errors.failed() ? errors.reason("GDAL refused it")
                                    : errors.warning("GDAL refused it"));
        }
    }
    // Then together, on a small GeoTIFF in memory: some options only fail in
    // company (a predictor without compression), others only once a block is
    // encoded (a compression made for other pixel types).
    const std::string trial = trialName();
    const std::vector<std::string> trialItems = trialOptions(items);
    GdalErrorScope errors;
    const NoSideFiles noSideFiles;
    std::string problem;
    GDALDatasetH dataset = gdal().GDALCreate(
        driver, trial.c_str(), 1, 1, 1, gdalType(options.pixelType), stringList(trialItems).data());
    if (dataset == nullptr || errors.failed() || errors.warned()) {
        problem = errors.failed() || !errors.warned() ? errors.reason("GDAL refused them")
                                                      : errors.warning("GDAL refused them");
    }
    if (dataset != nullptr) {
        float pixel = 1.0f;
        if (problem.empty() &&
            gdal().GDALRasterIO(gdal().GDALGetRasterBand(dataset, 1), GF_Write, 0, 0, 1, 1, &pixel,
                                1, 1, GDT_Float32, 0, 0) != CE_None)
            problem = errors.reason("GDAL could not write with them");
        gdal().GDALClose(dataset);
        if (problem.empty() && errors.failed())
            problem = errors.reason("GDAL could not write with them");
    }
    gdal().VSIUnlink(trial.c_str());
    return problem.empty()
               ? problem
               : optionsReason(items, options.creationOptions, withoutPath(problem, trial));
}

// The dataset metadata of a product (see imageio/gdal_raster.h): the input's
// when it has one band, else only its AREA_OR_POINT; then the processing
// items, each replacing an input item of its key.
std::vector<std::string> productMetadata(const RasterGeoreference& geo,
                                         const GeoTiffOptions& options) {
    std::vector<std::string> items;
    for (const std::string& item : geo.metadata) {
        if (geo.bandCount == 1 || itemName(item) == "AREA_OR_POINT") items.push_back(item);
    }
    return withItemsReplaced(std::move(items), options.processingMetadata);
}

}  // namespace

std::string geoTiffItemName(const std::string& item) { return itemName(item); }

std::vector<std::string> withoutStatistics(const std::vector<std::string>& items) {
    std::vector<std::string> kept;
    for (const std::string& item : items) {
        if (item.rfind("STATISTICS_", 0) != 0) kept.push_back(item);
    }
    return kept;
}

std::vector<std::string> withItemsReplaced(std::vector<std::string> items,
                                           const std::vector<std::string>& added) {
    for (const std::string& item : added) {
        const std::string key = itemName(item);
        std::erase_if(items, [&key](const std::string& old) { return itemName(old) == key; });
        items.push_back(item);
    }
    return items;
}

std::vector<std::string> defaultProductCreationOptions() {
    return {"TILED=YES",        "BLOCKXSIZE=256", "BLOCKYSIZE=256",
            "COMPRESS=DEFLATE", "PREDICTOR=3",    "BIGTIFF=IF_SAFER"};
}

bool checkGeoTiffOptions(const std::string& finalName, const GeoTiffOptions& options,
                         std::string* error) {
    if (!options.product) return true;
    if (!loadGdal(error)) return false;
    GDALDriverH driver = nullptr;
    {
        const GdalErrorScope ignored;
        driver = gdal().GDALGetDriverByName("GTiff");
    }
    const std::string problem =
        driver == nullptr ? "GDAL has no GeoTIFF driver" : optionsProblem(driver, options);
    if (problem.empty()) return true;
    *error = "Error: " + finalName + " can not be created (" + problem + ")!";
    return false;
}

struct GeoTiffWriter::State {
    std::string finalName;
    SafeOutputFile temp;  // the file GDAL writes, under its temporary name
    GDALDatasetH dataset = nullptr;
    int cols = 0;
    int blockRows = 1;
    int bandCount = 0;
    OutputPixelType type = OutputPixelType::kFloat32;
    struct Band {
        bool hasNoData = false;
        double noDataPixel = 0.0;  // the nodata value as the type holds it
    };
    std::vector<Band> bands;
    std::vector<float> strip;  // Float32 rows
    std::vector<std::uint16_t> strip16;
    std::vector<std::uint8_t> strip8;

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

    // A file that failed (or was never created) takes no more calls: the
    // bands of a multi-band result are written by several callers, and one
    // may go on after another's failure.
    bool gone(std::string* error) {
        if (dataset != nullptr) return false;
        *error = "Error: " + finalName + " can not be written (an earlier step failed)!";
        return true;
    }
};

namespace {

// The nodata value as the file's pixels hold it. A float32 file stores the
// single-precision value, the value that the nodata pixels hold, so that it
// matches them however a reader compares. A finite value beyond the float
// range has none: NaN stands for it (an infinity would also claim the
// pixels that overflowed). An integer file holds its value exactly (checked
// by the caller).
double noDataPixelOf(double value, OutputPixelType type) {
    if (type != OutputPixelType::kFloat32) return value;
    if (std::isfinite(value) && std::fabs(value) > FLT_MAX)
        return std::numeric_limits<double>::quiet_NaN();
    return static_cast<double>(toFloat32(value));
}

// `n` pixels converted to the file's type into `out`.
// Flagged pixels become the nodata value when the band has one.
template <typename Pixel>
void fillStrip(std::vector<Pixel>& out, std::size_t n, const double* values,
               const unsigned char* noData, bool hasNoData, double noDataValue,
               OutputPixelType type) {
    out.resize(n);
    const Pixel noDataPixel = static_cast<Pixel>(noDataValue);
    for (std::size_t k = 0; k < n; ++k) {
        out[k] = noData != nullptr && noData[k] != 0 && hasNoData
                     ? noDataPixel
                     : static_cast<Pixel>(outputPixel(values[k], type));
    }
}

// Writes the georeference of `geo` into `dataset`: a GeoTIFF holds either a
// geotransform or GCPs, and the geotransform wins. False when a setter
// refused.
bool setGeoreference(GDALDatasetH dataset, const RasterGeoreference& geo) {
    bool set = true;
    const auto check = [&set](CPLErr status) { set = set && status == CE_None; };
    if (geo.geoTransform) {
        std::array<double, 6> transform = *geo.geoTransform;
        check(gdal().GDALSetGeoTransform(dataset, transform.data()));
        if (!geo.projection.empty())
            check(gdal().GDALSetProjection(dataset, geo.projection.c_str()));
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
        check(gdal().GDALSetGCPs(dataset, static_cast<int>(gcps.size()), gcps.data(),
                                 geo.gcpProjection.c_str()));
    }
    return set;
}

}  // namespace

GeoTiffWriter::GeoTiffWriter() : state_(std::make_unique<State>()) {}

GeoTiffWriter::~GeoTiffWriter() { state_->discard(); }

bool GeoTiffWriter::create(const std::string& finalName, const GeoTiffLayout& layout,
                           const GeoTiffOptions& options, std::string* error) {
    State& s = *state_;
    s.discard();
    s.finalName = finalName;
    s.cols = layout.cols;
    s.type = options.pixelType;
    s.bandCount = static_cast<int>(layout.bands.size());
    s.bands.assign(layout.bands.size(), State::Band{});
    if (!loadGdal(error)) return false;

    // A directory of the final name would only make the rename fail after
    // the whole file has been written (and after the BMP beside it).
    struct stat existing {};
    if (stat(finalName.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
        return s.failCreate(std::strerror(EISDIR), error);
    }
    // Options that GDAL would refuse or ignore fail before any file exists.
    if (options.product && !checkGeoTiffOptions(finalName, options, error)) return false;
    // So does a nodata value that the pixel type can not hold.
    for (const GeoTiffBandLayout& band : layout.bands) {
        const std::string problem = outputTypeNoDataProblem(options.pixelType, band.noData);
        if (!problem.empty()) return s.failCreate(problem, error);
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
    std::vector<std::string> items = creationOptions(options);
    for (const std::string& extra : layout.extraDefaults) {
        const std::string name = geoTiffItemName(extra);
        if (std::none_of(items.begin(), items.end(), [&](const std::string& item) {
                return sameName(geoTiffItemName(item), name);
            }))
            items.push_back(extra);
    }
    const std::string& path = s.temp.temporaryName();
    s.dataset = gdal().GDALCreate(driver, path.c_str(), layout.cols, layout.rows, s.bandCount,
                                  gdalType(options.pixelType), stringList(items).data());
    if (s.dataset == nullptr || (options.product && (errors.failed() || errors.warned()))) {
        const std::string message = errors.failed() || !errors.warned()
                                        ? errors.reason("GDAL refused it")
                                        : errors.warning("GDAL refused it");
        return s.failCreate(options.product ? optionsReason(items, options.creationOptions,
                                                            withoutPath(message, path))
                                            : withoutPath(message, path),
                            error);
    }
    // Each setter's status is checked as well as the failures GDAL reports.
    bool set = true;
    const auto check = [&set](CPLErr status) { set = set && status == CE_None; };
    GDALRasterBandH first = gdal().GDALGetRasterBand(s.dataset, 1);
    int blockCols = 0;
    gdal().GDALGetBlockSize(first, &blockCols, &s.blockRows);
    s.blockRows = std::max(1, s.blockRows);

    check(setGeoreference(s.dataset, *layout.georeference) ? CE_None : CE_Failure);
    if (!layout.metadata.empty())
        check(gdal().GDALSetMetadata(s.dataset, stringList(layout.metadata).data(), nullptr));
    for (int b = 0; b < s.bandCount; ++b) {
        const GeoTiffBandLayout& described = layout.bands[static_cast<std::size_t>(b)];
        GDALRasterBandH band = gdal().GDALGetRasterBand(s.dataset, b + 1);
        if (band == nullptr) return s.failCreate("GDAL made fewer bands than asked", error);
        if (described.described) {
            if (!described.description.empty())
                gdal().GDALSetDescription(band, described.description.c_str());
            if (!described.metadata.empty())
                check(gdal().GDALSetMetadata(band, stringList(described.metadata).data(), nullptr));
        }
        State::Band& out = s.bands[static_cast<std::size_t>(b)];
        out.hasNoData = described.noData.has_value();
        if (out.hasNoData) {
            out.noDataPixel = noDataPixelOf(*described.noData, options.pixelType);
            check(gdal().GDALSetRasterNoDataValue(band, out.noDataPixel));
        }
    }
    if (errors.failed() || !set)
        return s.failCreate(withoutPath(errors.reason("GDAL refused it"), path), error);
    return true;
}

int GeoTiffWriter::blockRows() const { return state_->blockRows; }

int GeoTiffWriter::bandCount() const { return state_->bandCount; }

bool GeoTiffWriter::writeRows(int band, int firstRow, int count, const double* values,
                              const unsigned char* noData, std::string* error) {
    State& s = *state_;
    if (s.gone(error)) return false;
    const std::size_t n = static_cast<std::size_t>(count) * s.cols;
    const State::Band& described = s.bands[static_cast<std::size_t>(band)];
    void* pixels = nullptr;
    switch (s.type) {
        case OutputPixelType::kFloat32:
            fillStrip(s.strip, n, values, noData, described.hasNoData, described.noDataPixel,
                      s.type);
            pixels = s.strip.data();
            break;
        case OutputPixelType::kUInt16:
            fillStrip(s.strip16, n, values, noData, described.hasNoData, described.noDataPixel,
                      s.type);
            pixels = s.strip16.data();
            break;
        case OutputPixelType::kByte:
            fillStrip(s.strip8, n, values, noData, described.hasNoData, described.noDataPixel,
                      s.type);
            pixels = s.strip8.data();
            break;
    }
    GdalErrorScope errors;
    const CPLErr status =
        gdal().GDALRasterIO(gdal().GDALGetRasterBand(s.dataset, band + 1), GF_Write, 0, firstRow,
                            s.cols, count, pixels, s.cols, count, gdalType(s.type), 0, 0);
    if (status != CE_None || errors.failed()) {
        return s.failWrite(errors.reason("GDAL could not write its rows"), error);
    }
    return true;
}

bool GeoTiffWriter::useNaNNoData(std::string* error) {
    State& s = *state_;
    if (s.gone(error)) return false;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const bool lacking = std::any_of(s.bands.begin(), s.bands.end(),
                                     [](const State::Band& band) { return !band.hasNoData; });
    if (!lacking) return true;
    const std::string problem = outputTypeNoDataProblem(s.type, nan);
    if (!problem.empty()) return s.failWrite(problem, error);
    GdalErrorScope errors;
    bool set = true;
    for (int b = 0; b < s.bandCount; ++b) {
        State::Band& band = s.bands[static_cast<std::size_t>(b)];
        if (band.hasNoData) continue;
        set = set && gdal().GDALSetRasterNoDataValue(gdal().GDALGetRasterBand(s.dataset, b + 1),
                                                     nan) == CE_None;
        band.hasNoData = true;
        band.noDataPixel = nan;
    }
    if (!set || errors.failed())
        return s.failWrite(errors.reason("GDAL could not set its nodata value"), error);
    return true;
}

bool GeoTiffWriter::close(std::string* error) {
    State& s = *state_;
    if (s.gone(error)) return false;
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
    std::vector<std::uint16_t>().swap(s.strip16);
    std::vector<std::uint8_t>().swap(s.strip8);
    return true;
}

bool GeoTiffWriter::commit(std::string* error) {
    State& s = *state_;
    if (!s.temp.commit()) return s.failWrite(s.temp.commitFailure(), error);
    return true;
}

bool GeoTiffWriter::failWrite(const std::string& reason, std::string* error) {
    return state_->failWrite(reason, error);
}

struct FloatGeoTiffFile::State {
    GeoTiffWriter writer;
};

FloatGeoTiffFile::FloatGeoTiffFile() : state_(std::make_unique<State>()) {}

FloatGeoTiffFile::~FloatGeoTiffFile() = default;

bool FloatGeoTiffFile::create(const std::string& finalName, int rows, int cols,
                              const RasterGeoreference& geo, std::string* error,
                              const GeoTiffOptions& options) {
    GeoTiffLayout layout;
    layout.rows = rows;
    layout.cols = cols;
    layout.georeference = &geo;
    layout.metadata = options.product ? productMetadata(geo, options) : geo.metadata;
    GeoTiffBandLayout band;
    band.described = options.product;
    if (options.product) {
        band.description = geo.bandDescription;
        band.metadata = withoutStatistics(geo.bandMetadata);
    }
    band.noData = geo.noData;
    layout.bands.push_back(std::move(band));
    return state_->writer.create(finalName, layout, options, error);
}

int FloatGeoTiffFile::blockRows() const { return state_->writer.blockRows(); }

bool FloatGeoTiffFile::writeRows(int firstRow, int count, const double* values,
                                 const unsigned char* noData, std::string* error) {
    return state_->writer.writeRows(0, firstRow, count, values, noData, error);
}

bool FloatGeoTiffFile::close(std::string* error) { return state_->writer.close(error); }

bool FloatGeoTiffFile::commit(std::string* error) { return state_->writer.commit(error); }

bool writeFloatResult(FloatGeoTiffFile& file, const std::string& finalName,
                      const Matrix<double>& result, const std::vector<unsigned char>& noData,
                      const RasterGeoreference& geo, Progress* progress, std::string* error,
                      const GeoTiffOptions& options) {
    if (!file.create(finalName, result.rows, result.cols, geo, error, options)) return false;
    int stripRows = static_cast<int>(std::clamp<std::int64_t>(
        kStripBytes / (static_cast<std::int64_t>(sizeof(float)) * result.cols), 1, result.rows));
    // A product's tiles are compressed: each row of tiles is written whole.
    // (The classic strips are left to the writes they have always had.)
    if (options.product) {
        const int block = file.blockRows();
        stripRows = std::min(result.rows, std::max(1, stripRows / block) * block);
    }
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
