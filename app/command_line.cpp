#include "app/command_line.h"

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "filter/presets.h"
#include "imageio/gdal_raster.h"

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// --- checks of the eight positionals -------------------------------------

bool checkFileName(const std::string& text, RunParameters* out, std::string*) {
    out->fileName = text;
    return true;
}

bool checkEnl(const std::string& text, RunParameters* out, std::string* error) {
    if (!readDecimalFloat(text, &out->enl)) {
        *error = "Error: ENL must be a finite decimal number!";
        return false;
    }
    // The region growing truncates 2*ENL to an int exponent and takes its
    // magnitude: 2*ENL must stay strictly inside the int range.
    if (std::fabs(out->enl) >= 1073741824.0f) {
        *error = "Error: ENL must be greater than -1073741824 and less than 1073741824!";
        // The check is made on the single-precision value the filter uses;
        // a decimal just inside the range can round onto its end.
        if (std::fabs(std::strtod(text.c_str(), nullptr)) < 1073741824.0)
            *error =
                "Error: ENL must be greater than -1073741824 and less than 1073741824 in "
                "single precision, where " +
                text + " rounds to " + (out->enl < 0 ? "-" : "") + "1073741824!";
        return false;
    }
    return true;
}

bool checkThreshold(const std::string& text, RunParameters* out, std::string* error) {
    if (!readDecimalFloat(text, &out->threshold)) {
        *error = "Error: T must be a finite decimal number!";
        return false;
    }
    return true;
}

bool checkH(const std::string& text, RunParameters* out, std::string* error) {
    if (!readDecimalFloat(text, &out->h)) {
        *error = "Error: h must be a finite decimal number!";
        return false;
    }
    // Every kernel weight is exp(-q / (h*h)) normalised by their sum: with
    // h*h == 0 they are all 0/0, with h*h infinite they are all 1 or NaN.
    const float hSquared = out->h * out->h;
    if (hSquared == 0.0f) {
        *error = "Error: h must not be 0 nor so small that h*h is 0 in single precision!";
        return false;
    }
    if (!std::isfinite(hSquared)) {
        *error = "Error: h must not be so large that h*h is infinite in single precision!";
        return false;
    }
    return true;
}

bool checkKernelRadius(const std::string& text, RunParameters* out, std::string* error) {
    if (!readDecimalFloat(text, &out->kernelRadius)) {
        *error = "Error: KerR must be a finite decimal number!";
        return false;
    }
    // The same expression as the structure estimation's window half size, so
    // that the check and the stage can never disagree.
    const double half = static_cast<double>(out->kernelRadius) * 6.0 + 0.5;
    if (half < 1.0) {
        *error =
            "Error: KerR must be at least 1/12, so that its window half size (int)(KerR*6+0.5) "
            "is at least 1!";
        return false;
    }
    if (half >= kMaxHalf + 1.0) {
        *error =
            "Error: KerR must be so small that its window half size (int)(KerR*6+0.5) is at "
            "most " +
            std::to_string(kMaxHalf) + "!";
        return false;
    }
    return true;
}

// Windowsize and Patchsize share their rules; `name` goes into the messages.
bool checkSide(const std::string& text, std::string_view name, int* side, std::string* error) {
    std::int64_t value = 0;
    if (!readDecimalInteger(text, &value)) {
        *error = "Error: " + std::string(name) + " must be a decimal integer!";
        return false;
    }
    if (value < 1 || value % 2 == 0) {
        *error = "Error: " + std::string(name) + " must be an odd integer of at least 1!";
        return false;
    }
    if (value > kMaxSide) {
        *error =
            "Error: " + std::string(name) + " must be at most " + std::to_string(kMaxSide) + "!";
        return false;
    }
    *side = static_cast<int>(value);
    return true;
}

bool checkWindowSize(const std::string& text, RunParameters* out, std::string* error) {
    return checkSide(text, "Windowsize", &out->windowSize, error);
}

bool checkPatchSize(const std::string& text, RunParameters* out, std::string* error) {
    return checkSide(text, "Patchsize", &out->patchSize, error);
}

// Type keeps its historical atoi reading: the leading integer, 0 for text
// that does not begin with one. strtol is used for its defined behaviour on
// overflow (it saturates, so a huge number never reads as 1).
bool checkType(const std::string& text, RunParameters* out, std::string*) {
    out->inputKind =
        std::strtol(text.c_str(), nullptr, 10) == 1 ? InputKind::kBmp : InputKind::kText;
    return true;
}

// The names the classic checks use in their messages, by override.
constexpr std::string_view kPositionalNames[kOverrideCount] = {"ENL",  "T",          "h",
                                                               "KerR", "Windowsize", "Patchsize"};
constexpr std::string_view kOverrideNames[kOverrideCount] = {
    "--enl", "--threshold", "--bandwidth", "--kernel-radius", "--window", "--patch"};

const std::array<ParameterRow, 8> kParameters = {{
    {"Filename",
     "the input image: a BMP file (Type 1, 8 or 24 bits, uncompressed) or the name of a "
     "text matrix file without its \".bin\" (other Types); with --gdal any raster that GDAL "
     "reads",
     checkFileName},
    {"ENL",
     "the exponent of the similarity: the patch similarity is raised to the power 2*ENL, of "
     "which only the integer part counts; not the number of looks L: the recommended settings "
     "take about L/2 for L <= 2 and about L from 3 to 8 (typical 0.5 to 12)",
     checkEnl},
    {"T",
     "similarity threshold: a neighbour joins a region when its similarity exceeds T; "
     "similarities lie in 0..1 (best 0.35 to 0.5; lower smooths more, at 0.8 the output is "
     "nearly the input)",
     checkThreshold},
    {"h",
     "bandwidth of the steering kernels, not 0; larger values widen the kernels (best 0.5 "
     "to 0.875, lower for more looks)",
     checkH},
    {"KerR",
     "radius of the directional windows of the structure estimation, at least 1/12; the "
     "window half size is (int)(KerR*6+0.5) (typical 0.75 to 1.25)",
     checkKernelRadius},
    {"Windowsize",
     "side of the square search window of the region growing, odd, at least 1 (typical 9 "
     "to 25; 9 to 11 for single-look images)",
     checkWindowSize},
    {"Patchsize", "side of the square patches that are compared, odd, at least 1 (typical 3 to 7)",
     checkPatchSize},
    {"Type", "input kind: 1 = BMP file, any other value = text matrix file; ignored with --gdal",
     checkType},
}};

bool setHelp(OptionSettings& settings, const std::string&, std::string*) {
    settings.help = true;
    return true;
}

bool setVersion(OptionSettings& settings, const std::string&, std::string*) {
    settings.version = true;
    return true;
}

bool setGdal(OptionSettings& settings, const std::string&, std::string* error) {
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
    settings.bandOptions.push_back({"--band", value});
    settings.bandGiven = true;
    if (value.find(',') != std::string::npos) {
        if (settings.classicBandError.empty()) settings.classicBandError = classicError;
        return true;
    }
    std::int64_t band = 0;
    if (!readDecimalInteger(value, &band) || band < 1 || band > INT32_MAX) {
        *error = classicError;
        return false;
    }
    settings.band = static_cast<int>(band);
    return true;
}

void namedOnly(OptionSettings& settings, std::string_view name);

bool setBands(OptionSettings& settings, const std::string& value, std::string*) {
    namedOnly(settings, "--bands");
    settings.bandOptions.push_back({"--bands", value});
    settings.bandGiven = true;
    return true;
}

template <const char* kName>
bool setOutputType(OptionSettings& settings, const std::string& value, std::string* error) {
    namedOnly(settings, kName);
    if (!parseOutputType(kName, value, &settings.outputType, error)) return false;
    settings.outputTypeGiven = true;
    return true;
}
constexpr char kOtName[] = "--ot";
constexpr char kOutputTypeName[] = "--output-type";

bool setFloat(OptionSettings& settings, const std::string&, std::string* error) {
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
    settings.named = true;
    if (value == "auto") {
        settings.looksAuto = true;
        settings.looks = 0.0;
        return true;
    }
    float looks = 0.0f;
    if (!readDecimalFloat(value, &looks) || !(looks > 0.0f)) {
        *error = "Error: --looks must be a positive decimal number or auto!";
        return false;
    }
    settings.looksAuto = false;
    settings.looks = static_cast<double>(looks);
    return true;
}

// Marks an option that only the named form takes, for the classic form's
// error line.
void namedOnly(OptionSettings& settings, std::string_view name) {
    if (settings.namedOnly.empty()) settings.namedOnly = std::string(name);
}

template <ParameterOverride kWhich>
bool setOverride(OptionSettings& settings, const std::string& value, std::string*) {
    static constexpr std::string_view kNames[] = {"--enl",           "--threshold", "--bandwidth",
                                                  "--kernel-radius", "--window",    "--patch"};
    namedOnly(settings, kNames[kWhich]);
    settings.overrides[kWhich] = value;
    settings.overridden[kWhich] = true;
    return true;
}

bool setMinRegion(OptionSettings& settings, const std::string& value, std::string* error) {
    namedOnly(settings, "--min-region");
    std::int64_t k = 0;
    if (!readDecimalInteger(value, &k) || k < 1) {
        *error = "Error: --min-region must be an integer of at least 1!";
        return false;
    }
    if (k > INT32_MAX) {
        *error = "Error: --min-region must be at most " + std::to_string(INT32_MAX) + "!";
        return false;
    }
    settings.minRegion = static_cast<int>(k);
    return true;
}

bool setPasses(OptionSettings& settings, const std::string& value, std::string* error) {
    namedOnly(settings, "--passes");
    std::int64_t n = 0;
    if (!readDecimalInteger(value, &n) || (n != 1 && n != 2)) {
        *error = "Error: --passes must be 1 or 2!";
        return false;
    }
    settings.passes = static_cast<int>(n);
    return true;
}

bool setSecondThreshold(OptionSettings& settings, const std::string& value, std::string* error) {
    namedOnly(settings, "--second-threshold");
    float t = 0.0f;
    if (!readDecimalFloat(value, &t)) {
        *error = "Error: --second-threshold must be a finite decimal number!";
        return false;
    }
    settings.secondThreshold = t;
    return true;
}

// The second pass's ENL under the classic ENL's check, its message naming
// the option.
bool setSecondEnl(OptionSettings& settings, const std::string& value, std::string* error) {
    namedOnly(settings, "--second-enl");
    RunParameters checked;
    if (!checkEnl(value, &checked, error)) {
        const std::string from = "Error: ENL ";
        if (error->rfind(from, 0) == 0)
            *error = "Error: --second-enl " + error->substr(from.size());
        return false;
    }
    settings.secondEnl = checked.enl;
    return true;
}

bool setFalseAlarm(OptionSettings& settings, const std::string& value, std::string* error) {
    namedOnly(settings, "--false-alarm");
    float pfa = 0.0f;
    if (!readDecimalFloat(value, &pfa) || !(pfa == 0.0f || (pfa > 0.0f && pfa < 0.5f))) {
        *error =
            "Error: --false-alarm must be a decimal number above 0 and below 0.5 (the share of "
            "speckle pixels taken for strong scatterers), or 0 for no scatterer class!";
        return false;
    }
    settings.falseAlarm = pfa;
    return true;
}

bool setAggregate(OptionSettings& settings, const std::string& value, std::string* error) {
    namedOnly(settings, "--aggregate");
    std::int64_t n = 0;
    if (!readDecimalInteger(value, &n) || (n != 0 && n != 1)) {
        *error = "Error: --aggregate must be 0 or 1!";
        return false;
    }
    settings.aggregate = static_cast<int>(n);
    return true;
}

bool setSpeckleCorrelation(OptionSettings& settings, const std::string& value, std::string* error) {
    namedOnly(settings, "--speckle-correlation");
    float r = 0.0f;
    if (!readDecimalFloat(value, &r) || !(r >= 0.0f && r < 1.0f)) {
        *error =
            "Error: --speckle-correlation must be a decimal number from 0 (white speckle) up "
            "to, not including, 1!";
        return false;
    }
    settings.speckleCorrelation = static_cast<double>(r);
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
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "nan") {
        settings.noData = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    const std::size_t start = (!value.empty() && (value[0] == '+' || value[0] == '-')) ? 1 : 0;
    bool decimal = start < value.size() && (isDigit(value[start]) || value[start] == '.') &&
                   !(value.size() > start + 1 && value[start] == '0' &&
                     (value[start + 1] == 'x' || value[start + 1] == 'X'));
    double v = 0.0;
    if (decimal) {
        char* end = nullptr;
        v = std::strtod(value.c_str(), &end);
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
    if (equals == std::string::npos || equals == 0) {
        *error = "Error: --co must be NAME=VALUE (a GDAL creation option)!";
        return false;
    }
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

bool setAllowNetwork(OptionSettings& settings, const std::string&, std::string*) {
    settings.allowNetwork = true;
    return true;
}

bool setQuiet(OptionSettings& settings, const std::string&, std::string*) {
    settings.quiet = true;
    return true;
}

const std::array<OptionRow, 36> kOptions = {{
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
    {"--enl", "ENL",
     "(named form) override ENL, under the same check as the classic ENL; errors name the "
     "option",
     setOverride<kOverrideEnl>},
    {"--threshold", "T", "(named form) override T", setOverride<kOverrideT>},
    {"--bandwidth", "h", "(named form) override h", setOverride<kOverrideH>},
    {"--kernel-radius", "KerR", "(named form) override KerR", setOverride<kOverrideKerR>},
    {"--window", "N", "(named form) override Windowsize", setOverride<kOverrideWindow>},
    {"--patch", "N", "(named form) override Patchsize", setOverride<kOverridePatch>},
    {"--min-region", "K",
     "(named form) complete every region that grew to fewer than K pixels with the most "
     "similar pixels of its search window before the estimate, so that no seed keeps its "
     "raw value (an isolated speckle spike) for K >= 2; an integer of at least 1, 1 (the "
     "classic filter) unless the setting says otherwise; applies in both passes",
     setMinRegion},
    {"--passes", "N",
     "(named form) 1, or 2 for a guided second pass: its similarities (structure, kernels, "
     "patches) are computed on the first pass's result, while it still averages the input "
     "over its regions; pays on fine texture at several looks",
     setPasses},
    {"--second-threshold", "T", "(named form) T of the second pass (default 0.6)",
     setSecondThreshold},
    {"--second-enl", "ENL", "(named form) ENL of the second pass, under the ENL check (default 16)",
     setSecondEnl},
    {"--false-alarm", "P",
     "(named form) strong scatterers as a class of their own: a pixel brighter than L-look "
     "speckle of its background would be with probability P (0 < P < 0.5) forms regions "
     "with such pixels only, and the other regions neither take it in nor compare patches "
     "with it at its own brightness, so that point targets keep their peak without a ring "
     "or a halo; 0: no such class; default: the setting's",
     setFalseAlarm},
    {"--aggregate", "N",
     "(named form) 1: every region's estimate goes to each of its members, weighted by "
     "|R|^-1/2, and each pixel's result is the root of the weighted mean; 0: each pixel "
     "takes its own region's estimate; default: the setting's",
     setAggregate},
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
     "(--nodata: a number, \"nan\" or null), seconds, "
     "peak_rss_kib; with --looks auto also looks_estimated and speckle_estimate, with it or "
     "--speckle-correlation speckle_correlation",
     setJson},
    {"--verbose", "", "(named form) print the classic form's console lines", setVerbose},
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
}};

}  // namespace

FilterParameters RunParameters::filterParameters() const {
    FilterParameters p;
    p.enl = enl;
    p.threshold = threshold;
    p.h = h;
    p.kernelRadius = kernelRadius;
    p.windowSize = windowSize;
    p.patchSize = patchSize;
    p.minRegion = minRegion;
    p.passes = passes;
    p.secondThreshold = secondThreshold;
    p.secondEnl = secondEnl;
    p.scattererLooks = scattererLooks;
    p.scattererFalseAlarm = scattererFalseAlarm;
    p.aggregate = aggregate;
    return p;
}

bool RunParameters::paddedImageFits(int rows, int cols) const {
    const std::int64_t margin = largestMargin();
    const std::int64_t paddedRows = rows + 2 * margin;
    const std::int64_t paddedCols = cols + 2 * margin;
    return paddedRows <= INT32_MAX && paddedCols <= INT32_MAX &&
           paddedRows * paddedCols <= INT32_MAX;
}

std::span<const OptionRow> optionTable() { return kOptions; }

std::span<const ParameterRow, 8> parameterTable() { return kParameters; }

bool readDecimalFloat(const std::string& text, float* value) {
    if (text.empty()) return false;
    // strtod would skip leading blanks and read hexadecimal, infinities and
    // NaNs: only a plain decimal number that fills the argument is accepted.
    std::size_t start = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (start == text.size()) return false;
    if (!isDigit(text[start]) && text[start] != '.') return false;
    if (text.size() > start + 1 && text[start] == '0' &&
        (text[start + 1] == 'x' || text[start + 1] == 'X'))
        return false;
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return false;
    if (!std::isfinite(d) || std::fabs(d) > FLT_MAX) return false;
    *value = static_cast<float>(d);
    return true;
}

bool readDecimalInteger(const std::string& text, std::int64_t* value) {
    std::size_t start = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    if (start == text.size()) return false;
    if (!std::all_of(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(), isDigit))
        return false;
    const bool negative = text[0] == '-';
    // from_chars takes no '+'; the digits are read unsigned and the sign
    // applied afterwards so that out-of-range values can saturate.
    std::uint64_t magnitude = 0;
    const char* first = text.data() + start;
    const char* last = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(first, last, magnitude);
    constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
    if (ec == std::errc::result_out_of_range || magnitude > kMax) {
        *value = negative ? std::numeric_limits<std::int64_t>::min() : kMax;
        return true;
    }
    *value =
        negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
}

bool separateOptions(const std::vector<std::string>& args, std::span<const OptionRow> options,
                     OptionSettings* settings, std::vector<std::string>* positionals,
                     std::string* error) {
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // "-o" is the one short option, --output's.
        const std::string arg = !optionsEnded && args[i] == "-o" ? "--output" : args[i];
        if (optionsEnded || arg.rfind("--", 0) != 0) {
            positionals->push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // "--name=value" gives the value in the same argument.
        const std::size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const auto option = std::find_if(options.begin(), options.end(),
                                         [&](const OptionRow& o) { return o.name == name; });
        if (option == options.end()) {
            *error = "Error: unknown option " + arg + "!";
            return false;
        }
        std::string value;
        if (option->valueName.empty()) {
            if (equals != std::string::npos) {
                *error = "Error: option " + name + " takes no value!";
                return false;
            }
        } else if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            *error =
                "Error: option " + name + " needs a value " + std::string(option->valueName) + "!";
            return false;
        }
        if (!option->apply(*settings, value, error)) return false;
    }
    return true;
}

std::string outputExtension(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string ext = path.substr(dot);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

namespace {

bool endsWithIgnoringCase(const std::string& s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        const char c = s[s.size() - suffix.size() + i];
        if (std::tolower(static_cast<unsigned char>(c)) != suffix[i]) return false;
    }
    return true;
}

// The named form's band options, read (not yet against the raster); several
// bands need one GeoTIFF to hold them. False with the one line.
bool namedBandsCheck(OptionSettings* given, std::string* error) {
    OptionSettings& settings = *given;
    if (settings.bandOptions.empty()) return true;
    BandSelection selection;
    if (!parseBandOptions(settings.bandOptions, &selection, error)) return false;
    if (selection.bands.size() == 1) {
        settings.band = selection.bands[0];
        return true;
    }
    // --bands all is checked once the raster's bands are known: a raster
    // of one band is the run of one band.
    if (selection.all) return true;
    *error = severalBandsOutputError(settings);
    return error->empty();
}

}  // namespace

std::string severalBandsOutputError(const OptionSettings& settings) {
    if (settings.outputGiven && outputExtension(settings.output) != ".bmp") return "";
    return settings.outputGiven
               ? "Error: the output " + settings.output +
                     " is a BMP, which holds one grey band: give -o NAME.tif for several bands!"
               : "Error: several bands go into one GeoTIFF: give -o NAME.tif!";
}

namespace {

CommandLine parseNamedForm(const OptionSettings& given,
                           const std::vector<std::string>& positionals) {
    CommandLine result;
    result.errorsToStderr = true;
    OptionSettings settings = given;
    if (positionals.size() != 1) {
        result.error =
            "Error: with --looks give exactly one input file (the six numbers are "
            "options there, for example --window 15)!";
        return result;
    }
    if (settings.quiet) {
        result.error = "Error: --quiet is for the classic form; the named form is quiet already!";
        return result;
    }
    RunParameters& p = result.parameters;
    p.fileName = positionals[0];
    settings.inputName = positionals[0];
    // With --looks auto the row of the smallest looks stands in until the
    // image is read; the overrides are checked now all the same.
    SpeckleModel model;
    model.looks = settings.looks;
    model.correlation = settings.speckleCorrelation;
    model.correlationGiven = settings.speckleCorrelationGiven;
    if (!applyPreset(model, settings, &p, &result.error)) return result;
    // The input kind: a text matrix when asked for, a BMP by its name, any
    // other file through GDAL.
    if (settings.textInput) {
        if (!endsWithIgnoringCase(p.fileName, ".bin") || p.fileName.size() == 4) {
            result.error = "Error: the text matrix file " + p.fileName + " must end in .bin!";
            return result;
        }
        p.fileName.resize(p.fileName.size() - 4);
        p.inputKind = InputKind::kText;
    } else if (endsWithIgnoringCase(p.fileName, ".bmp") && !settings.gdal) {
        p.inputKind = InputKind::kBmp;
    } else {
        if (!gdalSupported()) {
            result.error = "Error: " + p.fileName +
                           " would be read through GDAL, which this build does not have (give "
                           "a .bmp file, or --text for a text matrix)!";
            return result;
        }
        p.inputKind = InputKind::kGdal;
    }
    if (settings.bandGiven && p.inputKind != InputKind::kGdal) {
        result.error = "Error: --band is for rasters read through GDAL!";
        return result;
    }
    if (!namedBandsCheck(&settings, &result.error)) return result;
    if (settings.outputGiven) {
        const std::string ext = outputExtension(settings.output);
        if (ext != ".tif" && ext != ".tiff" && ext != ".bmp") {
            result.error = "Error: the output " + settings.output +
                           " must end in .tif or .tiff (float32 GeoTIFF) or .bmp (8-bit BMP)!";
            return result;
        }
        if (ext != ".bmp" && !gdalSupported()) {
            result.error = "Error: the output " + settings.output +
                           " is a GeoTIFF, which this build without GDAL cannot write!";
            return result;
        }
        if (settings.floatOutput) {
            result.error =
                "Error: --float and --output exclude each other: the output's "
                "extension chooses the file written!";
            return result;
        }
    }
    if (settings.outputTypeGiven &&
        !(settings.floatOutput ||
          (settings.outputGiven && outputExtension(settings.output) != ".bmp"))) {
        result.error = "Error: --ot needs a GeoTIFF result (-o with .tif or .tiff, or --float)!";
        return result;
    }
    if (!settings.creationOptions.empty() &&
        !(settings.floatOutput ||
          (settings.outputGiven && outputExtension(settings.output) != ".bmp"))) {
        result.error = "Error: --co needs a GeoTIFF result (-o with .tif or .tiff, or --float)!";
        return result;
    }
    result.options = settings;
    result.action = CommandLine::Action::kRun;
    return result;
}

}  // namespace

bool applyPreset(const SpeckleModel& model, const OptionSettings& settings, RunParameters* p,
                 std::string* error) {
    // The row of the looks, adapted to the speckle's correlation (white
    // speckle, or a correlation below kWhiteBelow, keeps the row as it is).
    // The correlation is taken in single precision, as the result records
    // it and --speckle-correlation reads it, so that giving the recorded
    // estimate repeats the run.
    // An estimated L takes the row nearest to it, a given L the row below.
    const double rho = static_cast<float>(model.correlation);
    const LooksPreset& row =
        model.looksEstimated ? presetNearest(model.looks) : presetFor(model.looks);
    const FilterParameters preset = correlatedParameters(
        presetParameters(row, settings.fast), correlatedShiftsFor(row.looks), rho, settings.fast);
    p->enl = preset.enl;
    p->threshold = preset.threshold;
    p->h = preset.h;
    p->kernelRadius = preset.kernelRadius;
    p->windowSize = preset.windowSize;
    p->patchSize = preset.patchSize;
    p->minRegion = settings.minRegion.value_or(preset.minRegion);
    p->passes = settings.passes.value_or(preset.passes);
    p->secondThreshold = settings.secondThreshold.value_or(preset.secondThreshold);
    p->secondEnl = settings.secondEnl.value_or(preset.secondEnl);
    // The scatterer test takes the row's L, as every other number of the
    // setting: --looks auto then gives the bytes of --looks at its row, and
    // an L between rows is tested as the row below it, the stricter test
    // (from three looks on the test's 10 dB floor governs anyway).
    p->scattererFalseAlarm = settings.falseAlarm.value_or(preset.scattererFalseAlarm);
    // A second pass asked for replaces the row's scatterer class (the two do
    // not combine); asked for together they are an error.
    const bool scatterers =
        settings.falseAlarm ? *settings.falseAlarm > 0.0f : preset.scatterers() && p->passes == 1;
    p->scattererLooks = scatterers ? static_cast<float>(row.looks) : 0.0f;
    if (!scatterers) p->scattererFalseAlarm = FilterParameters{}.scattererFalseAlarm;
    p->aggregate = settings.aggregate.value_or(preset.aggregate);
    if (scatterers && p->passes != 1) {
        *error =
            "Error: strong scatterers (--false-alarm) work with one pass only: give "
            "--passes 1 or --false-alarm 0!";
        return false;
    }
    // Each override goes through the positional's own check; its message
    // then names the option instead of the positional.
    for (int k = 0; k < kOverrideCount; ++k) {
        if (!settings.overridden[k]) continue;
        if (!parameterTable()[k + 1].check(settings.overrides[k], p, error)) {
            const std::string from = "Error: " + std::string(kPositionalNames[k]) + " ";
            if (error->rfind(from, 0) == 0)
                *error =
                    "Error: " + std::string(kOverrideNames[k]) + " " + error->substr(from.size());
            return false;
        }
    }
    return true;
}

CommandLine parseCommandLine(const std::vector<std::string>& args) {
    CommandLine result;
    OptionSettings settings;
    std::vector<std::string> positionals;
    if (!separateOptions(args, optionTable(), &settings, &positionals, &result.error)) {
        return result;
    }
    // As when --band's check failed among the options.
    if (!settings.named && !settings.classicBandError.empty()) {
        result.error = settings.classicBandError;
        return result;
    }
    if (settings.help) {
        result.action = CommandLine::Action::kShowHelp;
        return result;
    }
    if (settings.version) {
        result.action = CommandLine::Action::kShowVersion;
        return result;
    }
    // A named-form option given without --looks is a named-form mistake:
    // its line goes where the named form sends errors.
    result.errorsToStderr = settings.named || settings.quiet || !settings.namedOnly.empty();
    if (settings.named) return parseNamedForm(settings, positionals);
    if (!settings.namedOnly.empty()) {
        result.error = "Error: " + settings.namedOnly + " needs --looks (the named form)!";
        return result;
    }
    if (settings.bandGiven && !settings.gdal) {
        result.error = "Error: --band needs --gdal!";
        return result;
    }
    const auto parameters = parameterTable();
    if (positionals.size() != parameters.size()) {
        result.error = kUsageLine;
        return result;
    }
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        if (!parameters[i].check(positionals[i], &result.parameters, &result.error)) {
            return result;
        }
    }
    // --gdal reads Filename through GDAL, whatever Type says.
    if (settings.gdal) result.parameters.inputKind = InputKind::kGdal;
    result.options = settings;
    result.action = CommandLine::Action::kRun;
    return result;
}

namespace {

// What a preset's setting adds to its six numbers, "" for the classic filter.
// "  K 9" (the --min-region of a setting), and the second pass when it has
// one.
std::string presetPassesText(const PresetPasses& passes) {
    std::string text = "  K " + std::to_string(passes.minRegion);
    if (passes.passes == 2) {
        char numbers[64];
        std::snprintf(numbers, sizeof numbers, " --passes 2 (T2 %g, ENL2 %g)",
                      static_cast<double>(passes.secondThreshold),
                      static_cast<double>(passes.secondEnl));
        text += numbers;
    }
    // S: the scatterer class at the rate the legend below the rows gives;
    // A: aggregated.
    if (passes.falseAlarm > 0.0f || passes.aggregate != 0) text += " ";
    if (passes.falseAlarm > 0.0f) text += "S";
    if (passes.aggregate != 0) text += "A";
    return text;
}

}  // namespace

std::string helpText() {
    // The first line stays the classic form's usage line, as it always was.
    std::string text = std::string(kUsageLine) + "\n\n";
    text +=
        "Usage:\n"
        "  despeckle --looks L [options] INPUT [-o PATH]\n"
        "  despeckle [options] Filename ENL T h KerR Windowsize Patchsize Type\n"
        "\n"
        "Removes speckle from one band of a radar (SAR) image. The filter works on\n"
        "amplitudes: give intensity (power) data with --input intensity; complex bands\n"
        "(SLC) are read as their amplitude |z| and go in as they are; data in dB must be\n"
        "converted first (amplitude = 10^(dB/20), intensity = 10^(dB/10)).\n"
        "\n"
        "The named form (first line): --looks L picks the recommended setting for an\n"
        "image of L looks, which the options --enl ... --patch override. INPUT is read\n"
        "by its name: a .bmp as BMP, with --text a text matrix \"<name>.bin\", any other\n"
        "through GDAL. With -o the result is written exactly at PATH (.tif or .tiff: a\n"
        "float32 GeoTIFF, .bmp: the 8-bit BMP); without it into the run directory, as in\n"
        "the classic form. A negative amplitude is refused (dB data). On success nothing\n"
        "is printed but the --json object; every error is one line on standard error.\n"
        "\n"
        "Examples:\n"
        "  despeckle --looks 4 scene.tif -o scene_filtered.tif\n"
        "  despeckle --looks 1 --input intensity --band 2 --co COMPRESS=ZSTD \\\n"
        "      s1_grd.tif -o vh_filtered.tif\n";
    std::size_t width = 0;
    for (const ParameterRow& p : parameterTable()) width = std::max(width, p.name.size());
    for (const OptionRow& o : optionTable()) {
        width = std::max(width, o.name.size() + (o.valueName.empty() ? 0 : o.valueName.size() + 1));
    }
    // Name column, then the meaning wrapped at word boundaries to 79 columns
    // with a hanging indent.
    auto addRow = [&](const std::string& name, std::string_view meaning) {
        const std::size_t indent = width + 4;
        std::string line = "  " + name + std::string(width - name.size() + 2, ' ');
        std::size_t pos = 0;
        bool first = true;
        while (pos < meaning.size()) {
            std::size_t next = meaning.find(' ', pos);
            if (next == std::string_view::npos) next = meaning.size();
            const std::string_view word = meaning.substr(pos, next - pos);
            if (!first && line.size() + 1 + word.size() > 79) {
                text += line + "\n";
                line = std::string(indent, ' ');
                first = true;
            }
            if (!first) line += ' ';
            line += word;
            first = false;
            pos = next + 1;
        }
        text += line + "\n";
    };
    text +=
        "\nRecommended settings (ENL T h KerR Windowsize Patchsize, and K of --min-region)\n"
        "for an image of L looks, measured on speckled natural and radar-like scenes; S:\n"
        "strong scatterers as their own class (--false-alarm 1e-08), A: aggregated\n"
        "estimates (--aggregate 1); the faster one (--fast) takes less time:\n";
    for (const LooksPreset& r : looksPresets()) {
        std::string line = "  L=" + std::to_string(static_cast<int>(r.looks));
        line.resize(8, ' ');
        line += std::string(r.setting) + presetPassesText(r.settingPasses);
        text += line + "\n       fast: " + std::string(r.faster) +
                presetPassesText(r.fasterPasses) + "\n";
    }
    text +=
        "ENL is not the number of looks: it acts through the integer part of 2*ENL (0.5\n"
        "and 0.75 give the same result); the settings above take it from L/2 to L.\n";
    text += "\nOptions (-o is --output):\n";
    for (const OptionRow& o : optionTable()) {
        std::string name(o.name);
        if (!o.valueName.empty()) name += " " + std::string(o.valueName);
        addRow(name, o.meaning);
    }
    text +=
        "\nThe classic form takes exactly eight parameters and writes an 8-bit grey BMP\n"
        "\"<base>_T1.bmp\" into the run directory \"<dir>/<base>_TANOVEX\" beside the input;\n"
        "<base> is the file name up to its last \"(\", or all of it when there is none. It\n"
        "prints its run lines and any error line on standard output; with --quiet no run\n"
        "lines, and the error line on standard error.\n"
        "\nParameters of the classic form:\n";
    for (const ParameterRow& p : parameterTable()) addRow(std::string(p.name), p.meaning);
    text +=
        "\nArguments that begin with \"--\" are options; a lone \"--\" ends them.\n"
        "Exit status: 0 after a complete run, 1 on any error, 255 when memory runs out,\n"
        "128 + N when signal N (SIGINT, SIGTERM, SIGHUP, SIGUSR1, ...) ended the run.\n"
        "The manual page despeckle(1) tells more.\n";
    return text;
}
