// --help: the usage line, the recommended settings and every option's and
// positional's line, from their rows.
#include <algorithm>
#include <cstdio>

#include "app/command_line.h"
#include "filter/presets.h"

namespace {

// What a preset's setting adds to its six numbers, "" for the classic filter.
// "  K 9" (the --min-region of a setting), and the second pass when it has
// one.
std::string presetPassesText(const PresetPasses& passes) {
    // The pieces join in a fixed order: a minRegion of 9 with two passes (0.5 and 2), a false
    // alarm rate and aggregation gives "  K 9 --passes 2 (T2 0.5, ENL2 2) SA".
    std::string text = "  K " + std::to_string(passes.minRegion);
    if (passes.passes == 2) {
        char numbers[64];
        // %g drops trailing zeros and keeps six significant digits, so two floats and the fixed
        // text stay well within the 64 characters.
        std::snprintf(numbers, sizeof numbers, " --passes 2 (T2 %g, ENL2 %g)",
                      static_cast<double>(passes.secondThreshold),
                      static_cast<double>(passes.secondEnl));
        text += numbers;
    }
    // S: the scatterer class at the rate the legend below the rows gives;
    // A: aggregated.
    if (passes.falseAlarm > 0.0f || passes.aggregate != 0) text += " ";
    // Both letters share the single space added above, so S and A together read "SA".
    if (passes.falseAlarm > 0.0f) text += "S";
    if (passes.aggregate != 0) text += "A";
    return text;
}

}  // namespace

// Builds the whole text in one string, in reading order, and returns it with its final newline in
// place, so the caller prints it as it is. Both tables are measured before any row is added,
// because options and parameters share one name column.
std::string helpText() {
    // The named form's usage first; the classic form's line follows it.
    std::string text =
        "Usage:\n"
        "  despeckle --looks L|auto [options] INPUT -o OUTPUT\n"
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
        "  despeckle --looks auto --nodata 0 --input intensity --band 2 \\\n"
        "      --co COMPRESS=ZSTD s1_grd.tif -o vh_filtered.tif\n";
    std::size_t width = 0;
    for (const ParameterRow& p : parameterTable()) width = std::max(width, p.name.size());
    for (const OptionRow& o : optionTable()) {
        // The extra 1 is the space between an option and its value name. This must match how the
        // option loop below joins the two, or the column comes out too narrow.
        width = std::max(width, o.name.size() + (o.valueName.empty() ? 0 : o.valueName.size() + 1));
    }
    // Name column, then the meaning wrapped at word boundaries to 79 columns
    // with a hanging indent.
    auto addRow = [&](const std::string& name, std::string_view meaning) {
        // Two leading spaces, the name column and a gap of two: with a width of 20 the meaning
        // starts after 24 characters and has 55 left on each line.
        const std::size_t indent = width + 4;
        // The padding is unsigned: a name more than two characters longer than width would wrap it
        // to a huge count, so every name passed here must have been measured above.
        std::string line = "  " + name + std::string(width - name.size() + 2, ' ');
        std::size_t pos = 0;
        bool first = true;
        while (pos < meaning.size()) {
            std::size_t next = meaning.find(' ', pos);
            if (next == std::string_view::npos) next = meaning.size();
            const std::string_view word = meaning.substr(pos, next - pos);
            // The 1 counts the space before the word. A line that has no word yet is never broken,
            // so a word too long for the column overruns it instead of looping or leaving an empty
            // line.
            if (!first && line.size() + 1 + word.size() > 79) {
                text += line + "\n";
                line = std::string(indent, ' ');
                first = true;
            }
            if (!first) line += ' ';
            line += word;
            first = false;
            // Steps over the space; after the last word pos lies past the end, which stops the
            // loop.
            pos = next + 1;
        }
        // Writes the line still being filled; a row with an empty meaning thus still shows its
        // name.
        text += line + "\n";
    };
    text +=
        "\nRecommended settings (ENL T h KerR Windowsize Patchsize, and K of --min-region)\n"
        "for an image of L looks, measured on speckled natural and radar-like scenes; S:\n"
        "strong scatterers as their own class (--false-alarm 1e-08), A: aggregated\n"
        "estimates (--aggregate 1); the faster one (--fast) takes less time:\n";
    for (const LooksPreset& r : looksPresets()) {
        std::string line = "  L=" + std::to_string(static_cast<int>(r.looks));
        // Pads the label so that the settings line up: "  L=4" gets three spaces, "  L=16" two. A
        // label of more than eight characters would be cut, which leaves room for four digits of
        // looks.
        line.resize(8, ' ');
        line += std::string(r.setting) + presetPassesText(r.settingPasses);
        text += line + "\n       fast: " + std::string(r.faster) +
                presetPassesText(r.fasterPasses) + "\n";
    }
    text +=
        "ENL is not the number of looks: it acts through the integer part of 2*ENL (0.5\n"
        "and 0.75 give the same result); the settings above take it from L/2 to L.\n";
    text += "\nOptions (-o is --output, -l is --looks):\n";
    for (const OptionRow& o : optionTable()) {
        // A copy, since the value name is appended to it and the table's row must stay unchanged.
        std::string name(o.name);
        if (!o.valueName.empty()) name += " " + std::string(o.valueName);
        addRow(name, o.meaning);
    }
    text +=
        "\nThe classic form takes exactly eight parameters and writes an 8-bit grey BMP\n"
        "\"<base>_T1.bmp\" into the run directory \"<dir>/<base>_TANOVEX\" beside the input;\n"
        "<base> is the file name up to its last \"(\", or all of it when there is none. It\n"
        "prints its run lines and any error line on standard output; with --quiet no run\n"
        "lines, and the error line on standard error. A wrong count of parameters\n"
        "prints its usage line:\n";
    text += "  " + std::string(kUsageLine) + "\n";
    text += "\nParameters of the classic form:\n";
    // Uses the same addRow, and so the same width, as the options: a longer option name moves this
    // column too.
    for (const ParameterRow& p : parameterTable()) addRow(std::string(p.name), p.meaning);
    text +=
        "\nArguments that begin with \"--\" are options; a lone \"--\" ends them.\n"
        "Exit status: 0 after a complete run, 1 on any error, 255 when memory runs out,\n"
        "128 + N when signal N (SIGINT, SIGTERM, SIGHUP, SIGUSR1, ...) ended the run.\n"
        "The manual page despeckle(1) tells more.\n";
    return text;
}
