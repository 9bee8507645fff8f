#include "app/command_line.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>

#include "app/option_suggestion.h"
#include "filter/presets.h"
#include "imageio/gdal_raster.h"

namespace {

// Whether `args` ask for the named form: --looks or -l before any "--".
bool namesLooks(const std::vector<std::string>& args) {
    for (const std::string& a : args) {
        if (a == "--") break;
        if (a == "--looks" || a == "-l" || a.rfind("--looks=", 0) == 0) return true;
    }
    return false;
}

// The option an unknown `arg` was likely meant to be, "" for none. The
// classic form's line for a mistyped option of its own stays as it always
// was: a suggestion comes when the arguments are the named form's, or the
// option suggested is --looks or one that only the named form takes.
std::string suggestionFor(const std::string& arg, const std::vector<std::string>& args,
                          std::span<const OptionRow> options) {
    std::vector<std::string_view> names;
    for (const OptionRow& o : options) names.push_back(o.name);
    const std::string nearest = nearestOption(arg, names);
    if (nearest.empty()) return "";
    const auto row = std::find_if(options.begin(), options.end(),
                                  [&](const OptionRow& o) { return o.name == nearest; });
    const bool namedOption = nearest == "--looks" || row->meaning.rfind("(named form", 0) == 0;
    return namedOption || namesLooks(args) ? nearest : "";
}

// Whether a command line without --looks is the named form missing it
// rather than the classic form with too few values: one positional that
// names an existing file or ends like a raster file, and not the classic
// form's --quiet. The classic form's other counts keep its usage line.
bool looksLikeNamedInput(const std::vector<std::string>& positionals,
                         const OptionSettings& settings) {
    if (positionals.size() != 1 || settings.quiet) return false;
    const std::string& name = positionals[0];
    struct stat st {};
    if (stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
    static constexpr std::string_view kRasterEndings[] = {
        ".tif", ".tiff", ".bmp", ".vrt", ".img", ".jp2", ".nc", ".h5", ".hdf5", ".safe", ".zip"};
    const std::string ext = outputExtension(name);
    return std::find(std::begin(kRasterEndings), std::end(kRasterEndings), ext) !=
           std::end(kRasterEndings);
}

}  // namespace

bool separateOptions(const std::vector<std::string>& args, std::span<const OptionRow> options,
                     OptionSettings* settings, std::vector<std::string>* positionals,
                     std::string* error, bool* suggested) {
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // The short options: "-o" is --output, "-l" --looks.
        const std::string arg = optionsEnded      ? args[i]
                                : args[i] == "-o" ? "--output"
                                : args[i] == "-l" ? "--looks"
                                                  : args[i];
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
            const std::string suggestion = suggestionFor(arg, args, options);
            *error = "Error: unknown option " + arg +
                     (suggestion.empty() ? "" : " (did you mean " + suggestion + "?)") + "!";
            if (suggested != nullptr) *suggested = !suggestion.empty();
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

// Returns the extension in lower case with its dot, or an empty string when there is none:
// "out/scene.TIF" gives ".tif".
std::string outputExtension(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a folder: "data.v1/out" has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string ext = path.substr(dot);
    // The cast matters for bytes above 127, which may be negative as char: std::tolower is
    // undefined for negative values other than EOF.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

namespace {

// Just the text is folded to lower case, so the suffix must be given in lower case or it cannot
// match.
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

// The first checks of --joint, before the preset: the inputs, -o and the
// options it does not combine with. False with the one line.
bool jointFormCheck(OptionSettings* given, const std::vector<std::string>& positionals,
                    std::string* error) {
    OptionSettings& settings = *given;
    if (positionals.empty()) {
        *error =
            "Error: --joint needs its inputs (despeckle --looks 4 --joint d1.tif d2.tif -o "
            "out/)!";
        return false;
    }
    if (positionals.size() > 1 && !settings.bandOptions.empty()) {
        *error =
            "Error: --joint stacks either several inputs or the bands of one (--bands, --band), "
            "not both!";
        return false;
    }
    if (!settings.outputGiven) {
        *error = settings.bandOptions.empty()
                     ? "Error: --joint needs -o DIR, the directory of the inputs' results!"
                     : "Error: --joint with --bands or --band needs -o NAME.tif!";
        return false;
    }
    if (settings.textInput) {
        *error = "Error: --joint streams its inputs, which a text matrix (--text) can not be!";
        return false;
    }
    static const FilterParameterRow* passesRow = findFilterParameterRow("passes");
    const std::string* passes =
        settings.parameterText(static_cast<std::size_t>(passesRow - filterParameterRows().data()));
    if (passes != nullptr) {
        ParameterValue value;
        if (readParameterText(*passesRow, *passes, passesRow->option, &value, error) &&
            value.integer != 1) {
            *error =
                "Error: --passes 2 does not combine with --joint: the joint regions take the "
                "place of the guided second pass!";
            return false;
        }
        error->clear();
    }
    settings.jointInputs = positionals;
    if (settings.bandOptions.empty()) {
        // Two results of one name would be one file in the directory.
        for (std::size_t i = 0; i < positionals.size(); ++i)
            for (std::size_t j = 0; j < i; ++j)
                if (jointOutputName(positionals[i]) == jointOutputName(positionals[j])) {
                    *error = "Error: --joint names each result after its input, and " +
                             positionals[j] + " and " + positionals[i] + " would both be " +
                             jointOutputName(positionals[i]) + " in " + settings.output + "!";
                    return false;
                }
    } else if (outputExtension(settings.output) != ".tif" &&
               outputExtension(settings.output) != ".tiff") {
        *error = "Error: the output " + settings.output +
                 " of --joint must end in .tif or .tiff (one GeoTIFF of the stacked bands)!";
        return false;
    }
    return true;
}

// --joint's inputs are each read as the first one is (GDAL, or a BMP by
// its name); checked once the first input's kind is known.
bool jointInputsCheck(const OptionSettings& settings, std::string* error) {
    for (const std::string& input : settings.jointInputs) {
        const bool bmp = endsWithIgnoringCase(input, ".bmp") && !settings.gdal;
        if (!bmp && !gdalSupported()) {
            *error = "Error: " + input +
                     " would be read through GDAL, which this build does not have (give a .bmp "
                     "file)!";
            return false;
        }
    }
    if (!gdalSupported()) {
        *error =
            "Error: --joint writes GeoTIFF results, which this build without GDAL cannot "
            "write!";
        return false;
    }
    return true;
}

}  // namespace

std::string jointOutputName(const std::string& input) {
    const std::size_t slash = input.rfind('/');
    std::string name = slash == std::string::npos ? input : input.substr(slash + 1);
    const std::string ext = outputExtension(name);
    if (ext == ".tif" || ext == ".tiff") return name;
    return name.substr(0, name.size() - ext.size()) + ".tif";
}

namespace {

CommandLine parseNamedForm(const OptionSettings& given,
                           const std::vector<std::string>& positionals) {
    CommandLine result;
    result.errorsToStderr = true;
    OptionSettings settings = given;
    if (settings.joint) {
        if (!jointFormCheck(&settings, positionals, &result.error)) return result;
    } else if (positionals.size() != 1) {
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
    if (settings.joint && !jointInputsCheck(settings, &result.error)) return result;
    // A joint run of several inputs names a directory with -o.
    if (settings.outputGiven && !(settings.joint && settings.bandOptions.empty())) {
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
    static_cast<FilterParameters&>(*p) = preset;
    // The options that are no classic positional were checked when given.
    const auto rows = filterParameterRows();
    static const std::size_t falseAlarmRow =
        static_cast<std::size_t>(findFilterParameterRow("scattererFalseAlarm") - rows.data());
    std::optional<float> falseAlarm;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string* text = settings.parameterText(i);
        if (rows[i].required() || !text) continue;
        ParameterValue value;
        if (!readParameterText(rows[i], *text, rows[i].option, &value, error)) return false;
        assignParameter(rows[i], *p, value);
        if (i == falseAlarmRow) falseAlarm = value.real;
    }
    // The scatterer test takes the row's L, as every other number of the
    // setting: --looks auto then gives the bytes of --looks at its row, and
    // an L between rows is tested as the row below it, the stricter test
    // (from three looks on the test's 10 dB floor governs anyway).
    // A second pass asked for replaces the row's scatterer class (the two do
    // not combine); asked for together they are an error.
    const bool scatterers = falseAlarm ? *falseAlarm > 0.0f : preset.scatterers() && p->passes == 1;
    p->scattererLooks = scatterers ? static_cast<float>(row.looks) : 0.0f;
    if (!scatterers) p->scattererFalseAlarm = FilterParameters{}.scattererFalseAlarm;
    if (scatterers && p->passes != 1) {
        *error =
            "Error: strong scatterers (--false-alarm) work with one pass only: give "
            "--passes 1 or --false-alarm 0!";
        return false;
    }
    // Each option of a classic positional goes through the positional's
    // own check; its message names the option.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string* text = settings.parameterText(i);
        if (!rows[i].required() || !text) continue;
        ParameterValue value;
        if (!readParameterText(rows[i], *text, rows[i].option, &value, error)) return false;
        rows[i].set(*p, value);
    }
    return true;
}

bool applyJointOverrides(const FilterParameters& setting, double looks, int channels,
                         const OptionSettings& settings, RunParameters* p, std::string* error) {
    static_cast<FilterParameters&>(*p) = setting;
    const auto rows = filterParameterRows();
    static const std::size_t falseAlarmRow =
        static_cast<std::size_t>(findFilterParameterRow("scattererFalseAlarm") - rows.data());
    std::optional<float> falseAlarm;
    // As applyPreset: the plain rows first, then the classic positionals'
    // under their own checks.
    for (int pass = 0; pass < 2; ++pass)
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::string* text = settings.parameterText(i);
            if (!text || rows[i].required() != (pass == 1)) continue;
            ParameterValue value;
            if (!readParameterText(rows[i], *text, rows[i].option, &value, error)) return false;
            if (pass == 0) {
                assignParameter(rows[i], *p, value);
                if (i == falseAlarmRow) falseAlarm = value.real;
            } else {
                rows[i].set(*p, value);
            }
        }
    // The stack's scatterer test is the guide's: it sees channels x looks.
    if (falseAlarm && *falseAlarm > 0.0f && p->scattererLooks <= 0.0f)
        p->scattererLooks = static_cast<float>(channels * looks);
    if (falseAlarm && *falseAlarm <= 0.0f) {
        p->scattererLooks = 0.0f;
        p->scattererFalseAlarm = FilterParameters{}.scattererFalseAlarm;
    }
    return true;
}

CommandLine parseCommandLine(const std::vector<std::string>& args) {
    CommandLine result;
    OptionSettings settings;
    std::vector<std::string> positionals;
    bool suggested = false;
    if (!separateOptions(args, optionTable(), &settings, &positionals, &result.error, &suggested)) {
        // A suggested named-form option makes the line the named form's.
        result.errorsToStderr = suggested;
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
        if (looksLikeNamedInput(positionals, settings)) {
            result.errorsToStderr = true;
            result.error = kNamedUsageLine;
            return result;
        }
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
