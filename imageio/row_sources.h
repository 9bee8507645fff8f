// The row sources and the row sink of a streamed run, beside the readers and
// writers they wrap.
//
// GdalRows and BmpRows hand out rows of an input that is never held whole,
// with the checks the whole-image run makes on the loaded image: a GDAL
// raster's values and flags, with the named form's refusal of negative
// amplitudes (data in dB); a BMP's channel 0, with --nodata's pixels flagged.
// openImageRows opens either for a request, as readImage reads one whole.
// ResultRows writes the result as its rows come (the float GeoTIFF, the grey
// BMP, or both) and gathers its range. StreamProgress orders a streamed run's
// progress stages and run lines as the in-memory run has them.
//
// Each failure is one line in `*error` that names the file and what is wrong.
// The library's RowSource and RowSink (include/despeckle/despeckle.h) are
// not seen here: the driver wraps these in them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/progress.h"
#include "imageio/bmp_rows.h"
#include "imageio/gdal_raster.h"
#include "imageio/input_file.h"
#include "imageio/read_image.h"

// --nodata V as a BMP's grey levels or a text matrix's values meet it: both
// readers hold single-precision numbers, so V is compared as a float32
// band's nodata value is, in single precision.
double givenNoDataPixel(double noData);

// Flags the `count` values equal to --nodata `noData` (NaN: the NaN values)
// in `flags` (1: no data, 0: data) and sets those values to 0, as a GDAL
// band's nodata pixels arrive.
void flagGivenNoData(double noData, double* values, unsigned char* flags, std::size_t count);

// The line for a negative value of a named-form amplitude input: data in dB
// (or some other transform) that filtered as it is would be nonsense.
std::string negativeAmplitudeLine(const std::string& shownName, double value, std::int64_t row,
                                  std::int64_t col);

// The progress and the run lines of a streamed run, in the order of the
// in-memory run: "Reading" over the first pass (the rows the source hands
// out before the filtering begins), then the run lines and "Filtering" (the
// library's stage), then "Writing" over the files' closing. The run lines
// wait for the first pass, so that an input that cannot be read fails with
// its one line alone, as it does in memory.
class StreamProgress final : public ProgressSink {
  public:
    StreamProgress(ProgressSink& bar, std::function<void()> runLines)
        : bar_(bar), runLines_(std::move(runLines)) {}
    void beginReading(std::int64_t rows);
    // Rows the source read; counted in the first pass only.
    void rowsRead(std::int64_t n) {
        if (reading_) bar_.advance(n);
    }
    void beginStage(std::string_view name, std::int64_t total) override;
    void advance(std::int64_t n) override { bar_.advance(n); }
    void finish() override;
    void interrupt() override;

  private:
    ProgressSink& bar_;
    std::function<void()> runLines_;
    bool open_ = false;
    bool reading_ = false;
};

// Rows of an input, a strip at a time, in the filter's values.
class ImageRowSource {
  public:
    virtual ~ImageRowSource() = default;
    virtual int rows() const = 0;
    virtual int cols() const = 0;
    // Whether read() fills nodata flags; `noData` is null otherwise.
    virtual bool hasNoData() const = 0;
    // Rows [r0, r1) into `values`, row after row, and with hasNoData() one
    // flag per value into `noData`. False with one line in `*error`.
    virtual bool read(int r0, int r1, double* values, unsigned char* noData,
                      std::string* error) = 0;

    // Told of every read (may be null).
    StreamProgress* progress = nullptr;
};

// A GDAL raster: the reader's values and flags, and with `refuseNegative`
// an error for the first negative value that holds data.
class GdalRows final : public ImageRowSource {
  public:
    GdalRows(GdalRowReader& reader, std::string shownName, bool refuseNegative)
        : reader_(reader), shownName_(std::move(shownName)), refuseNegative_(refuseNegative) {}
    int rows() const override { return reader_.rows(); }
    int cols() const override { return reader_.cols(); }
    bool hasNoData() const override { return true; }
    bool read(int r0, int r1, double* values, unsigned char* noData, std::string* error) override;

  private:
    GdalRowReader& reader_;
    std::string shownName_;
    bool refuseNegative_;
};

// An 8- or 24-bit BMP: channel 0, as the whole-image reader gives it; with
// --nodata its pixels of that grey level flagged, as the whole-image run
// flags them.
class BmpRows final : public ImageRowSource {
  public:
    BmpRows(BmpRowReader& reader, std::optional<double> noData)
        : reader_(reader), noData_(noData) {}
    int rows() const override { return reader_.rows(); }
    int cols() const override { return reader_.cols(); }
    bool hasNoData() const override { return noData_.has_value(); }
    bool read(int r0, int r1, double* values, unsigned char* noData, std::string* error) override;

  private:
    BmpRowReader& reader_;
    std::optional<double> noData_;
};

// The files of a streamed run, written as the rows come: the float GeoTIFF,
// the grey BMP, or both, each through a temporary of its own; and the range
// of the result, gathered row by row as valueRangeOn finds it over the
// whole result (the first value, then every smaller or larger one: a NaN
// first value stays, later NaNs are passed over). The files are created
// with the first rows, once the first pass has read the whole raster, so
// that a band without a nodata value whose pixels were not all numbers gets
// NaN as its nodata value, as the in-memory run gives it. Destroyed before
// finish() succeeded, it leaves no file behind.
class ResultRows {
  public:
    struct Targets {
        std::string geoTiff;  // "": none
        std::string bmp;      // "": none
    };
    // `reader` (may be null) is the GDAL input, asked whether it saw values
    // that are not numbers. `options` must outlive the object.
    ResultRows(Targets targets, int rows, int cols, RasterGeoreference geo,
               const GeoTiffOptions& options, const GdalRowReader* reader)
        : targets_(std::move(targets)),
          rows_(rows),
          cols_(cols),
          geo_(std::move(geo)),
          options_(options),
          reader_(reader) {}
    // Result rows [r0, r1), in order from row 0; `noData` may be null.
    bool write(int r0, int r1, const double* values, const unsigned char* noData,
               std::string* error);
    // After the last row, in the order of the in-memory export: the GeoTIFF
    // closed, the range line (with `rangeLine`) and the BMP writer's lines
    // (both only when `lines` is set: they are the run lines), the BMP
    // renamed into place, then the GeoTIFF.
    bool finish(const ReaderLineSink& lines, bool rangeLine, std::string* error);
    // finish() of a GeoTIFF result alone in two steps, so that several
    // results can all be closed before any is renamed into place.
    // REQUIRES: no BMP target.
    bool closeGeoTiff(std::string* error) { return geoTiff_.close(error); }
    bool commitGeoTiff(std::string* error) { return geoTiff_.commit(error); }

  private:
    bool create(std::string* error);
    void gatherRange(int r0, int r1, const double* values);

    Targets targets_;
    int rows_;
    int cols_;
    RasterGeoreference geo_;
    const GeoTiffOptions& options_;
    const GdalRowReader* reader_;
    FloatGeoTiffFile geoTiff_;
    BmpRowWriter bmp_;
    bool created_ = false;
    double min_ = 0.0;
    double max_ = 0.0;
};

// An input opened for reading in strips: its reader, its rows and what it
// brings besides them.
struct StreamInput {
    GdalRowReader gdal;
    BmpRowReader bmp;
    std::unique_ptr<ImageRowSource> rows;  // over `gdal` or `bmp`
    RasterGeoreference geo;
    bool isGdal = false;
};

// Opens the input of `request` for reading in strips: the entry point of a
// streamed read, as readImage is of a whole one, and like it switched on
// the request's kind. `sizeCheck` is asked before any row is read (a
// raster's block after it, by request.blockCheck); a BMP's position lines go
// to `lines` once its headers pass. With `refuseNegative` a raster's negative
// amplitudes are refused, in a line that names the input `shownName`. A text
// matrix cannot be read in strips. False with the one error line in `*error`.
bool openImageRows(const ImageRequest& request, const ImageSizeCheck& sizeCheck,
                   const ReaderLineSink& lines, const std::string& shownName, bool refuseNegative,
                   StreamInput* input, std::string* error);
