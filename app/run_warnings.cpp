/*
 * Gathers what the estimate pass shows about an image into warning lines, and formats the
 * --verbose and error text. A strategy feeds the pass's rows to addRows, strip by strip when
 * streamed or all at once from memory, and check then needs the finished estimate. Until check has
 * run, lines() is empty. The free functions below keep no state and only build or print one line.
 */
#include "app/run_warnings.h"

#include <cstdio>
#include <utility>

#include "app/speckle_warnings.h"
#include "base/console_line.h"

// Keeps a reference to `options`, which must outlive this object. wanted_ is fixed here:
// --quiet-warnings together with --json still leaves it true, because the list is needed even when
// nothing is printed.
RunWarnings::RunWarnings(const OptionSettings& options, std::string shownName, bool gdalInput)
    : options_(options),
      shownName_(std::move(shownName)),
      gdalInput_(gdalInput),
      // The classic form has no warnings: its output stays as it always was.
      wanted_(options.named && (!options.quietWarnings || options.json)) {}

void RunWarnings::addRows(int imageRows, int cols, bool hasNoData, const double* values,
                          int count) {
    // Only a GDAL band can carry a nodata value it forgot: a BMP or a text
    // matrix has none to give, and --nodata or the band's own value flags
    // the fill already.
    if (!gdalInput_ || hasNoData || options_.noData) return;
    // The counter is made with the first rows because the image size is not known at construction.
    // imageRows is the height of the whole image, not of this strip, so later strips go on in the
    // same counter.
    if (!zeros_) zeros_ = std::make_unique<BorderZeros>(imageRows, cols);
    zeros_->addRows(values, count);
    // check reads zeros_ only under this flag, so a pass whose rows were all turned away above
    // never touches the null pointer.
    zerosCounted_ = true;
}

void RunWarnings::check(const SpeckleEstimate& estimate) {
    if (!wanted_) return;
    SpeckleClaim claim;
    claim.looks = options_.looks;
    claim.looksAuto = options_.looksAuto;
    claim.correlationGiven = options_.speckleCorrelationGiven;
    claim.intensity = options_.domain == InputDomain::kIntensity;
    // An estimate that cannot stand for the image's speckle says nothing of
    // the setting (--looks auto refuses it with its own line).
    if (estimateRefusal(estimate).empty()) lines_ = speckleWarnings(shownName_, estimate, claim);
    // This must follow the assignment to lines_ above, which replaces the whole list. The border
    // is reported even when the estimate was refused.
    if (zerosCounted_) {
        const std::string border = borderZerosWarning(shownName_, zeros_->count());
        if (!border.empty()) lines_.push_back(border);
    }
    // Returns only after lines_ is filled, so --json still gets the warnings that are not printed.
    if (options_.quietWarnings) return;
    std::fflush(stdout);
    for (const std::string& line : lines_) std::fprintf(stderr, "%s\n", consoleLine(line).c_str());
}

void verboseLine(const OptionSettings& options, const std::string& line) {
    if (!options.named || !options.verbose) return;
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", consoleLine(line).c_str());
}

std::string speckleLine(const SpeckleEstimate& e) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "Speckle: %.3g looks, lag-1 correlation %.3f along rows and %.3f along "
                  "columns, lag-2 %.3f and %.3f (estimated from %d blocks of %d x %d pixels).",
                  e.looks, e.rowLag1, e.colLag1, e.rowLag2, e.colLag2, e.blocks, e.blockSide,
                  e.blockSide);
    return line;
}

std::string settingLine(const FilterParameters& p, const OptionSettings& options, bool gdalInput) {
    char line[320];
    std::snprintf(line, sizeof line,
                  "Setting: ENL %g, T %g, h %g, KerR %g, Windowsize %d, Patchsize %d, K %d, "
                  "passes %d",
                  static_cast<double>(p.enl), static_cast<double>(p.threshold),
                  static_cast<double>(p.h), static_cast<double>(p.kernelRadius), p.windowSize,
                  p.patchSize, p.minRegion, p.passes);
    // Copied out before `line` is used again for the optional parts below.
    std::string text = line;
    if (p.passes == 2) {
        std::snprintf(line, sizeof line, " (T2 %g, ENL2 %g)",
                      static_cast<double>(p.secondThreshold), static_cast<double>(p.secondEnl));
        text += line;
    }
    if (p.scatterers()) {
        std::snprintf(line, sizeof line, ", false alarm %g at L %g",
                      static_cast<double>(p.scattererFalseAlarm),
                      static_cast<double>(p.scattererLooks));
        text += line;
    } else {
        text += ", false alarm 0";
    }
    // Without scatterers, with one pass, aggregate 1 and band 2 of a GDAL input, the text ends ",
    // false alarm 0, aggregate 1; band 2."
    text += ", aggregate " + std::to_string(p.aggregate);
    text += gdalInput ? "; band " + std::to_string(options.band) + "." : ".";
    return text;
}

std::string stripsLine(const despeckle::StreamPlan& plan) {
    return "Strips: " + std::to_string(plan.stripRows) + " result rows each, " +
           std::to_string(plan.halo) + " halo rows above and below, " +
           std::to_string(plan.buffers) + " buffers, " + std::to_string(plan.rowsInFlight()) +
           " rows held at once.";
}

std::string negativeIntensityLine(const std::string& shownName, const std::string& what,
                                  bool named) {
    // The classic form's line stays as it always was.
    return "Error: " + shownName + " holds " + what + ", which is no intensity" +
           (named ? ": data in dB must be turned into linear amplitude or intensity first!" : "!");
}
