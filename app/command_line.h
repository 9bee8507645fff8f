// The command line of despeckle: eight positional parameters and "--" options.
//
//   despeckle [options] Filename ENL T h KerR Windowsize Patchsize Type
//
// Every argument that begins with "--" is an option; all others are the
// positionals, which must be exactly eight. A lone "--" ends the options, so
// that a file whose name begins with "--" can still be given.
//
// Both kinds are described by one table each (name, meaning, check), and the
// parser, the checks and the help text are all driven by those tables
// (app/option_rows.cpp, app/help_text.cpp). The filter's parameters among
// them (ENL ... Patchsize, --enl ... --aggregate) are the rows of the
// parameter table, filter/parameter_table.h, whose rules and messages they
// take: a new filter parameter is a row there. Every parameter is checked
// here, before any file is read, so that the stages can rely on what
// filter_parameters.h REQUIRES; window, patch and kernel index arithmetic
// (side*side) then fits an int.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/decimal_text.h"
#include "filter/filter_parameters.h"
#include "filter/parameter_table.h"
#include "filter/speckle_estimate.h"
#include "imageio/band_selection.h"
#include "imageio/output_type.h"

inline constexpr const char* kUsageLine =
    "Please input: [Filename][ENL][T][h][KerR][Windowsize][Patchsize][Type]";
// The named form's line for a lone input without --looks.
inline constexpr const char* kNamedUsageLine =
    "Error: give --looks L or --looks auto (despeckle --looks auto scene.tif -o out.tif); the "
    "classic form takes eight values: despeckle --help";

// How the input is read: decided once, by the command line's parse (Type
// and --gdal in the classic form; --text, --gdal and the name in the named
// form), and switched on by every path that reads it.
enum class InputKind {
    kText,  // a text matrix (the classic form's Type other than 1, or --text)
    kBmp,   // an 8- or 24-bit BMP (Type 1, or a .bmp name)
    kGdal,  // any raster GDAL reads (--gdal, or any other name)
};

// The values of the eight positionals, checked and converted: the input
// and its kind, and the filter's numbers (the named form's additions, or
// the preset's; the classic form keeps FilterParameters' defaults, the
// classic filter).
struct RunParameters : FilterParameters {
    std::string fileName;
    InputKind inputKind = InputKind::kText;  // Type, or the input kind the options and name give

    // The numbers as the filter takes them.
    const FilterParameters& filterParameters() const { return *this; }
    // The widest margin by which a stage pads the image.
    int largestMargin() const { return largestPadding(); }
    // Whether an image of rows x cols, padded by largestMargin() on every
    // side, still has at most INT32_MAX elements (and so fits a Matrix).
    bool paddedImageFits(int rows, int cols) const { return ::paddedImageFits(*this, rows, cols); }
};

// The values' domain: the filter works on amplitudes; intensities (power)
// are turned into amplitudes on the way in and back on the way out.
enum class InputDomain { kAmplitude, kIntensity };

// What the options ask for.
struct OptionSettings {
    bool help = false;
    bool version = false;
    bool gdal = false;  // --gdal was given (RunParameters::inputKind is the kind read)
    int band = 1;       // --band N: the band read with --gdal
    bool bandGiven = false;
    // Every --band and --bands as given, in order (the named form reads them
    // with parseBandOptions: repeated, lists, all). A classic-form --band
    // value that is a list is refused with --band's classic line, kept here
    // until the form is known.
    std::vector<BandOption> bandOptions;
    std::string classicBandError;
    // --ot / --output-type (named form): the GeoTIFF result's pixel type.
    OutputPixelType outputType = OutputPixelType::kFloat32;
    bool outputTypeGiven = false;
    bool floatOutput = false;   // --float: also "<base>_T1.tif"
    bool progress = false;      // --progress: the bar even when stderr is no terminal
    int threads = 0;            // worker threads; 0: one per hardware thread
    bool reference = false;     // run the single-threaded whole-image stages
    bool stats = false;         // print the work counters to standard error
    bool allowNetwork = false;  // --allow-network: URLs and GDAL's network file systems
    InputDomain domain = InputDomain::kAmplitude;  // --input
    bool quiet = false;  // --quiet (classic form): no run lines, errors on standard error

    // The named form, chosen by --looks.
    bool named = false;
    double looks = 0.0;  // --looks L, > 0
    bool fast = false;   // --fast: the faster preset
    // The filter's parameters given as options (--enl ... --aggregate), by
    // their row of filterParameterRows(): the text as given, the last one
    // winning. Those of a classic positional are checked once the preset is
    // known (applyPreset), the others at once.
    std::vector<std::optional<std::string>> parameterTexts;
    // The text given for row `row`, nullptr when none was.
    const std::string* parameterText(std::size_t row) const {
        return row < parameterTexts.size() && parameterTexts[row] ? &*parameterTexts[row] : nullptr;
    }
    bool textInput = false;  // --text
    std::string output;      // -o / --output PATH
    bool outputGiven = false;
    std::string inputName;                     // the named form's input as given
    std::vector<std::string> creationOptions;  // --co NAME=VALUE, in order
    bool json = false;           // --json: one JSON object on standard output at the end
    bool verbose = false;        // --verbose: the setting, band, estimate and strips (stderr)
    bool quietWarnings = false;  // --quiet-warnings: no warning lines (app/run_warnings.h)
    std::string namedOnly;       // the first option given that only the named form takes
    // --joint (named form): the inputs, or the bands of one input, filtered
    // as one stack (app/joint_run.h). With several inputs -o names the
    // directory of their results, each named jointOutputName of its input.
    bool joint = false;
    std::vector<std::string> jointInputs;  // the inputs as given, in order

    // The speckle (named form): --looks auto estimates the looks (and the
    // correlation unless given) from the image; looks is 0 until then.
    bool looksAuto = false;
    double speckleCorrelation = 0.0;  // --speckle-correlation R, in [0, 1)
    bool speckleCorrelationGiven = false;

    // --nodata V (named form): the input's pixels equal to V (NaN: its NaN
    // pixels) are no data, in place of the band's own nodata value; the
    // GeoTIFF result writes them as V and records V as its nodata value.
    std::optional<double> noData;
};

// Largest accepted --threads.
inline constexpr int kMaxThreads = 4096;

struct OptionRow {
    std::string_view name;       // with its leading "--"
    std::string_view valueName;  // empty for a flag; otherwise the option takes one value
    std::string_view meaning;    // one line for --help
    // Stores the option; `value` is empty for a flag. Returns false with one
    // error line in `*error` when the value is not acceptable.
    std::function<bool(OptionSettings& settings, const std::string& value, std::string* error)>
        apply;
};

struct ParameterRow {
    std::string_view name;     // as in the usage line
    std::string_view meaning;  // for --help, with typical values
    // Converts `text` into its field of `*out`, or returns false with one
    // error line in `*error` naming the parameter and the rule it breaks.
    std::function<bool(const std::string& text, RunParameters* out, std::string* error)> check;
};

// The tool's options and its eight positionals, in order.
std::span<const OptionRow> optionTable();
std::span<const ParameterRow> parameterTable();

// Splits `args` (without the program name) into options, applied through
// `options`, and positionals. Returns false with one error line on an unknown
// option or an option value that is missing or rejected. "-o" is --output,
// "-l" --looks. An unknown option within two edits of a known one names it
// ("did you mean --looks?") when the arguments are the named form's or the
// known one is a named-form option; `*suggested` (when given) then tells
// that the line is the named form's, for standard error.
bool separateOptions(const std::vector<std::string>& args, std::span<const OptionRow> options,
                     OptionSettings* settings, std::vector<std::string>* positionals,
                     std::string* error, bool* suggested = nullptr);

struct CommandLine {
    enum class Action { kRun, kShowHelp, kShowVersion, kFail };
    Action action = Action::kFail;
    // Set once the options are read: where a failure's line goes (standard
    // error for the named form and the classic form's --quiet).
    bool errorsToStderr = false;
    std::string error;         // kFail: the one line to print
    RunParameters parameters;  // kRun: all eight checked
    OptionSettings options;    // kRun: the options given
};

// The whole command line: options first (an unknown option fails at once,
// --help and --version win over the positionals; --band needs --gdal), then the count of
// positionals (the usage line), then each parameter in order; the first
// failing one is reported.
//
// With --looks the named form is read instead: one positional, the input
// file; the six numbers from presetFor(looks) (the faster row with --fast),
// each overridden by its option (--enl --threshold --bandwidth
// --kernel-radius --window --patch) under the positional's check, and the
// preset's minRegion, passes and second-pass numbers by --min-region,
// --passes, --second-threshold and --second-enl; the input
// kind from --text (a text matrix "<name>.bin"), a name ending in ".bmp"
// (BMP) or else GDAL; -o PATH must end in .tif, .tiff or .bmp.
CommandLine parseCommandLine(const std::vector<std::string>& args);

// The named form's six numbers for the speckle `model`: the row that
// presetFor(model.looks) serves, or presetNearest(model.looks) when the
// looks were estimated (its faster one with --fast), shifted for
// model.correlation by correlatedParameters (unchanged below kWhiteBelow), each
// overridden by its option under the positional's check. Returns false with
// the override's error line. --looks auto takes it again once the looks are
// estimated.
bool applyPreset(const SpeckleModel& model, const OptionSettings& settings, RunParameters* p,
                 std::string* error);

// The named form's usage, the classic form's usage line, and the meaning of
// every parameter and option.
std::string helpText();

// Why the result of a run of several bands can not be written where
// `settings` put it (a BMP holds one grey band; the run directory's result is
// a BMP), "" when it can: the one error line.
std::string severalBandsOutputError(const OptionSettings& settings);

// The extension of an output path, lower case, "" when it has none.
std::string outputExtension(const std::string& path);

// The name of a --joint run's result of `input` in its output directory:
// the input's file name, its extension replaced by ".tif" unless it is
// ".tif" or ".tiff" already (the results are GeoTIFFs).
std::string jointOutputName(const std::string& input);

// The joint setting's numbers (stackSettingFor's parameters for `channels`
// channels of `looks` looks) with the filter options given in `settings`
// overriding them, under the checks applyPreset runs. --false-alarm above 0
// on a setting without the scatterer class tests at the guide's looks
// (channels x looks). False with the override's error line.
bool applyJointOverrides(const FilterParameters& setting, double looks, int channels,
                         const OptionSettings& settings, RunParameters* p, std::string* error);
