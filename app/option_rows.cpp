// The rows of the command line: its options and its classic positionals,
// each with its check and its --help line. The filter's parameters among
// them come from the parameter table (filter/parameter_table.h).
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <limits>

#include "app/command_line.h"
#include "imageio/gdal_raster.h"

namespace {

// The range is compared directly, so a byte above 127, negative where char is signed, is simply no
// digit; std::isdigit would need a cast to unsigned char first.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// --- checks of the eight positionals -------------------------------------

bool checkFileName(const std::string& text, RunParameters* out, std::string*) {
    // Any text is accepted, even an empty one, and the error string stays untouched; whether the
    // file exists is not tested here.
    out->fileName = text;
    return true;
}

// Type keeps its historical atoi reading: the leading integer, 0 for text
// that does not begin with one. strtol is used for its defined behaviour on
// overflow (it saturates, so a huge number never reads as 1).
bool checkType(const std::string& text, RunParameters* out, std::string*) {
    // "1", "01" and "1x" give kBmp; "2", "-1", "bmp" and an empty text all give kText, so no value
    // of Type is refused.
    out->inputKind =
        std::strtol(text.c_str(), nullptr, 10) == 1 ? InputKind::kBmp : InputKind::kText;
    return true;
}

// Filename and Type are the two positionals that do not come from the parameter table;
// buildPositionals puts this one first and Type last.
const ParameterRow kFileNameRow = {
    "Filename",
    "the input image: a BMP file (Type 1, 8 or 24 bits, uncompressed) or the name of a "
    "text matrix file without its \".bin\" (other Types); with --gdal any raster that GDAL "
    "reads",
    checkFileName};
const ParameterRow kTypeRow = {
    "Type", "input kind: 1 = BMP file, any other value = text matrix file; ignored with --gdal",
    checkType};

// A classic positional of the filter's parameter table: its check and its
// messages are the row's.
ParameterRow positionalOf(const FilterParameterRow& row) {
    // The returned check holds a reference to the row, not a copy, and runs after this function
    // has returned. The row must therefore outlive the ParameterRow: pass an element of a table
    // that stays alive, not a temporary.
    return {row.positional, row.positionalHelp,
            [&row](const std::string& text, RunParameters* out, std::string* error) {
                ParameterValue value;
                // A failed read returns before row.set, so a refused text does not reach the run's
                // parameters.
                if (!readParameterText(row, text, row.positional, &value, error)) return false;
                row.set(*out, value);
                return true;
            }};
}

// Only records the request: nothing is printed from here, the value is ignored, and giving the
// option twice equals giving it once.
bool setHelp(OptionSettings& settings, const std::string&, std::string*) {
    settings.help = true;
    return true;
}

bool setVersion(OptionSettings& settings, const std::string&, std::string*) {
    settings.version = true;
    return true;
}

bool setGdal(OptionSettings& settings, const std::string&, std::string* error) {
    // The support test comes first, so in a build without GDAL the option ends in the error line
    // and settings.gdal is left as it was.
    if (!gdalSupported()) {
        *error = kNoGdalSupport;
        return false;
    }
    settings.gdal = true;
    return true;
}

// A single number is checked at once, as the classic form always has; a
// list ("1,2") only the named form takes, so its check waits for the form.
bool setBand(OptionSettings& settings, const std::string& value, std::string* error) {
    const std::string classicError =
        "Error: --band must be an integer from 1 to " + std::to_string(INT32_MAX) + "!";
    // The raw text is kept before any check, in command line order and together with the entries
    // of --bands. "--band 1 --band 3" thus leaves two entries here, while settings.band holds only
    // the last number, 3.
    settings.bandOptions.push_back({"--band", value});
    settings.bandGiven = true;
    // For "1,2" the classic form's error is stored, not reported, and settings.band keeps its
    // value. The elements are not looked at, so "1,x" also passes this point and has to be refused
    // when the list is resolved.
    if (value.find(',') != std::string::npos) {
        if (settings.classicBandError.empty()) settings.classicBandError = classicError;
        return true;
    }
    std::int64_t band = 0;
    // The range is tested in 64 bits, before the cast to int: 2147483648 fits into `band` and is
    // refused here, where a cast first would have changed its value.
    if (!readDecimalInteger(value, &band) || band < 1 || band > INT32_MAX) {
        *error = classicError;
        return false;
    }
    settings.band = static_cast<int>(band);
    return true;
}

bool setFloat(OptionSettings& settings, const std::string&, std::string* error) {
    // --float writes a GeoTIFF, so it needs GDAL support even when the input itself is not read
    // through GDAL.
    if (!gdalSupported()) {
        *error = kNoGdalSupport;
        return false;
    }
    settings.floatOutput = true;
    return true;
}

bool setProgress(OptionSettings& settings, const std::string&, std::string*) {
    settings.progress = true;
    return true;
}

bool setThreads(OptionSettings& settings, const std::string& value, std::string* error) {
    std::int64_t n = 0;
    // 0 is refused although StagePath uses it for all threads: leaving the option out is the way
    // to ask for that. The upper bound also keeps the cast to int below within range.
    if (!readDecimalInteger(value, &n) || n < 1 || n > kMaxThreads) {
        *error =
            "Error: --threads must be an integer from 1 to " + std::to_string(kMaxThreads) + "!";
        return false;
    }
    settings.threads = static_cast<int>(n);
    return true;
}

bool setReference(OptionSettings& settings, const std::string&, std::string*) {
    settings.reference = true;
    return true;
}

bool setStats(OptionSettings& settings, const std::string&, std::string*) {
    settings.stats = true;
    return true;
}

bool setLooks(OptionSettings& settings, const std::string& value, std::string* error) {
    // Unlike namedOnly, which just remembers an option's name for an error line, this switches the
    // settings to the named form. It happens before the value is checked, so it stays set when the
    // value is refused.
    settings.named = true;
    if (value == "auto") {
        settings.looksAuto = true;
        // The last --looks wins, so both branches write both fields: "--looks 4 --looks auto" ends
        // with looksAuto true and looks 0, the reverse order with looksAuto false and looks 4.
        settings.looks = 0.0;
        return true;
    }
    float looks = 0.0f;
    // The comparison is negated rather than written as looks <= 0, because a NaN fails every
    // ordered comparison and would slip through the plain form.
    if (!readDecimalFloat(value, &looks) || !(looks > 0.0f)) {
        *error = "Error: --looks must be a positive decimal number or auto!";
        return false;
    }
    settings.looksAuto = false;
    // The number was read in single precision and is only widened here: 2.7 becomes about
    // 2.70000005, not the double nearest to 2.7. Comparisons with double constants must allow for
    // that.
    settings.looks = static_cast<double>(looks);
    return true;
}

// Marks an option that only the named form takes, for the classic form's
// error line.
void namedOnly(OptionSettings& settings, std::string_view name) {
    // Only the first such option is remembered: "--fast --json" leaves "--fast". An empty string
    // means that none was given, so `name` must not be empty.
    if (settings.namedOnly.empty()) settings.namedOnly = std::string(name);
}

// The value is stored unchecked, whether "all", a list or anything else, so this setter cannot
// fail. settings.band is not changed; code that reads only that field would miss the selection.
bool setBands(OptionSettings& settings, const std::string& value, std::string*) {
    namedOnly(settings, "--bands");
    settings.bandOptions.push_back({"--bands", value});
    settings.bandGiven = true;
    return true;
}

bool setJoint(OptionSettings& settings, const std::string&, std::string*) {
    namedOnly(settings, "--joint");
    settings.joint = true;
    return true;
}

// The option's name is a template argument, so each spelling gets its own plain function with the
// signature the table expects, and the error line and the namedOnly record carry the spelling the
// user typed.
template <const char* kName>
bool setOutputType(OptionSettings& settings, const std::string& value, std::string* error) {
    namedOnly(settings, kName);
    // The Given flag is set only after a successful parse. It tells an explicit "--ot Float32"
    // from no option at all, which the type alone could not, Float32 being the default.
    if (!parseOutputType(kName, value, &settings.outputType, error)) return false;
    settings.outputTypeGiven = true;
    return true;
}
// Named arrays are needed because a string literal can not be a template argument; these have
// static storage, so their addresses can.
constexpr char kOtName[] = "--ot";
constexpr char kOutputTypeName[] = "--output-type";

bool setSpeckleCorrelation(OptionSettings& settings, const std::string& value, std::string* error) {
    namedOnly(settings, "--speckle-correlation");
    float r = 0.0f;
    // The accepted range is half open: 0 passes, 1 does not. The negation around the whole range
    // also refuses a NaN.
    if (!readDecimalFloat(value, &r) || !(r >= 0.0f && r < 1.0f)) {
        *error =
            "Error: --speckle-correlation must be a decimal number from 0 (white speckle) up "
            "to, not including, 1!";
        return false;
    }
    settings.speckleCorrelation = static_cast<double>(r);
    // 0 is a valid correlation, so the value alone can not show whether the option was given; this
    // flag does.
    settings.speckleCorrelationGiven = true;
    return true;
}

// A finite decimal number in double precision, so that an integer band's
// 65535 or a uint32 band's 4294967295 is exact and a float64 band's -1e300
// is accepted, with readDecimalFloat's syntax (no blanks, no hexadecimal);
// or "nan" in any case.
bool setNoData(OptionSettings& settings, const std::string& value, std::string* error) {
    namedOnly(settings, "--nodata");
    std::string lower = value;
    // The cast matters: std::tolower is undefined for a negative value other than EOF, which a
    // non-ASCII byte is where char is signed.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only the bare word matches. "NaN" and "NAN" are accepted, but "-nan" goes on to the number
    // check, where the character after its sign is no digit, and is refused.
    if (lower == "nan") {
        // A NaN is unequal to itself, so code using this value has to recognise it with
        // std::isnan; comparing pixels with == would match none.
        settings.noData = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    // Skips at most one sign, so that the tests below see the first character of the number. "+-5"
    // is refused because that character is then '-'.
    const std::size_t start = (!value.empty() && (value[0] == '+' || value[0] == '-')) ? 1 : 0;
    // std::strtod alone would accept too much: leading blanks, "inf", "nan" and hexadecimal.
    // Requiring a digit or a point first rules out " 5" and "-inf", and the second part rules out
    // "0x1F" and "-0X1". The size tests keep an empty value, a lone sign and a lone "0" from being
    // read past their end.
    bool decimal = start < value.size() && (isDigit(value[start]) || value[start] == '.') &&
                   !(value.size() > start + 1 && value[start] == '0' &&
                     (value[start + 1] == 'x' || value[start + 1] == 'X'));
    double v = 0.0;
    if (decimal) {
        char* end = nullptr;
        v = std::strtod(value.c_str(), &end);
        // The whole text must be consumed: "12abc" stops at the 'a', and "." converts nothing and
        // leaves `end` at the start. "1e999" overflows to infinity, which isfinite refuses, while
        // a number too small for a double becomes zero or nearly so and is accepted.
        decimal = end == value.c_str() + value.size() && std::isfinite(v);
    }
    if (!decimal) {
        *error =
            "Error: --nodata must be a finite decimal number or nan (the value of the input's "
            "pixels that hold no data)!";
        return false;
    }
    settings.noData = v;
    return true;
}

bool setFast(OptionSettings& settings, const std::string&, std::string*) {
    namedOnly(settings, "--fast");
    settings.fast = true;
    return true;
}

bool setText(OptionSettings& settings, const std::string&, std::string*) {
    namedOnly(settings, "--text");
    settings.textInput = true;
    return true;
}

bool setInput(OptionSettings& settings, const std::string& value, std::string* error) {
    // The match is exact and case sensitive, so "Intensity" is refused. There is no namedOnly call
    // because both forms take this option.
    if (value == "amplitude") {
        settings.domain = InputDomain::kAmplitude;
    } else if (value == "intensity") {
        settings.domain = InputDomain::kIntensity;
    } else {
        *error = "Error: --input must be amplitude or intensity!";
        return false;
    }
    return true;
}

bool setOutput(OptionSettings& settings, const std::string& value, std::string* error) {
    namedOnly(settings, "--output");
    // Only an empty name is caught here; the extension and the folder are not examined at this
    // point.
    if (value.empty()) {
        *error = "Error: --output needs a file name!";
        return false;
    }
    settings.output = value;
    settings.outputGiven = true;
    return true;
}

bool setCreationOption(OptionSettings& settings, const std::string& value, std::string* error) {
    namedOnly(settings, "--co");
    const std::size_t equals = value.find('=');
    // The name before the first '=' must not be empty, so "=YES" is refused. "TILED=" with an
    // empty value passes, and so does "A=B=C", since further '=' signs belong to the value.
    if (equals == std::string::npos || equals == 0) {
        *error = "Error: --co must be NAME=VALUE (a GDAL creation option)!";
        return false;
    }
    // The text is appended whole, and repeats of one name are all kept in the order given;
    // resolving them against each other and the defaults is left to the reader of the list.
    settings.creationOptions.push_back(value);
    return true;
}

bool setJson(OptionSettings& settings, const std::string&, std::string*) {
    namedOnly(settings, "--json");
    settings.json = true;
    return true;
}

bool setVerbose(OptionSettings& settings, const std::string&, std::string*) {
    namedOnly(settings, "--verbose");
    settings.verbose = true;
    return true;
}

bool setQuietWarnings(OptionSettings& settings, const std::string&, std::string*) {
    namedOnly(settings, "--quiet-warnings");
    settings.quietWarnings = true;
    return true;
}

// Unlike setQuietWarnings this makes no namedOnly call, so the option does not count against the
// classic form.
bool setAllowNetwork(OptionSettings& settings, const std::string&, std::string*) {
    settings.allowNetwork = true;
    return true;
}

bool setQuiet(OptionSettings& settings, const std::string&, std::string*) {
    settings.quiet = true;
    return true;
}

// The options before the filter's parameters in --help, and after them.
const OptionRow kLeadingOptions[] = {
    {"--help", "", "print this help and exit", setHelp},
    {"--version", "", "print the version and exit", setVersion},
    {"--looks", "L",
     "the named form: filter INPUT, an image of L looks (any positive number, fractional "
     "too), with the recommended setting for L (below): the measured row at or below L, "
     "the row of 1 below 1, the row of 16 above 16; auto estimates L (and the speckle "
     "correlation) from the image's most homogeneous areas and takes the row nearest to it "
     "(boundaries at sqrt(L1 L2))",
     setLooks},
    {"--speckle-correlation", "R",
     "(named form) the lag-1 intensity correlation of the speckle's neighbouring pixels, 0 "
     "(white) to below 1; the recommended setting follows it (the shift measured at 0.55, in "
     "proportion up to 0.55; below 0.1 the white setting), and it is recorded with the "
     "result; --looks auto estimates it when not given",
     setSpeckleCorrelation},
    {"--fast", "", "(named form) the faster recommended setting for L", setFast},
};

// Each row gives the option's name, the name of its value (empty for a switch), the help text and
// the setter. Ranges in the help are plain text: --threads spells out its limit while setThreads
// tests kMaxThreads, so the two must be changed together. The short form -o has no row here.
const OptionRow kTrailingOptions[] = {
    {"--output", "PATH",
     "(named form; also -o) write the result exactly at PATH and nothing else: .tif or .tiff "
     "a float32 GeoTIFF, .bmp the 8-bit BMP; any other extension, a missing or unwritable "
     "folder or a directory is refused before anything is read; without it the result goes "
     "into the run directory",
     setOutput},
    {"--co", "NAME=VALUE",
     "(named form) a GDAL creation option of the GeoTIFF result, repeatable; each replaces "
     "the default of its name among TILED=YES BLOCKXSIZE=256 BLOCKYSIZE=256 COMPRESS=DEFLATE "
     "PREDICTOR=3 BIGTIFF=IF_SAFER (TILED=NO drops the block sizes, a compression without a "
     "predictor drops PREDICTOR); TFW, WORLDFILE, RPB and RPCTXT, which write side files, are "
     "refused",
     setCreationOption},
    {"--text", "",
     "(named form) INPUT is a text matrix file, its name ending in .bin; without --text a "
     "name ending in .bmp is read as BMP and any other through GDAL",
     setText},
    {"--input", "KIND",
     "amplitude (default) or intensity, in both forms: intensities are filtered as their "
     "square roots and the result squared back, so it stays intensity; a negative intensity "
     "is an error",
     setInput},
    {"--nodata", "V",
     "(named form) the input's pixels equal to V (a decimal number, or nan for its NaN "
     "pixels) hold no data, in place of the band's own nodata value: they enter the filter "
     "as a band's nodata pixels do, are left out of the --looks auto estimate, and leave as "
     "V, the GeoTIFF result's nodata value (a BMP result shows them as 0); for any input "
     "kind, compared as GDAL's band value would be (float32 bands in single precision)",
     setNoData},
    {"--json", "",
     "(named form) print one JSON object describing the run on standard output: input, "
     "output (and float_output with --float), band, looks, parameters, domain, nodata "
     "(--nodata: a number, \"nan\" or null), seconds, warnings (the run's warning lines, "
     "a list), peak_rss_kib; with --looks auto also looks_estimated and speckle_estimate, "
     "with it or --speckle-correlation speckle_correlation",
     setJson},
    {"--verbose", "",
     "(named form) print the setting the run filters with (the six numbers, K, the passes, "
     "the false alarm and the aggregation), the band, the speckle's estimate and a streamed "
     "run's strips on standard error",
     setVerbose},
    {"--quiet-warnings", "",
     "(named form) print no warning line: a given --looks L that the speckle's estimate "
     "contradicts (correlated speckle, or looks far from L), --looks auto finding looks no "
     "radar speckle has (dB data), a GDAL band without a nodata value whose border holds a "
     "large area of zeros; --json still lists them in \"warnings\"",
     setQuietWarnings},
    {"--quiet", "",
     "(classic form) print none of the run's lines; error lines go to standard error", setQuiet},
    {"--gdal", "",
     "read the input through GDAL: any raster it opens (GeoTIFF and others), band 1 or the "
     "--band; integer and float bands as their values, complex bands as their amplitude; "
     "nodata pixels enter the filter as 0 and come out as nodata; the classic form then "
     "ignores Type, the named form reads even a .bmp through GDAL",
     setGdal},
    {"--band", "N",
     "the band read through GDAL, from 1 (default 1); in the classic form only with --gdal; "
     "(named form) repeatable or a list (--band 1,2): each band filtered on its own (its own "
     "--looks auto estimate), all into one GeoTIFF in the order given",
     setBand},
    {"--bands", "all",
     "(named form) every band of the raster, each filtered on its own into one GeoTIFF (a "
     "list N,M,... as --band takes it); without a band option a raster of several bands "
     "gives band 1 and a line on standard error saying so",
     setBands},
    {"--joint", "",
     "(named form) filter the inputs as one stack of co-registered channels (the dates of a "
     "time series): each seed's region is grown once on all of them and every channel is "
     "estimated over it, with the joint setting for that many channels of L looks (--looks "
     "auto: of the fewest looks estimated); several inputs, all of one size and grid, write "
     "one GeoTIFF each, named after the input, into the directory -o names (made when it is "
     "missing); one input with --bands or --band stacks its bands into one GeoTIFF (-o "
     "NAME.tif); not with --passes 2",
     setJoint},
    {"--ot", "TYPE",
     "(named form; also --output-type) the GeoTIFF result's pixels: Float32 (default), "
     "UInt16 or Byte (any case); integer pixels hold the Float32 result rounded to nearest "
     "and clamped to the type's range, no rescaling; a nodata value the type can not hold "
     "is refused",
     setOutputType<kOtName>},
    {"--output-type", "TYPE", "(named form) the same as --ot", setOutputType<kOutputTypeName>},
    {"--float", "",
     "also write the unquantised result as a float32 GeoTIFF \"<base>_T1.tif\" beside the "
     "BMP in the run directory, with the georeferencing and metadata of an input read "
     "through GDAL; not with -o",
     setFloat},
    {"--progress", "",
     "show the progress on standard error even when that is not a terminal, then in a "
     "log-friendly form without carriage returns (on a terminal a bar fitted to its width "
     "is shown anyway)",
     setProgress},
    {"--allow-network", "",
     "also read URLs and GDAL's network file systems (/vsicurl/, /vsis3/, ...); without it "
     "an input, or a source a VRT names, that would reach the network is refused",
     setAllowNetwork},
    {"--threads", "N",
     "filter on N threads, 1 to 4096 (default: one per hardware thread the process may run "
     "on); the result is the "
     "same for every N",
     setThreads},
    {"--reference", "",
     "diagnostic: run the straightforward single-threaded stages, which hold every "
     "pixel's kernel at once (same result, slower, far more memory)",
     setReference},
    {"--stats", "",
     "print one line to standard error at the end: threads, band height, patch comparisons, "
     "weighted terms, seconds of filtering, the threads' shortest and longest time on the "
     "bands and their processor time, and peak resident memory",
     setStats},
};

// The named option of a filter parameter: named form only; checked at once
// unless it stands for a classic positional, which is checked under the
// preset (applyPreset).
OptionRow optionOf(const FilterParameterRow& row, std::size_t index) {
    // The setter captures the row by reference, with the lifetime rule of positionalOf, but the
    // index by value. That index is the row's slot in parameterTexts, which runs parallel to
    // filterParameterRows().
    return {row.option, row.valueName, row.optionHelp,
            [&row, index](OptionSettings& settings, const std::string& value, std::string* error) {
                namedOnly(settings, row.option);
                ParameterValue checked;
                // The parsed value is thrown away: the read serves only to report a bad text at
                // once, and the text itself is what gets stored. For a required row the read is
                // skipped, so a bad text gets through here and must be caught later.
                if (!row.required() && !readParameterText(row, value, row.option, &checked, error))
                    return false;
                // The first parameter option sizes the list to one slot per table row; later calls
                // ask for the same size and leave stored texts alone. A repeated option overwrites
                // its own slot, so the last one wins.
                settings.parameterTexts.resize(filterParameterRows().size());
                settings.parameterTexts[index] = value;
                return true;
            }};
}

// The result keeps one order: leading options, then the filter's parameters in table order, then
// the trailing options.
std::vector<OptionRow> buildOptions() {
    std::vector<OptionRow> options(std::begin(kLeadingOptions), std::end(kLeadingOptions));
    // The setters made below keep references to these rows after `rows` is gone, so
    // filterParameterRows() has to give a view of a lasting table and not a container of its own.
    const auto rows = filterParameterRows();
    // `i` counts all rows, also those without an option name. If row 0 has none, row 1 still gets
    // index 1; numbering only the named options would store texts in the wrong slots.
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (!rows[i].option.empty()) options.push_back(optionOf(rows[i], i));
    options.insert(options.end(), std::begin(kTrailingOptions), std::end(kTrailingOptions));
    return options;
}

// The order follows the classic command line, where an argument is known by its place alone.
// Adding, removing or moving a table row that has a positional name shifts the arguments after it.
std::vector<ParameterRow> buildPositionals() {
    std::vector<ParameterRow> positionals = {kFileNameRow};
    for (const FilterParameterRow& row : filterParameterRows())
        if (!row.positional.empty()) positionals.push_back(positionalOf(row));
    positionals.push_back(kTypeRow);
    return positionals;
}

}  // namespace

// The table is built on the first call, and the initialisation of a local static is thread safe.
// The vector is const and lives until the program ends, so the span and references to its rows
// stay valid between calls.
std::span<const OptionRow> optionTable() {
    static const std::vector<OptionRow> options = buildOptions();
    return options;
}

// Built once in the same way, separately from the options, so asking for one table does not build
// the other.
std::span<const ParameterRow> parameterTable() {
    static const std::vector<ParameterRow> positionals = buildPositionals();
    return positionals;
}
