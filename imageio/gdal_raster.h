// Geospatial rasters through GDAL: reading one band of any raster GDAL opens,
// and writing the unquantised result as a single-band float32 GeoTIFF.
//
// This interface is compiled in every build; its definitions come from
// imageio/gdal/ when the build has GDAL and from imageio/without_gdal/ when
// it has not (then gdalSupported() is false and every operation fails with
// kNoGdalSupport). A build with GDAL loads the library at run time, when it
// is first needed (imageio/gdal/gdal_library.h). No GDAL type appears here, so the driver and the
// tools compile without GDAL's headers.
//
// Reading (readGdalRaster), for band b (1-based) of a W x H raster:
//   real bands (integer or float):  channel(i, j) = value, converted to double
//   complex bands:                  channel(i, j) = sqrt(re*re + im*im), in double
//   nodata, when the band has a nodata value v (or the access gives one,
//     GdalReadAccess::noData, which replaces it):  a pixel is nodata when it
//     equals v compared in the band's type (v narrowed to single precision for
//     32-bit float bands; for complex bands the pixel must equal v + 0i; a NaN
//     v matches NaN pixels, complex pixels with a NaN part). Such pixels read
//     as 0 and noData[i*W + j] = 1; all others have noData = 0.
//   NaN and infinite pixels (for complex bands: a NaN or infinite part) are
//     nodata too, whatever the band's nodata value: the filter's sums would
//     turn every pixel they touch into NaN, so they read as 0 and are flagged
//     like the band's nodata pixels. A band without a nodata value that holds
//     any gets a mask all the same, and its georeference the nodata value NaN,
//     so that the float result shows those pixels as NaN and says so.
//   Without a nodata value and without such pixels the mask is empty.
//   A value whose square overflows a double (|v| above about 1.34e154; for
//     complex bands the amplitude) refuses the raster: the filter squares
//     intensities, and the result would be infinite everywhere.
// The raster is read in strips of whole rows straight into the channel (a
// complex band through a strip buffer), so no full-size copy is made.
//
// Writing (FloatGeoTiffFile): values narrowed to float32 (beyond the float
// range they become infinities), nodata pixels written as the nodata value;
// GeoTiffOptions::pixelType makes UInt16 or Byte pixels instead
// (imageio/output_type.h). Several bands in one file: imageio/multiband_geotiff.h.
// A finite nodata value beyond the float range (a float64 band's 1e300) has
// no float32 of its own, and as an infinity it would claim the pixels that
// overflowed; so the result's nodata value, and its nodata pixels, are NaN.
// The file is written under a temporary name beside the final one and takes
// the final name only on commit(); until then, and on every failure, an
// earlier file of that name is untouched and the temporary is removed.
// Two layouts (GeoTiffOptions::product):
//   classic (the <base>_T1.tif of --float), as it has always been written:
//     uncompressed strips of GDAL's default height (one row from 2048 columns
//     on), BIGTIFF=IF_SAFER, the georeference, all the dataset's metadata and
//     the nodata value; nothing of the band's description or metadata.
//   product (the result of the named form): tiled and compressed by default
//     (defaultProductCreationOptions()), and described as a product:
//     - the georeference and the nodata value, as in the classic layout;
//     - the input band's description and metadata, on the result's band,
//       except the STATISTICS_* items: they describe the input's values, and
//       a viewer would stretch the result by them;
//     - the input's dataset metadata only when the input has exactly one
//       band: with several bands a dataset-level item may describe any of
//       them, and the result is one band, so none is copied. AREA_OR_POINT
//       is kept in every case: it says whether the geotransform refers to
//       pixel corners or centres, so it belongs to the georeference;
//     - then the processing metadata items, which replace input items of the
//       same key.
//
// What GDAL may open (GdalReadAccess; imageio/gdal/raster_access.h).
// GDAL opens much more than files, and the name of the input is the user's:
//   drivers: rasters are opened with these drivers only (GDALOpenEx with the
//     list, read-only): GTiff (also COGs), VRT, ENVI, EHdr, HFA (ERDAS
//     Imagine), NITF, the JPEG 2000 ones (JP2OpenJPEG, JP2KAK, JP2ECW,
//     JP2MrSID), netCDF, HDF5 and HDF5Image, the SAR products' (SAFE for
//     Sentinel-1, RS2, SAR_CEOS and CEOS, TSX, COSAR, ISCE, ROI_PAC,
//     JAXAPALSAR, AirSAR, COASP, GFF) and BMP, the tool's own input format.
//     They read files; the others read memory (MEM), databases, web services
//     or formats SAR data never comes in, each more code that a crafted file
//     could reach. A "DRIVER:" name (a subdataset, "NETCDF:scene.nc:VV",
//     "GTIFF_DIR:2:scene.tif") is accepted only for a driver on the list.
//   network: a URL or a name on one of GDAL's network file systems
//     (/vsicurl/, /vsis3/, /vsigs/, /vsiaz/, /vsiadls/, /vsioss/, /vsiswift/,
//     /vsiwebhdfs/, /vsihdfs/, each also _streaming), anywhere in the name,
//     needs allowNetwork: a local file must not make the tool contact a
//     server. Without it GDAL's HTTP file systems are also switched off while
//     the raster is opened and read.
//   special files: the file, the local file under a /vsi... name, the
//     files GDAL looks for beside it (<name>.aux.xml, <stem>.hdr, ...), and
//     every file a VRT names (its sources, VRTs within it followed) must not
//     be a FIFO, socket or device; they are checked with stat before GDAL
//     opens anything, as a FIFO would block the open itself.
//   VRT sources: opened by the VRT driver with any driver, so the driver
//     that claims one must be on the list; a raw band's source (read as
//     bytes, whatever it holds) must lie in the VRT's directory or below it,
//     so that a VRT can not show the bytes of any file the user may read.
//     Relative names are resolved as GDAL resolves them (GDAL's reading of
//     relativeToVRT: a raw band's source is relative unless it says NO,
//     FALSE, OFF or 0, missing included; any other when atoi of it is not
//     0). Each file is checked once, however often VRTs name it; more than
//     8 levels of VRTs, more than 10000 files, or more than 100000 reads of
//     sources through VRTs that name VRTs are refused.
//   Refused wherever they are named: /vsisparse/ (regions of any files),
//     /vsistdin/; HDF5 files (netCDF-4 too) whose datasets keep data in
//     other files (external storage, virtual datasets, external links).
//   The input is opened by its absolute name (the run directory does not
//     change what is read); GdalRowReader, whose rows are read after a
//     caller with runDirectoryBeside has entered its run directory, refuses
//     a VRT source named relative to the working directory.
//   The network guard is in force from the first look at the input on.
//   After the open, every file GDAL lists for the dataset is checked again.
// Scaled bands (a GDAL scale other than 1 or an offset other than 0) are
// refused: their stored numbers are not the values. A GDAL 3.6 signed-byte
// band (Byte with PIXELTYPE=SIGNEDBYTE) reads as -128..127.
//   runDirectoryBeside: the caller makes its run directory beside the input;
//     then a name inside an archive or virtual file system, a URL, a
//     subdataset or VRT syntax is refused before anything is read.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "imageio/input_file.h"
#include "imageio/output_type.h"
#include "matrix/matrix.h"

class Progress;

// Asked about a band of rows x cols pixels whose one block takes
// `blockBytes` to decode (see GdalReadAccess::blockCheck); false refuses it,
// with the one error line in `*error`.
using RasterBlockCheck =
    std::function<bool(int rows, int cols, double blockBytes, std::string* error)>;

// What a read may reach beyond the named local file (see above).
struct GdalReadAccess {
    // URLs and GDAL's network file systems are read only when this is set.
    bool allowNetwork = false;
    // The caller writes a run directory beside the input: names that are no
    // file in a directory are refused, with a line that asks for -o.
    bool runDirectoryBeside = false;
    // Asked, once the band's shape has passed the size checks and before
    // anything is read, about the bytes GDAL holds to decode one block of
    // the band (GdalRowReader::blockBytes). The file's layout alone sets
    // them, and a header of a few bytes can declare blocks of gigabytes,
    // so the caller weighs them against its memory; refusing, it writes the
    // one error line, which becomes the reader's. Unset: not asked.
    RasterBlockCheck blockCheck = {};
    // A nodata value that replaces the band's own (the command line's
    // --nodata): pixels equal to it, compared as the band's own value would
    // be, are the nodata pixels, and the georeference carries it. A raster
    // without a nodata tag (Sentinel-1's measurement TIFFs) can so still mark
    // its border. Unset: the band's own value, if any.
    std::optional<double> noData = {};
};

inline constexpr const char* kNoGdalSupport = "Error: this build has no GDAL support!";

// Whether this build reads and writes through GDAL.
bool gdalSupported();

// Loads GDAL, which the build uses but does not link: readGdalRaster and
// FloatGeoTiffFile load it themselves when first used, so calling this first
// only moves the failure to the start of a run. False with one line in
// `*error`: "Error: GDAL can not be loaded (<reason>)!", or kNoGdalSupport
// in a build without GDAL.
bool loadGdalSupport(std::string* error);

struct GroundControlPoint {
    std::string id;
    std::string info;
    double pixel = 0.0;  // column, from the raster's left edge
    double line = 0.0;   // row, from the raster's top edge
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

// What places a raster on the ground, and the descriptive data that travels
// with it from the input to the float output.
struct RasterGeoreference {
    // Pixel (col, row) -> (t[0] + col*t[1] + row*t[2], t[3] + col*t[4] + row*t[5]).
    std::optional<std::array<double, 6>> geoTransform;
    std::string projection;  // WKT of the geotransform's system; empty when none
    std::vector<GroundControlPoint> gcps;
    std::string gcpProjection;              // WKT of the GCPs' system
    std::vector<std::string> metadata;      // the dataset's "KEY=VALUE" items (default domain)
    std::optional<double> noData;           // the band's nodata value
    std::string bandDescription;            // the band's description; empty when none
    std::vector<std::string> bandMetadata;  // the band's "KEY=VALUE" items (default domain)
    int bandCount = 1;                      // the bands of the raster the band comes from
};

// How FloatGeoTiffFile lays out and describes its GeoTIFF. The default is the
// classic layout, byte for byte as --float has always written it.
struct GeoTiffOptions {
    // false: the classic layout and metadata; true: a product (see above).
    bool product = false;
    // Product only: GDAL GeoTIFF creation options, "NAME=VALUE". Empty: the
    // defaults of defaultProductCreationOptions(). Given items replace those
    // defaults entirely (TILED=NO alone writes uncompressed strips); without
    // a BIGTIFF item GDAL's own rule applies, which never makes a compressed
    // file a BigTIFF.
    std::vector<std::string> creationOptions;
    // Product only: "KEY=VALUE" items added to the dataset's default-domain
    // metadata, e.g. the filter's parameters.
    std::vector<std::string> processingMetadata;
    // The pixels' type (imageio/output_type.h: rounding, clamping, which
    // nodata values fit). Float32 writes the file as it has always been; with
    // an integer type a product's default predictor is the integer one
    // (PREDICTOR=2), as the floating-point one takes float pixels only.
    OutputPixelType pixelType = OutputPixelType::kFloat32;
};

// A product's creation options when none are given: 256 x 256 tiles, DEFLATE
// with the floating-point predictor, and BIGTIFF=IF_SAFER, with which GDAL
// makes a BigTIFF exactly when the image may not fit in 4 GiB.
std::vector<std::string> defaultProductCreationOptions();

// Checks `options` for the GeoTIFF `finalName`, without writing anything
// there: every creation option must be NAME=VALUE, known to GDAL's GeoTIFF
// driver with a value it accepts, and a small GeoTIFF made with all of them
// in memory must be created and written without any failure or warning; every
// processing item must be KEY=VALUE. FloatGeoTiffFile::create makes the same
// checks; a driver calls this before a long run, so that a mistyped option
// fails at once. Classic options are always valid. False with one line:
//   "Error: <name> can not be created (GDAL creation option <item>: <reason>)!"
//   "Error: <name> can not be created (GDAL creation options <items>: <reason>)!"
//        (the options together, when GDAL's reason names none of them)
//   "Error: <name> can not be created (metadata item '<item>' is not KEY=VALUE)!"
//   "Error: GDAL can not be loaded (<reason>)!" / kNoGdalSupport
bool checkGeoTiffOptions(const std::string& finalName, const GeoTiffOptions& options,
                         std::string* error);

// Reads band `band` (>= 1) of the raster `path` into `channel` (resized to
// H x W), fills `*noData` with the nodata mask (see above) and `*geo` with the
// raster's georeference. `progress` (may be null) is advanced by rows read.
// Returns false with `channel` empty and one line in `*error`:
//   "Error: <path> can not be opened as a raster (<reason>)!"
//   "Error: <path> is not a regular file!"            (a FIFO, socket or device)
//   "Error: <path> refers to <file>, which is not a regular file!"
//                                      (a VRT's source, a side file, an archive)
//   "Error: <path> is a network address; give --allow-network to read it!"
//   "Error: <path> refers to <file>, which is a network address; ..."
//   "Error: <path> names the GDAL driver <D>, which this tool does not read with!"
//   "Error: <path> refers to <file>, which is read by the GDAL driver <D>, ..."
//   "Error: <path> refers to <file>, which is not a raster that this tool reads!"
//   "Error: <path> refers to <file>, which is a raw source outside the VRT's directory!"
//   "Error: <path> nests VRT files too deeply!"
//   "Error: <path> names more than 10000 files (its VRT sources together), more than
//    this tool checks!"
//   "Error: <path> reads its sources more than 100000 times through VRTs that name
//    VRTs, more than this tool reads!"
//   "Error: <path> [refers to <file>, which ]is a /vsisparse/ file, pieced together
//    from other files that this tool does not check!"
//   "Error: <path> [refers to <file>, which ]is the standard input (/vsistdin/), which
//    this tool does not read rasters from!"
//   "Error: <path> [refers to <file>, which ]is an HDF5 file whose dataset <d> keeps
//    its data in other files (external storage)!"  (and the other lines of
//    imageio/gdal/hdf5_storage.h)
//   "Error: <path> refers to <file>, which is named relative to the working directory,
//    which the run directory would change; ..."  (GdalRowReader, runDirectoryBeside)
//   "Error: <path> band <b> stores its values scaled (scale <s>, offset <o>); unscale
//    it first (gdal_translate -unscale -ot Float32)!"
//   "Error: <path> is inside an archive, where no run directory can be made; give an
//    output file with -o PATH!"                       (runDirectoryBeside only)
//   "Error: <path> is not a file in a directory, where a run directory could be made;
//    give an output file with -o PATH!"               (runDirectoryBeside only)
//   "Error: <path> holds a value (<v>) too large to filter: its square overflows!"
//   "Error: <path> has no band <b>: it has <n> band(s)!"
//   "Error: <path> has too many pixels (<W> x <H>)!"    (W * H >= 2^31)
//   "Error: <path> can not be read (<reason>)!"         (a failed strip read)
// A `sizeCheck`, when given, is asked about the band's shape (1 channel) once
// it has passed the pixel count check and before the channel is sized; when it
// refuses, its line is the error and nothing is read. The access's blockCheck
// is asked next, the same way.
bool readGdalRaster(const std::string& path, int band, Matrix<double>& channel,
                    std::vector<unsigned char>* noData, RasterGeoreference* geo, Progress* progress,
                    std::string* error, const ImageSizeCheck& sizeCheck = {},
                    const GdalReadAccess& access = {});

// Band `band` of a raster read strip by strip as a streamed run asks for
// rows: the same values, nodata flags and checks as readGdalRaster (the
// access rules, the band's nodata value, NaN and infinite pixels as nodata,
// squares that overflow refused), through RasterIO windows. boundCache()
// sets GDAL's block cache to kStreamGdalCache, so that a streamed run's
// GDAL caching stays inside its bound.
inline constexpr std::int64_t kStreamGdalCache = std::int64_t{64} << 20;

class GdalRowReader {
  public:
    GdalRowReader();
    ~GdalRowReader();
    GdalRowReader(const GdalRowReader&) = delete;
    GdalRowReader& operator=(const GdalRowReader&) = delete;

    // Opens the raster and fills `*geo` as readGdalRaster does (its nodata
    // value the band's; see sawNonFinite). False with one line in `*error`,
    // the lines of readGdalRaster. `sizeCheck` as there.
    bool open(const std::string& path, int band, RasterGeoreference* geo, std::string* error,
              const ImageSizeCheck& sizeCheck = {}, const GdalReadAccess& access = {});
    int rows() const;
    int cols() const;
    // GDAL's block cache (of the whole process) to kStreamGdalCache.
    // REQUIRES: open() succeeded.
    void boundCache();
    // The band's block height (0 when unknown), so that whole blocks are read.
    int blockRows() const;
    // Bytes GDAL holds to decode one block of the band: the block in the
    // band's own data type, and for a raster interleaved pixel by pixel the
    // same for each of its bands, which GDAL decodes together. A block wider
    // or taller than the raster counts whole (GDAL allocates it whole). For
    // a VRT band, the largest of its own block and its sources' (nested VRTs
    // included), which are opened once to see their layouts. 0 before a
    // successful open.
    double blockBytes() const;
    // Rows [r0, r1) into `values` (row-major) and one flag per value into
    // `noData` (1: no data; such values are 0). False with one line in
    // `*error`. REQUIRES: open() succeeded, 0 <= r0 < r1 <= rows().
    bool readRows(int r0, int r1, double* values, unsigned char* noData, std::string* error);
    // Whether a pixel read so far was flagged for not being a number in a
    // band without a nodata value: its float result then marks no data with
    // NaN, as readGdalRaster's georeference says.
    bool sawNonFinite() const;

  private:
    friend bool readGdalRaster(const std::string&, int, Matrix<double>&,
                               std::vector<unsigned char>*, RasterGeoreference*, Progress*,
                               std::string*, const ImageSizeCheck&, const GdalReadAccess&);
    // `readsLater`: rows are read after open() returns, when the caller may
    // have entered its run directory.
    bool openChecked(const std::string& path, int band, RasterGeoreference* geo, std::string* error,
                     const ImageSizeCheck& sizeCheck, const GdalReadAccess& access,
                     bool readsLater);
    struct State;
    std::unique_ptr<State> state_;
};

// A single-band float32 GeoTIFF written row strip by row strip.
//
//   FloatGeoTiffFile file;
//   file.create("scene_T1.tif", rows, cols, geo, &error);
//   file.writeRows(0, rows, values, mask, &error);   // any number of strips, in order
//   file.close(&error);                              // complete and closed
//   file.commit(&error);                             // now "scene_T1.tif"
//
// Failures, each one line in `*error` naming the final file:
//   "Error: <name> can not be created (<reason>)!"   the temporary, or the GeoTIFF in it
//   "Error: <name> can not be written (<reason>)!"   a write, the close or the rename
// After a failure the object only removes its temporary; an earlier <name> is untouched.
class FloatGeoTiffFile {
  public:
    FloatGeoTiffFile();
    ~FloatGeoTiffFile();  // removes the temporary unless committed
    FloatGeoTiffFile(const FloatGeoTiffFile&) = delete;
    FloatGeoTiffFile& operator=(const FloatGeoTiffFile&) = delete;

    // Creates the temporary "despeckle-<pid>-<k>.tif.tmp" beside `finalName`
    // (base/safe_output_file.h) and a rows x cols GeoTIFF in it carrying
    // `geo`: the geotransform and projection, or, without a geotransform, the
    // GCPs and their projection; the metadata; the nodata value; laid out and
    // described as `options` say (see above and checkGeoTiffOptions).
    // REQUIRES: rows > 0, cols > 0.
    bool create(const std::string& finalName, int rows, int cols, const RasterGeoreference& geo,
                std::string* error, const GeoTiffOptions& options = {});
    // The height of the file's blocks (tiles, or strips in the classic
    // layout). writeRows takes strips of any height; strips of a multiple of
    // it (the last one aside) write every block once, while a compressed
    // block that is flushed half written is written again later and its
    // first copy stays in the file as dead space. REQUIRES: create() succeeded.
    int blockRows() const;
    // Writes rows [firstRow, firstRow + count) from `values` (count x cols,
    // row-major). `noData` is null or holds one flag per value; flagged pixels
    // are written as the nodata value. REQUIRES: create() succeeded.
    bool writeRows(int firstRow, int count, const double* values, const unsigned char* noData,
                   std::string* error);
    // Closes the GeoTIFF; false when GDAL reported any failure while writing
    // it out.
    bool close(std::string* error);
    // Renames the closed temporary to the final name.
    bool commit(std::string* error);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// create + writeRows over all of `result` + close: the float output of a run.
// `noData` is empty or holds one flag per pixel of `result`. `progress` (may
// be null) is advanced by rows written. A product is written in strips of
// whole rows of tiles. The caller commits.
bool writeFloatResult(FloatGeoTiffFile& file, const std::string& finalName,
                      const Matrix<double>& result, const std::vector<unsigned char>& noData,
                      const RasterGeoreference& geo, Progress* progress, std::string* error,
                      const GeoTiffOptions& options = {});
