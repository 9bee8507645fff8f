// despeckle: the run driver.
//
// One invocation filters one image, in a fixed order: check the command line,
// load channel 0 (its size is checked against the padding and the machine's
// memory before the reader allocates for it), create and enter the run
// directory, set up the engine, run the three stages, export the result,
// go back to the starting directory. Every failure prints one line and ends
// the run with status 1; all but a failing export stop before anything is
// written. An allocation failure prints "\n Memory allocation Error ! " on
// standard error and ends with -1. Channel 0 comes from a BMP, a text matrix
// or, with --gdal, any raster GDAL reads; --float adds a float GeoTIFF to the
// BMP. The progress bar goes to standard error only; standard output carries
// exactly the run's lines, with or without it. The stages run on the parallel
// engine unless --reference asks for the straightforward ones.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/command_line.h"
#include "app/memory_budget.h"
#include "app/run_paths.h"
#include "base/console_line.h"
#include "base/progress.h"
#include "base/safe_output_file.h"
#include "base/signal_cleanup.h"
#include "despeckle/despeckle.h"
#include "engine/parallel_engine.h"
#include "engine/thread_team.h"
#include "filter/structure_estimation.h"
#include "imageio/bmp_rows.h"
#include "imageio/gdal_raster.h"
#include "imageio/geotiff_layout.h"
#include "imageio/read_image.h"
#include "imageio/result_export.h"
#include "matrix/matrix.h"

namespace {

// Where a run's lines go. The classic form prints its run lines and its
// errors on standard output; --quiet drops the run lines and sends the errors
// to standard error. The named form prints no run line (unless --verbose)
// and its errors on standard error.
struct Console {
    bool showInfo = true;
    bool errorsToStderr = false;

    // A run line: a banner, a reader's or writer's position, the range.
    void info(const std::string& line) const {
        if (showInfo) std::printf("%s\n", line.c_str());
    }
    // One error line; text that the user gave stays on that line.
    void error(std::string line) const {
        if (!line.empty() && line.back() == '\n') line.pop_back();
        const std::string shown = consoleLine(line);
        if (errorsToStderr) {
            std::fflush(stdout);
            std::fprintf(stderr, "%s\n", shown.c_str());
        } else {
            std::printf("%s\n", shown.c_str());
        }
    }
    ReaderLineSink infoSink() const {
        if (!showInfo) return {};
        return [](const std::string& line) { std::printf("%s\n", line.c_str()); };
    }
    ReaderLineSink errorSink() const {
        return [this](const std::string& line) { error(line); };
    }
};

// Refuses, before the reader allocates anything for it, an image that the
// run could not filter: one whose padded copy would outgrow 32-bit indices,
// or that would need more memory than the machine has on the stages the run
// takes. When the banded run needs too much on the threads asked for but
// fits on fewer, `*threads` becomes the most that fit and a note says so.
// `readerBytes` is what the reader holds beside the image while loading, as
// far as it is known when the check is asked.
ImageSizeCheck runSizeCheck(const RunParameters& parameters, const OptionSettings& options,
                            int* threads, const double& readerBytes) {
    return [&parameters, &options, threads, &readerBytes](int rows, int cols, int channels,
                                                          std::string* error) {
        if (!parameters.paddedImageFits(rows, cols)) {
            *error = "Error: " + parameters.fileName + " is too large to filter: padded by " +
                     std::to_string(parameters.largestMargin()) +
                     " pixels on every side it would exceed " + std::to_string(INT32_MAX) +
                     " pixels!";
            return false;
        }
        const double machine = machineMemory();
        const StagePath path{options.reference, *threads};
        const double writer = resultWriterMemory(options, rows, cols, false);
        const double need =
            estimateRunMemory(parameters, rows, cols, channels, path, readerBytes, writer);
        if (checkRunMemory(parameters.fileName, need, machine, error, readerBytes, writer))
            return true;
        if (options.reference) return false;
        const int asked = std::min(resolveThreadCount(*threads), std::max(1, rows));
        for (int fewer = asked - 1; fewer >= 1; --fewer) {
            std::string ignored;
            if (checkRunMemory(parameters.fileName,
                               estimateRunMemory(parameters, rows, cols, channels,
                                                 StagePath{false, fewer}, readerBytes, writer),
                               machine, &ignored)) {
                std::fprintf(stderr,
                             "Note: filtering %s on %d threads instead of %d: more would need "
                             "more memory than this machine has.\n",
                             consoleLine(parameters.fileName).c_str(), fewer, asked);
                *threads = fewer;
                error->clear();
                return true;
            }
        }
        return false;
    };
}

// --nodata V as a BMP's grey levels or a text matrix's values meet it: both
// readers hold single-precision numbers, so V is compared as a float32
// band's nodata value is, in single precision.
double givenNoDataPixel(double noData) { return static_cast<double>(static_cast<float>(noData)); }

// What a --gdal input brings besides its pixels.
struct RasterExtras {
    std::vector<unsigned char> noData;
    RasterGeoreference geo;
};

// Fills `channels` from the input; false after printing the one error line.
bool loadInput(const RunParameters& parameters, const OptionSettings& options,
               Matrix<double> (&channels)[3], RasterExtras* extras, Progress* progress,
               const Console& console, int* threads) {
    ImageRequest request;
    request.path = parameters.fileName;
    request.kind = options.gdal          ? ImageKind::kGdalRaster
                   : parameters.bmpInput ? ImageKind::kBmp
                                         : ImageKind::kTextMatrix;
    request.band = options.band;
    request.allowNetwork = options.allowNetwork;
    request.noData = options.noData;
    // The run directory goes beside the input unless the result has a path.
    request.runDirectoryBeside = !(options.named && options.outputGiven);
    // A raster's block, which GDAL decodes whole, is weighed once the shape
    // has passed: the same check again, with the block counted.
    double rasterBlock = 0.0;
    const ImageSizeCheck sizeCheck = runSizeCheck(parameters, options, threads, rasterBlock);
    request.blockCheck = [&](int rows, int cols, double blockBytes, std::string* error) {
        rasterBlock = blockBytes;
        return sizeCheck(rows, cols, 1, error);
    };
    // The readers' own lines (the BMP reader's positions) are printed as they
    // are reported, before any error line.
    InputImage image;
    const ImageReadResult read =
        readImage(request, &image, sizeCheck, progress, console.infoSink());
    if (!read.ok()) {
        console.error(read.error);
        return false;
    }
    // Only channel 0 feeds the filter.
    channels[0] = std::move(image.channel);
    channels[1] = Matrix<double>();
    channels[2] = Matrix<double>();
    extras->noData = std::move(image.noData);
    extras->geo = std::move(image.geo);
    // GDAL's reader has applied --nodata itself; BMP and text inputs are
    // masked here, as the streamed run's BmpRows masks them.
    if (options.noData && request.kind != ImageKind::kGdalRaster) {
        Matrix<double>& image0 = channels[0];
        extras->noData.assign(static_cast<std::size_t>(image0.size()), 0);
        for (std::int64_t k = 0; k < image0.size(); ++k) {
            if (isGivenNoData(image0.data[k], givenNoDataPixel(*options.noData))) {
                extras->noData[static_cast<std::size_t>(k)] = 1;
                image0.data[k] = 0.0;
            }
        }
        extras->geo.noData = options.noData;
    }
    return true;
}

// Prints the lines of a run before its filtering, in their historical
// order: the two values lines, then the banners of the three stages with the
// structure stage's report.
void printRunLines(const FilterParameters& parameters, const Console& console) {
    if (!console.showInfo) return;
    // R was a radius of the original design that no stage reads; the line stays.
    std::printf("R is %f.\n", 0.0);
    std::printf("\n The threshold is %f.\n", static_cast<double>(parameters.threshold));
    std::printf("Stage: parameter estimation.\n");
    for (const std::string& line : structureStageLines(parameters))
        std::printf("%s\n", line.c_str());
    std::printf("Stage: Kernel forming.\n");
    std::printf("Stage: Region Growing for ML.\n");
}

// The grey levels of the BMP, computed on `team`, to the bit as on one
// thread; prints the range line first.
Matrix<int> greyLevelsOn(ThreadTeam& team, const Matrix<double>& result,
                         const std::vector<unsigned char>& noData, const Console& console) {
    const ValueRange range = valueRangeOn(team, result);
    if (console.showInfo) printResultRange(range.min, range.max);
    Matrix<int> grey;
    grey.resize(result.rows, result.cols);
    forEachRowBlock(team, result.rows, [&](int r0, int r1) {
        for (int r = r0; r < r1; ++r) {
            const double* in = result.rowTable[r];
            int* out = grey.rowTable[r];
            for (int c = 0; c < result.cols; ++c) out[c] = greyLevel(in[c]);
        }
        // Pixels without input data are black.
        maskNoData(grey, noData, r0, r1);
    });
    return grey;
}

// Writes the float GeoTIFF (with --float) and the BMP. The GeoTIFF is written
// completely under its temporary name first and takes its name only after the
// BMP has taken its own, so a failure while writing either leaves both earlier
// results as they were. Only a rename of the GeoTIFF that fails after that
// (its name is checked for a directory beforehand) leaves the new BMP beside
// the earlier GeoTIFF. The range and the grey levels of the BMP are computed
// on `threads` threads (one for a reference run), to the bit as on one; the
// result has at least one pixel.
// Returns the run's status.
int exportResults(const Matrix<double>& result, const std::vector<unsigned char>& noData,
                  const std::string& baseName, bool floatOutput, const RasterGeoreference& geo,
                  const GeoTiffOptions& geoTiff, int threads, Progress* progress,
                  const Console& console) {
    FloatGeoTiffFile floatFile;
    std::string error;
    if (floatOutput && !writeFloatResult(floatFile, baseName + "_T1.tif", result, noData, geo,
                                         progress, &error, geoTiff)) {
        console.error(error);
        return 1;
    }
    ThreadTeam team(std::max(1, std::min(threads, result.rows)));
    Matrix<int> grey = greyLevelsOn(team, result, noData, console);
    if (writeGreyResult(grey, baseName, console.infoSink(), console.errorSink()) != 0) return 1;
    if (floatOutput && !floatFile.commit(&error)) {
        console.error(error);
        return 1;
    }
    return 0;
}

// Writes the result exactly at `path` (-o): a float32 GeoTIFF for .tif and
// .tiff, the 8-bit BMP for .bmp. Returns the run's status.
int exportTo(const std::string& path, const Matrix<double>& result,
             const std::vector<unsigned char>& noData, const RasterGeoreference& geo,
             const GeoTiffOptions& geoTiff, int threads, Progress* progress,
             const Console& console) {
    std::string error;
    if (outputExtension(path) == ".bmp") {
        ThreadTeam team(std::max(1, std::min(threads, result.rows)));
        const Matrix<int> grey = greyLevelsOn(team, result, noData, console);
        if (!writeGreyBmpAt(grey, path, console.infoSink(), &error)) {
            console.error(error);
            return 1;
        }
        return 0;
    }
    FloatGeoTiffFile file;
    if (!writeFloatResult(file, path, result, noData, geo, progress, &error, geoTiff) ||
        !file.commit(&error)) {
        console.error(error);
        return 1;
    }
    return 0;
}

// Refuses, before anything is read, an output path that cannot take the
// result: a directory, or one whose folder does not exist or is not writable.
bool checkOutputPath(const std::string& path, std::string* error) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        *error = "Error: the output " + path + " is a directory!";
        return false;
    }
    const std::size_t slash = path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = "Error: the output folder " + folder + " of " + path + " does not exist!";
        return false;
    }
    if (access(folder.c_str(), W_OK) != 0) {
        *error = "Error: the output folder " + folder + " of " + path + " is not writable (" +
                 std::strerror(errno) + ")!";
        return false;
    }
    const std::string blocked = SafeOutputFile::blockedInStickyFolder(path);
    if (!blocked.empty()) {
        *error = "Error: the output " + path + " can not be replaced: " + blocked +
                 " belongs to another user in the sticky folder " + folder + "!";
        return false;
    }
    return true;
}

// A float as the shortest decimal that reads back as the same float.
std::string shortestFloat(float v) {
    char text[32];
    for (int digits = 6; digits <= 9; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(v));
        if (std::strtof(text, nullptr) == v) break;
    }
    return text;
}

// The length of the well-formed UTF-8 sequence at s[i], or 0 when the bytes
// there are not one (a stray continuation byte, a truncated, overlong or
// surrogate sequence, or a code point beyond U+10FFFF).
std::size_t utf8Sequence(const std::string& s, std::size_t i) {
    const auto at = [&](std::size_t k) {
        return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u;
    };
    const unsigned c = at(i);
    if (c < 0x80) return 1;
    std::size_t n = 0;
    unsigned low = 0x80, high = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (at(i + 1) < low || at(i + 1) > high) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
    return n;
}

// A JSON string of `s`. File names are bytes, not necessarily UTF-8: a byte
// that is not part of a well-formed UTF-8 sequence becomes U+FFFD (written
// "\ufffd"), so that the object is always valid UTF-8 and valid JSON.
std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t n = utf8Sequence(s, i);
        if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += s[i];
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out.append(s, i, n);
        }
        i += n;
    }
    return out + "\"";
}

long long peakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The --stats line, on standard error so that standard output stays that of
// every run: the work of the filter, its time (floor and stages) and the
// peak resident memory of the process so far.
void printStats(const EngineStats* engineStats, double seconds) {
    const long long peakKiB = peakResidentKiB();
    if (engineStats == nullptr) {
        std::fprintf(stderr, "despeckle stats: reference seconds=%.3f peak_rss_kib=%lld\n", seconds,
                     peakKiB);
        return;
    }
    const EngineStats& s = *engineStats;
    std::fprintf(stderr,
                 "despeckle stats: threads=%d band_rows=%d bands=%d comparisons=%lld "
                 "terms=%lld seconds=%.3f thread_seconds=%.3f..%.3f cpu_seconds=%.3f "
                 "peak_rss_kib=%lld\n",
                 s.threads, s.bandRows, s.bands, static_cast<long long>(s.comparisons),
                 static_cast<long long>(s.terms), seconds, s.shortestThreadSeconds,
                 s.longestThreadSeconds, s.threadCpuSeconds, peakKiB);
}

// The line for a negative value of a named-form amplitude input: data in dB
// (or some other transform) that filtered as it is would be nonsense.
std::string negativeAmplitudeLine(const std::string& shownName, double value, std::int64_t row,
                                  std::int64_t col) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return "Error: " + shownName + " holds a negative amplitude (" + text + " at row " +
           std::to_string(row) + ", column " + std::to_string(col) +
           "): data in dB must be turned into linear amplitude or intensity first!";
}

// The library's options of a run of the command line.
despeckle::RunOptions libraryOptions(const OptionSettings& options, int threads,
                                     ProgressSink* progress, EngineStats* stats) {
    despeckle::RunOptions runOptions;
    runOptions.mode = options.reference ? despeckle::Mode::kReference : despeckle::Mode::kBanded;
    runOptions.domain = options.domain == InputDomain::kIntensity ? despeckle::Domain::kIntensity
                                                                  : despeckle::Domain::kAmplitude;
    runOptions.threads = threads;
    runOptions.countWork = options.stats;
    runOptions.progress = progress;
    runOptions.stats = stats;
    return runOptions;
}

// Calls `filtering` (a call of the library) and reports its failure as the
// run's one error line; false then. Exhausted memory unwinds further, like
// every other allocation failure of a run (main reports it).
template <typename Filtering>
bool runLibrary(Filtering filtering, const std::string& shownName, const Console& console) {
    try {
        filtering();
        return true;
    } catch (const despeckle::OutOfMemory&) {
        throw std::bad_alloc();
    } catch (const despeckle::NegativeIntensity& e) {
        console.error("Error: " + shownName + " holds " + e.what() + ", which is no intensity!");
    } catch (const despeckle::Error& e) {
        // The row sources' and sinks' lines come whole; the library's own
        // are worded as phrases.
        const std::string what = e.what();
        console.error(what.rfind("Error: ", 0) == 0 ? what : "Error: " + what + "!");
    }
    return false;
}

// The speckle's estimate as "NAME=VALUE" words (the metadata) or JSON members.
std::string estimateText(const SpeckleEstimate& e, bool json) {
    auto item = [json](const char* name, const std::string& value) {
        return json ? std::string("\"") + name + "\": " + value : std::string(name) + "=" + value;
    };
    auto number = [](double v) { return shortestFloat(static_cast<float>(v)); };
    const std::string separator = json ? ", " : " ";
    std::string text =
        item("looks", number(e.looks)) + separator + item("row_lag1", number(e.rowLag1)) +
        separator + item("row_lag2", number(e.rowLag2)) + separator +
        item("col_lag1", number(e.colLag1)) + separator + item("col_lag2", number(e.colLag2)) +
        separator + item("texture", number(e.texture)) + separator +
        item("blocks", std::to_string(e.blocks)) + separator +
        item("block_side", std::to_string(e.blockSide));
    return json ? "{" + text + "}" : text;
}

// The --json members of the speckle beyond "looks": whether the looks were
// estimated, the correlation recorded and the estimate. Nothing for a run
// that gave --looks L alone.
std::string speckleJson(const SpeckleModel& speckle) {
    std::string json;
    if (speckle.looksEstimated) json += ", \"looks_estimated\": true";
    if (speckle.correlationGiven || speckle.correlationEstimated)
        json +=
            ", \"speckle_correlation\": " + shortestFloat(static_cast<float>(speckle.correlation));
    if (speckle.looksEstimated || speckle.correlationEstimated)
        json += ", \"speckle_estimate\": " + estimateText(speckle.estimate, true);
    return json;
}

// The --json object of a successful run on standard output. False, after
// the one error line, when it could not be written whole (a full disk, a
// closed pipe): a caller reading it would otherwise take a success without
// its object for one.
bool printRunJson(const std::string& input, const std::string& output,
                  const std::string& floatOutput, const std::string& band,
                  const SpeckleModel& speckle, const FilterParameters& f, InputDomain domain,
                  const std::optional<double>& noData, double seconds,
                  const despeckle::StreamPlan* stream = nullptr) {
    std::string json = "{\"input\": " + jsonString(input);
    json += ", \"output\": " + jsonString(output);
    if (!floatOutput.empty()) json += ", \"float_output\": " + jsonString(floatOutput);
    json += ", \"band\": " + band;
    json += ", \"looks\": " + shortestFloat(static_cast<float>(speckle.looks));
    json += speckleJson(speckle);
    json += ", \"parameters\": {\"enl\": " + shortestFloat(f.enl) +
            ", \"threshold\": " + shortestFloat(f.threshold) +
            ", \"bandwidth\": " + shortestFloat(f.h) +
            ", \"kernel_radius\": " + shortestFloat(f.kernelRadius) +
            ", \"window\": " + std::to_string(f.windowSize) +
            ", \"patch\": " + std::to_string(f.patchSize) +
            ", \"min_region\": " + std::to_string(f.minRegion) +
            ", \"passes\": " + std::to_string(f.passes) +
            ", \"second_threshold\": " + shortestFloat(f.secondThreshold) +
            ", \"second_enl\": " + shortestFloat(f.secondEnl) + ", \"false_alarm\": " +
            (f.scatterers() ? shortestFloat(f.scattererFalseAlarm) : std::string("0")) +
            ", \"scatterer_looks\": " + shortestFloat(f.scattererLooks) +
            ", \"aggregate\": " + std::to_string(f.aggregate) + "}";
    json += std::string(", \"domain\": ") +
            (domain == InputDomain::kIntensity ? "\"intensity\"" : "\"amplitude\"");
    // --nodata as given: JSON has no NaN, so that one is the string "nan".
    json += ", \"nodata\": ";
    if (!noData) {
        json += "null";
    } else if (std::isnan(*noData)) {
        json += "\"nan\"";
    } else {
        // The shortest spelling that reads back as the value: 0.1, not
        // 0.10000000000000001.
        char number[32];
        for (int digits = 1; digits <= 17; ++digits) {
            std::snprintf(number, sizeof number, "%.*g", digits, *noData);
            if (std::strtod(number, nullptr) == *noData) break;
        }
        json += number;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    json += std::string(", \"seconds\": ") + text;
    // A streamed run's strips, as its --stats line gives them.
    if (stream != nullptr)
        json += ", \"stream\": {\"strip_rows\": " + std::to_string(stream->stripRows) +
                ", \"halo_rows\": " + std::to_string(stream->halo) +
                ", \"buffers\": " + std::to_string(stream->buffers) +
                ", \"rows_in_flight\": " + std::to_string(stream->rowsInFlight()) + "}";
    json += ", \"peak_rss_kib\": " + std::to_string(peakResidentKiB()) + "}\n";
    errno = 0;
    if (std::fputs(json.c_str(), stdout) >= 0 && std::fflush(stdout) == 0) return true;
    const int reason = errno != 0 ? errno : EIO;
    std::fprintf(stderr, "Error: the --json object can not be written to standard output (%s)!\n",
                 std::strerror(reason));
    return false;
}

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
    void beginReading(std::int64_t rows) {
        bar_.beginStage("Reading", rows);
        open_ = reading_ = true;
    }
    // Rows the source read; counted in the first pass only.
    void rowsRead(std::int64_t n) {
        if (reading_) bar_.advance(n);
    }
    void beginStage(std::string_view name, std::int64_t total) override {
        if (reading_) bar_.finish();
        reading_ = false;
        runLines_();
        bar_.beginStage(name, total);
        open_ = true;
    }
    void advance(std::int64_t n) override { bar_.advance(n); }
    void finish() override {
        bar_.finish();
        open_ = false;
    }
    void interrupt() override {
        if (open_) bar_.interrupt();
        open_ = reading_ = false;
    }

  private:
    ProgressSink& bar_;
    std::function<void()> runLines_;
    bool open_ = false;
    bool reading_ = false;
};

// A GDAL raster as the library's row source: the reader's values and flags,
// with the named form's refusal of negative amplitudes (data in dB).
class GdalRows : public despeckle::RowSource {
  public:
    GdalRows(GdalRowReader& reader, std::string shownName, bool refuseNegative)
        : reader_(reader), shownName_(std::move(shownName)), refuseNegative_(refuseNegative) {}
    int rows() const override { return reader_.rows(); }
    int cols() const override { return reader_.cols(); }
    bool hasNoData() const override { return true; }
    // Told of every read (may be null).
    StreamProgress* progress = nullptr;
    void read(int r0, int r1, double* values, unsigned char* noData) override {
        std::string error;
        if (!reader_.readRows(r0, r1, values, noData, &error)) throw despeckle::Error(error);
        if (progress != nullptr) progress->rowsRead(r1 - r0);
        if (!refuseNegative_) return;
        const std::size_t count = static_cast<std::size_t>(r1 - r0) * cols();
        const auto width = static_cast<std::size_t>(cols());
        for (std::size_t k = 0; k < count; ++k)
            if (noData[k] == 0 && values[k] < 0.0)
                throw despeckle::Error(negativeAmplitudeLine(
                    shownName_, values[k], r0 + static_cast<std::int64_t>(k / width),
                    static_cast<std::int64_t>(k % width)));
    }

  private:
    GdalRowReader& reader_;
    std::string shownName_;
    bool refuseNegative_;
};

// An 8- or 24-bit BMP as the library's row source: channel 0, as the
// whole-image reader gives it; with --nodata its pixels of that grey level
// flagged, as loadInput flags them in memory.
class BmpRows : public despeckle::RowSource {
  public:
    BmpRows(BmpRowReader& reader, std::optional<double> noData)
        : reader_(reader), noData_(noData) {}
    int rows() const override { return reader_.rows(); }
    int cols() const override { return reader_.cols(); }
    bool hasNoData() const override { return noData_.has_value(); }
    // Told of every read (may be null).
    StreamProgress* progress = nullptr;
    void read(int r0, int r1, double* values, unsigned char* noData) override {
        std::string error;
        if (!reader_.readRows(r0, r1, values, &error)) throw despeckle::Error(error);
        if (progress != nullptr) progress->rowsRead(r1 - r0);
        if (!noData_) return;
        const double pixel = givenNoDataPixel(*noData_);
        const std::size_t count = static_cast<std::size_t>(r1 - r0) * cols();
        for (std::size_t k = 0; k < count; ++k) {
            noData[k] = isGivenNoData(values[k], pixel) ? 1 : 0;
            if (noData[k] != 0) values[k] = 0.0;
        }
    }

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
// NaN as its nodata value, as the in-memory run gives it.
class ResultRows : public despeckle::RowSink {
  public:
    struct Targets {
        std::string geoTiff;  // "": none
        std::string bmp;      // "": none
    };
    ResultRows(Targets targets, int rows, int cols, RasterGeoreference geo,
               const GeoTiffOptions& options, const GdalRowReader* reader)
        : targets_(std::move(targets)),
          rows_(rows),
          cols_(cols),
          geo_(std::move(geo)),
          options_(options),
          reader_(reader) {}
    void write(int r0, int r1, const double* values, const unsigned char* noData) override {
        std::string error;
        if (!created_) {
            if (!targets_.geoTiff.empty()) {
                if (!geo_.noData && reader_ != nullptr && reader_->sawNonFinite())
                    geo_.noData = std::numeric_limits<double>::quiet_NaN();
                if (!geoTiff_.create(targets_.geoTiff, rows_, cols_, geo_, &error, options_))
                    throw despeckle::Error(error);
            }
            if (!targets_.bmp.empty() && !bmp_.create(targets_.bmp, rows_, cols_, &error))
                throw despeckle::Error(error);
            created_ = true;
        }
        if (!targets_.geoTiff.empty() && !geoTiff_.writeRows(r0, r1 - r0, values, noData, &error))
            throw despeckle::Error(error);
        if (!targets_.bmp.empty() && !bmp_.writeResultRows(r0, r1, values, noData, &error))
            throw despeckle::Error(error);
        const std::size_t count = static_cast<std::size_t>(r1 - r0) * cols_;
        std::size_t k = 0;
        if (r0 == 0) {
            min_ = max_ = values[0];
            k = 1;
        }
        for (; k < count; ++k) {
            if (values[k] < min_) min_ = values[k];
            if (values[k] > max_) max_ = values[k];
        }
    }
    // After the last row, in the order of the in-memory export: the GeoTIFF
    // closed, the range line and the BMP writer's lines (when `console`
    // shows them), the BMP renamed into place, then the GeoTIFF. False
    // with the one error line.
    bool finish(const Console& console, bool rangeLine, std::string* error) {
        if (!targets_.geoTiff.empty() && !geoTiff_.close(error)) return false;
        if (rangeLine && console.showInfo) printResultRange(min_, max_);
        if (!targets_.bmp.empty()) {
            for (const std::string& line : BmpRowWriter::positionLines()) console.info(line);
            if (!bmp_.finish(error)) return false;
        }
        return targets_.geoTiff.empty() || geoTiff_.commit(error);
    }

  private:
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

// Whether the arguments ask for the named form or the classic --quiet, read
// before they are parsed, so that even a line about a bad option goes where
// that form sends its errors.
bool errorsToStderr(const std::vector<std::string>& args) {
    for (const std::string& a : args) {
        if (a == "--") break;
        if (a == "--looks" || a.rfind("--looks=", 0) == 0 || a == "--quiet") return true;
    }
    return false;
}

// The processing record of a result: what made it, from what.
std::vector<std::string> processingMetadata(const OptionSettings& options,
                                            const FilterParameters& p,
                                            const SpeckleModel& speckle) {
    std::vector<std::string> items = {
        std::string("DESPECKLE_VERSION=") + DESPECKLE_VERSION,
        "DESPECKLE_PARAMETERS=" + shortestFloat(p.enl) + " " + shortestFloat(p.threshold) + " " +
            shortestFloat(p.h) + " " + shortestFloat(p.kernelRadius) + " " +
            std::to_string(p.windowSize) + " " + std::to_string(p.patchSize),
        std::string("DESPECKLE_DOMAIN=") +
            (options.domain == InputDomain::kIntensity ? "intensity" : "amplitude"),
    };
    if (options.named)
        items.push_back("DESPECKLE_LOOKS=" + shortestFloat(static_cast<float>(speckle.looks)));
    if (speckle.looksEstimated) items.push_back("DESPECKLE_LOOKS_ESTIMATED=YES");
    if (speckle.correlationGiven || speckle.correlationEstimated)
        items.push_back("DESPECKLE_SPECKLE_CORRELATION=" +
                        shortestFloat(static_cast<float>(speckle.correlation)));
    if (speckle.looksEstimated || speckle.correlationEstimated)
        items.push_back("DESPECKLE_SPECKLE_ESTIMATE=" + estimateText(speckle.estimate, false));
    // Only a run that completes regions or takes a second pass says so: the
    // classic filter's record stays as it was.
    if (p.minRegion != 1 || p.passes != 1) {
        items.push_back("DESPECKLE_MIN_REGION=" + std::to_string(p.minRegion));
        items.push_back("DESPECKLE_PASSES=" + std::to_string(p.passes));
        if (p.passes == 2)
            items.push_back("DESPECKLE_SECOND_PASS=" + shortestFloat(p.secondEnl) + " " +
                            shortestFloat(p.secondThreshold));
    }
    if (p.scatterers())
        items.push_back("DESPECKLE_SCATTERERS=" + shortestFloat(p.scattererLooks) + " " +
                        shortestFloat(p.scattererFalseAlarm));
    if (p.aggregate != 0) items.push_back("DESPECKLE_AGGREGATE=" + std::to_string(p.aggregate));
    return items;
}

// The speckle as the options give it: the looks of --looks L (0 until
// --looks auto has estimated them) and the correlation of
// --speckle-correlation.
SpeckleModel givenSpeckle(const OptionSettings& options) {
    SpeckleModel model;
    model.looks = options.looks;
    model.correlation = options.speckleCorrelation;
    model.correlationGiven = options.speckleCorrelationGiven;
    return model;
}

// --looks auto: takes the image's estimate into `model` (the correlation
// too unless given) and the preset row of the estimated looks into
// `parameters`, as --looks with that number would. False after the error
// line when the estimate cannot stand for the image's speckle (too few
// homogeneous areas, looks or a correlation no speckle has).
bool adoptEstimate(const SpeckleEstimate& e, const OptionSettings& options,
                   const std::string& shownName, SpeckleModel* model, RunParameters* parameters,
                   const Console& console) {
    if (const std::string refusal = estimateRefusal(e); !refusal.empty()) {
        console.error("Error: " + shownName + " " + refusal + ": give --looks L!");
        return false;
    }
    // Read as --looks reads its number (single precision), so that the row is
    // the one --looks with the estimate picks.
    model->looks = static_cast<double>(static_cast<float>(e.looks));
    model->looksEstimated = true;
    model->estimate = e;
    if (!model->correlationGiven) {
        model->correlation = std::max(0.0, e.lag1());
        model->correlationEstimated = true;
    }
    std::string error;
    if (!applyPreset(*model, options, parameters, &error)) {
        console.error(error);
        return false;
    }
    char line[256];
    std::snprintf(line, sizeof line,
                  "Speckle: %.3g looks, lag-1 correlation %.3f along rows and %.3f along "
                  "columns, lag-2 %.3f and %.3f (estimated from %d blocks of %d x %d pixels).",
                  e.looks, e.rowLag1, e.colLag1, e.rowLag2, e.colLag2, e.blocks, e.blockSide,
                  e.blockSide);
    console.info(line);
    return true;
}

// The --stats line of a streamed run, beside the engine's: the rows held at
// once (result rows per strip, the halo rows read above and below each, the
// buffers of each kind) and the bytes of those strips, with the peak.
void printStreamStats(const despeckle::StreamPlan& plan) {
    std::fprintf(stderr,
                 "despeckle stream: strip_rows=%d halo_rows=%d buffers=%d rows_in_flight=%lld "
                 "strip_bytes=%lld peak_rss_kib=%lld\n",
                 plan.stripRows, plan.halo, plan.buffers,
                 static_cast<long long>(plan.rowsInFlight()),
                 static_cast<long long>(plan.stripBytes), peakResidentKiB());
}

// Whether the run streams: the named form's BMP and GDAL inputs into any
// result, and the classic form's --gdal runs. What stays in memory: text
// matrices (their reader needs every value anyway), the classic form's BMP
// input (its reader's lines and errors are pinned as they are) and the
// whole-image oracle (--reference).
bool streams(const RunParameters& parameters, const OptionSettings& options) {
    if (options.reference) return false;
    if (options.gdal) return true;
    return options.named && parameters.bmpInput;
}

// A streamed run: the input read strip by strip (twice: the floor, then the
// filter), the result written as its rows are final, into options.output or
// the run directory's "<base>_T1.bmp" (and "_T1.tif" with --float). The
// standard output is that of the in-memory run. Returns the run's status.
int runStreamed(const RunParameters& parameters, const OptionSettings& options,
                const std::string& shownName, const GeoTiffOptions& geoTiff, const Console& console,
                Progress* progress) {
    const bool toPath = options.named && options.outputGiven;
    const bool bmpOut = toPath ? outputExtension(options.output) == ".bmp" : true;
    const bool floatOut = toPath ? !bmpOut : options.floatOutput;
    int threads = options.threads;
    // The parameters of the run: those given, or the preset row that
    // --looks auto picks once the raster is read.
    RunParameters chosen = parameters;
    // GDAL's block of a raster input, which the run holds throughout; known
    // once the shape has passed, when the check is asked again with it.
    double rasterBlock = 0.0;
    const ImageSizeCheck sizeCheck = [&](int rows, int cols, int, std::string* error) {
        if (!chosen.paddedImageFits(std::min(rows, 1), cols)) {
            *error = "Error: " + chosen.fileName + " is too wide to filter!";
            return false;
        }
        if (bmpOut && !BmpRowWriter::fits(rows, cols)) {
            *error = "Error: " + chosen.fileName + " of " + std::to_string(cols) + " x " +
                     std::to_string(rows) +
                     " pixels is too large for a BMP result (a BMP file has less than 2 GiB)!";
            return false;
        }
        const double writer = resultWriterMemory(options, rows, cols, true);
        return checkRunMemory(
            chosen.fileName, estimateStreamMemory(chosen, rows, cols, threads, rasterBlock, writer),
            machineMemory(), error, rasterBlock, writer);
    };
    GdalRowReader gdalReader;
    BmpRowReader bmpReader;
    std::unique_ptr<GdalRows> gdalRows;
    std::unique_ptr<BmpRows> bmpRows;
    RasterGeoreference geo;
    std::string error;
    FilterParameters filterParameters = parameters.filterParameters();
    StreamProgress streamProgress(*progress, [&] { printRunLines(filterParameters, console); });
    if (options.gdal) {
        GdalReadAccess access;
        access.allowNetwork = options.allowNetwork;
        access.runDirectoryBeside = !toPath;
        access.noData = options.noData;
        access.blockCheck = [&](int rows, int cols, double blockBytes, std::string* refusal) {
            rasterBlock = blockBytes;
            return sizeCheck(rows, cols, 1, refusal);
        };
        if (!gdalReader.open(parameters.fileName, options.band, &geo, &error, sizeCheck, access)) {
            console.error(error);
            return 1;
        }
        gdalReader.boundCache();
        gdalRows = std::make_unique<GdalRows>(
            gdalReader, shownName, options.named && options.domain == InputDomain::kAmplitude);
        gdalRows->progress = &streamProgress;
    } else {
        if (!bmpReader.open(parameters.fileName, &error)) {
            console.error(error);
            return 1;
        }
        for (const std::string& line : BmpRowReader::positionLines()) console.info(line);
        if (!sizeCheck(bmpReader.rows(), bmpReader.cols(), bmpReader.bytesPerPixel(), &error)) {
            console.error(error);
            return 1;
        }
        bmpRows = std::make_unique<BmpRows>(bmpReader, options.noData);
        geo.noData = options.noData;
        bmpRows->progress = &streamProgress;
    }
    despeckle::RowSource& source =
        gdalRows ? static_cast<despeckle::RowSource&>(*gdalRows) : *bmpRows;
    // --looks auto reads the input once more, strip by strip, for the
    // estimate; its preset row may need more memory than the stand-in's.
    SpeckleModel speckle = givenSpeckle(options);
    GeoTiffOptions chosenGeoTiff = geoTiff;
    if (options.looksAuto) {
        SpeckleStatistics statistics(source.cols(), options.domain == InputDomain::kAmplitude);
        const int strip = SpeckleStatistics::kStripRows;
        std::vector<double> values(static_cast<std::size_t>(strip) * source.cols());
        std::vector<unsigned char> noData(values.size());
        // Not counted as the run's reading: the progress begins with the
        // filter's first pass.
        if (gdalRows) gdalRows->progress = nullptr;
        if (bmpRows) bmpRows->progress = nullptr;
        if (!runLibrary(
                [&] {
                    for (int r0 = 0; r0 < source.rows(); r0 += strip) {
                        const int r1 = std::min(source.rows(), r0 + strip);
                        source.read(r0, r1, values.data(),
                                    source.hasNoData() ? noData.data() : nullptr);
                        statistics.addRows(values.data(), r1 - r0,
                                           source.hasNoData() ? noData.data() : nullptr);
                    }
                },
                shownName, console))
            return 1;
        if (gdalRows) gdalRows->progress = &streamProgress;
        if (bmpRows) bmpRows->progress = &streamProgress;
        if (!adoptEstimate(statistics.estimate(), options, shownName, &speckle, &chosen, console))
            return 1;
        if (!sizeCheck(source.rows(), source.cols(), 1, &error)) {
            console.error(error);
            return 1;
        }
        filterParameters = chosen.filterParameters();
        if (options.named)
            chosenGeoTiff.processingMetadata =
                processingMetadata(options, filterParameters, speckle);
    }

    // The run directory, as the in-memory run makes it; one that this run
    // made is removed again when the run fails before writing into it.
    const InputPath input = splitInputPath(parameters.fileName);
    const StartingDirectory start;
    RunDirectoryCleanup runDirectoryCleanup;
    bool madeRunDirectory = false;
    if (!toPath) {
        if (!start.recorded()) {
            console.error("Error: can not record the working directory!");
            return 1;
        }
        struct stat st {};
        madeRunDirectory = stat(runDirectoryPath(input).c_str(), &st) != 0;
        if (!enterRunDirectory(input, &runDirectoryCleanup)) {
            console.error("Error: can not create the run directory " + runDirectoryPath(input) +
                          "!");
            return 1;
        }
    }
    auto leave = [&](int status) {
        if (toPath) return status;
        if (!start.restore()) {
            console.error("Error: can not return to the starting directory!");
            return 1;
        }
        if (status != 0 && madeRunDirectory) (void)rmdir(runDirectoryPath(input).c_str());
        return status;
    };

    EngineStats stats;
    despeckle::RunOptions runOptions = libraryOptions(options, threads, &streamProgress, &stats);
    // The writers mask nodata pixels by their flags; the range line counts
    // them with the values the filter gave them, as the in-memory run does.
    runOptions.markNoData = false;
    ResultRows::Targets targets;
    if (toPath) {
        (bmpOut ? targets.bmp : targets.geoTiff) = options.output;
    } else {
        targets.bmp = input.baseName + "_T1.bmp";
        if (floatOut) targets.geoTiff = input.baseName + "_T1.tif";
    }
    // The temporaries lie in the run directory: they go before the run
    // leaves it.
    auto sink = std::make_unique<ResultRows>(targets, source.rows(), source.cols(), geo,
                                             chosenGeoTiff, options.gdal ? &gdalReader : nullptr);
    auto fail = [&] {
        streamProgress.interrupt();
        sink.reset();
        return leave(1);
    };
    const auto filterStart = std::chrono::steady_clock::now();
    streamProgress.beginReading(source.rows());
    if (!runLibrary([&] { despeckle::filterStream(source, *sink, filterParameters, runOptions); },
                    shownName, console))
        return fail();
    const std::chrono::duration<double> filterTime = std::chrono::steady_clock::now() - filterStart;
    progress->beginStage("Writing", 1);
    if (!sink->finish(console, bmpOut, &error)) {
        progress->interrupt();
        console.error(error);
        sink.reset();
        return leave(1);
    }
    progress->advance(1);
    progress->finish();
    sink.reset();
    const despeckle::StreamPlan plan = despeckle::planStream(
        filterParameters, source.rows(), source.cols(), source.hasNoData(), runOptions);
    if (options.stats) {
        printStats(&stats, filterTime.count());
        printStreamStats(plan);
    }
    if (leave(0) != 0) return 1;
    if (options.json) {
        const std::string where =
            input.directory + "/" + input.baseName + "_TANOVEX/" + input.baseName + "_T1";
        if (!printRunJson(shownName, toPath ? options.output : where + ".bmp",
                          !toPath && floatOut ? where + ".tif" : "",
                          options.gdal ? std::to_string(options.band) : "null", speckle,
                          filterParameters, options.domain, options.noData, filterTime.count(),
                          &plan))
            return 1;
    }
    return 0;
}

int run(const std::vector<std::string>& args) {
    const CommandLine commandLine = parseCommandLine(args);
    Console console;
    console.errorsToStderr = commandLine.errorsToStderr || errorsToStderr(args);
    switch (commandLine.action) {
        case CommandLine::Action::kFail:
            console.error(commandLine.error);
            return 1;
        case CommandLine::Action::kShowHelp:
            std::fputs(helpText().c_str(), stdout);
            return 0;
        case CommandLine::Action::kShowVersion:
            std::printf("despeckle %s\n", DESPECKLE_VERSION);
            return 0;
        case CommandLine::Action::kRun:
            break;
    }
    const RunParameters& parameters = commandLine.parameters;
    const OptionSettings& options = commandLine.options;
    // The input as the user named it (a text matrix's reader name lacks its
    // ".bin").
    const std::string shownName = options.named ? options.inputName : parameters.fileName;
    console.showInfo = options.named ? options.verbose : !options.quiet;
    const bool toPath = options.named && options.outputGiven;
    const bool geoTiffOut =
        options.floatOutput || (toPath && outputExtension(options.output) != ".bmp");
    if (toPath) {
        // An earlier result's side files (overviews, mask, statistics) go
        // as the new result takes its place.
        SafeOutputFile::setCompanionSuffixes(rasterCompanionSuffixes());
        std::string error;
        if (!checkOutputPath(options.output, &error)) {
            console.error(error);
            return 1;
        }
    }
    // The classic form's GeoTIFF keeps its historical layout; the named
    // form's is tiled, compressed and records how it was made.
    GeoTiffOptions geoTiff;
    if (options.named) {
        geoTiff.product = true;
        geoTiff.creationOptions = options.creationOptions;
        geoTiff.processingMetadata =
            processingMetadata(options, parameters.filterParameters(), givenSpeckle(options));
    }
    // GDAL is loaded only by the runs that use it, and before anything is
    // read, so that a broken installation does not surface after the work.
    if (options.gdal || geoTiffOut) {
        std::string error;
        if (!loadGdalSupport(&error)) {
            console.error(error);
            return 1;
        }
    }
    // A creation option GDAL refuses fails now, not after the filtering.
    if (geoTiffOut && options.named) {
        std::string error;
        const std::string target =
            toPath ? options.output : splitInputPath(parameters.fileName).baseName + "_T1.tif";
        if (!checkGeoTiffOptions(target, geoTiff, &error)) {
            console.error(error);
            return 1;
        }
    }
    Progress progress(progressWanted(options.progress) ? STDERR_FILENO : -1);

    // Rows are read as the strips need them and written as they are final,
    // so the memory follows the width, not the height (see streams()).
    if (streams(parameters, options))
        return runStreamed(parameters, options, shownName, geoTiff, console, &progress);

    Matrix<double> channels[3];
    RasterExtras extras;
    // The threads the run takes: those asked for, or fewer when the memory
    // check finds that only fewer fit.
    int threads = options.threads;
    if (!loadInput(parameters, options, channels, &extras, &progress, console, &threads)) return 1;
    // Amplitudes are never negative: in the named form a negative value
    // means data in decibels (or some other transform), which filtered as it
    // is would come out as nonsense, so it is refused (the classic form
    // raises such values to the floor, as it always has).
    if (options.domain == InputDomain::kIntensity) {
        // Checked here, before the run directory exists, so that a refused
        // input leaves nothing behind (the library would refuse it too).
        const Matrix<double>& image = channels[0];
        for (std::int64_t k = 0; k < image.size(); ++k) {
            if (image.data[k] < 0.0) {
                const despeckle::NegativeIntensity negative(static_cast<int>(k / image.cols),
                                                            static_cast<int>(k % image.cols),
                                                            image.data[k]);
                console.error("Error: " + shownName + " holds " + negative.what() +
                              ", which is no intensity!");
                return 1;
            }
        }
    }
    if (options.named && options.domain == InputDomain::kAmplitude) {
        const Matrix<double>& image = channels[0];
        for (std::int64_t k = 0; k < image.size(); ++k) {
            if (image.data[k] < 0.0) {
                console.error(negativeAmplitudeLine(shownName, image.data[k], k / image.cols,
                                                    k % image.cols));
                return 1;
            }
        }
    }

    // --looks auto: the estimate picks the preset row (and its memory is
    // checked again) before anything is written.
    SpeckleModel speckle = givenSpeckle(options);
    RunParameters chosen = parameters;
    if (options.looksAuto) {
        const Matrix<double>& image = channels[0];
        despeckle::RunOptions estimateOptions;
        estimateOptions.domain = options.domain == InputDomain::kIntensity
                                     ? despeckle::Domain::kIntensity
                                     : despeckle::Domain::kAmplitude;
        estimateOptions.noData = extras.noData.empty() ? nullptr : extras.noData.data();
        const SpeckleEstimate e = despeckle::estimateSpeckle(
            despeckle::ImageView::of(image.data, image.rows, image.cols), estimateOptions);
        if (!adoptEstimate(e, options, shownName, &speckle, &chosen, console)) return 1;
        std::string error;
        const double readerGone = 0.0;  // the image is in memory, the reader closed
        if (!runSizeCheck(chosen, options, &threads, readerGone)(image.rows, image.cols, 1,
                                                                 &error)) {
            console.error(error);
            return 1;
        }
        if (options.named)
            geoTiff.processingMetadata =
                processingMetadata(options, chosen.filterParameters(), speckle);
    }

    const InputPath input = splitInputPath(parameters.fileName);
    const StartingDirectory start;
    // A run directory this run makes is removed again when a signal ends the
    // run before a result has arrived in it (it is empty then).
    RunDirectoryCleanup runDirectoryCleanup;
    if (!toPath) {
        if (!start.recorded()) {
            console.error("Error: can not record the working directory!");
            return 1;
        }
        if (!enterRunDirectory(input, &runDirectoryCleanup)) {
            console.error("Error: can not create the run directory " + runDirectoryPath(input) +
                          "!");
            return 1;
        }
    }
    const FilterParameters filterParameters = chosen.filterParameters();
    printRunLines(filterParameters, console);
    EngineStats stats;
    const despeckle::RunOptions runOptions = libraryOptions(options, threads, &progress, &stats);
    const auto filterStart = std::chrono::steady_clock::now();
    Matrix<double> result;
    if (!runLibrary(
            [&] {
                result = despeckle::filter(std::move(channels[0]), filterParameters, runOptions);
            },
            shownName, console)) {
        if (!toPath) (void)start.restore();
        return 1;
    }
    const std::chrono::duration<double> filterTime = std::chrono::steady_clock::now() - filterStart;
    const int exportThreads = options.reference ? 1 : resolveThreadCount(threads);
    const int status =
        toPath ? exportTo(options.output, result, extras.noData, extras.geo, geoTiff, exportThreads,
                          &progress, console)
               : exportResults(result, extras.noData, input.baseName, options.floatOutput,
                               extras.geo, geoTiff, exportThreads, &progress, console);
    if (options.stats) printStats(options.reference ? nullptr : &stats, filterTime.count());
    if (!toPath && !start.restore()) {
        console.error("Error: can not return to the starting directory!");
        return 1;
    }
    if (status == 0 && options.json) {
        const std::string where =
            input.directory + "/" + input.baseName + "_TANOVEX/" + input.baseName + "_T1";
        if (!printRunJson(shownName, toPath ? options.output : where + ".bmp",
                          !toPath && options.floatOutput ? where + ".tif" : "",
                          options.gdal ? std::to_string(options.band) : "null", speckle,
                          filterParameters, options.domain, options.noData, filterTime.count()))
            return 1;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // An interrupted run removes its temporary files (and a run directory it
    // made) and ends with 128 + the signal.
    signal_cleanup::install();
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::bad_alloc&) {
        // Matrices, per-pixel arrays and the stages' working data report
        // exhaustion by throwing; by now the unwinding has removed every
        // temporary file of the run.
        printAllocationFailure();
        return -1;
    }
}
