/*
 * Holds the table of the filter's parameters and the functions that check, read, set and print a
 * parameter set by walking it. Each row ties one field of FilterParameters to its names, help
 * texts, rule and messages, so a check on text from a user and a check on a filled-in set go
 * through the same rule function. A rule returns 0 for a good value and otherwise a small number,
 * which the row's message function turns into words; the two must therefore be changed together.
 * User text goes through readParameterText and then assignParameter, and the finished set through
 * checkFilterParameters, which alone tests the conditions that join several fields. The JSON and
 * metadata writers walk the same rows, so the order of the table is also the order of their output
 * and the order in which faults are found.
 */
#include "filter/parameter_table.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/decimal_text.h"

namespace {

// Stands as minimum or maximum in the rows that take any finite number. The checks below go by
// each row's rule and do not read minimum and maximum, so a bound changed in the table changes
// nothing in what is accepted unless the rule changes too.
constexpr double kUnbounded = std::numeric_limits<double>::infinity();
// |2 * ENL| must stay inside the int range: the similarity power is an int.
constexpr float kEnlLimit = 1073741824.0f;
// Aggregation keeps a bit per window pixel for every seed of a band.
constexpr int kMaxAggregatedWindow = 61;

// Enough digits to tell two floats apart.
std::string quoted(double v) {
    // Nine digits with sign, point and exponent stay far below 64 characters, so the text is not
    // cut.
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", v);
    return text;
}

// --- rules and messages shared by several rows ------------------------------

int finiteRule(const ParameterValue& v) { return std::isfinite(v.real) ? 0 : 1; }

// Serves rule 0 (the text could not be read) and rule 1 (it was read but is not finite) with one
// sentence, so the rule number is ignored.
std::string finiteDecimal(int, const std::string&, const ParameterValue&) {
    return "must be a finite decimal number!";
}

// The library's words "<field> must be a finite number (it is v)" and the
// like, for the row named `field`.
std::string fieldFinite(std::string_view field, float v) {
    return std::string(field) + " must be a finite number (it is " + quoted(v) + ")";
}

// ENL and the second pass's ENL: finite, |v| < 2^30.
int enlRule(const ParameterValue& v) {
    // Finiteness comes first because a NaN compares false with the limit and would otherwise pass
    // as good.
    if (!std::isfinite(v.real)) return 1;
    return std::fabs(v.real) >= kEnlLimit ? 2 : 0;
}

std::string enlLibrary(std::string_view field, int rule, float v) {
    if (rule == 1) return fieldFinite(field, v);
    return std::string(field) + " must be less than 2^30 in magnitude (it is " + quoted(v) + ")";
}

// Near 2^30 the floats below it lie 64 apart, so 1073741823 is read as 1073741824 and refused.
// Parsed again as a double it is still below the limit, and the first message explains the
// rounding; 1073741824 itself gets the plain message at the end.
std::string enlUser(int rule, const std::string& text, const ParameterValue& v) {
    if (rule < 2) return "must be a finite decimal number!";
    // The check is made on the single-precision value the filter uses; a
    // decimal just inside the range can round onto its end.
    if (std::fabs(std::strtod(text.c_str(), nullptr)) < 1073741824.0)
        return "must be greater than -1073741824 and less than 1073741824 in single precision, "
               "where " +
               text + " rounds to " + (v.real < 0 ? "-" : "") + "1073741824!";
    return "must be greater than -1073741824 and less than 1073741824!";
}

// Windowsize and Patchsize: odd, in [1, kMaxSide].
int sideRule(const ParameterValue& v) {
    // The test for less than 1 also has to catch negative odd numbers: -3 % 2 is -1, not 0, so the
    // parity test alone would let them through.
    if (v.integer < 1 || v.integer % 2 == 0) return 1;
    return v.integer > kMaxSide ? 2 : 0;
}

std::string sideLibrary(std::string_view field, int side) {
    return std::string(field) + " must be an odd integer from 1 to " + std::to_string(kMaxSide) +
           " (it is " + std::to_string(side) + ")";
}

// Rule 0 does not come from sideRule as a fault: readParameterText passes it for text that is no
// integer at all. Rules 1 and 2 are sideRule's.
std::string sideUser(int rule, const std::string&, const ParameterValue&) {
    if (rule == 0) return "must be a decimal integer!";
    if (rule == 1) return "must be an odd integer of at least 1!";
    return "must be at most " + std::to_string(kMaxSide) + "!";
}

// --- the rows' own rules and messages ----------------------------------------

std::string enlMessage(int rule, const FilterParameters& p) {
    return enlLibrary("enl", rule, p.enl);
}

std::string thresholdMessage(int, const FilterParameters& p) {
    return fieldFinite("threshold", p.threshold);
}

// Every kernel weight is exp(-q / (h*h)) normalised by their sum: with
// h*h == 0 they are all 0/0, with h*h infinite they are all 1 or NaN.
int hRule(const ParameterValue& v) {
    // NaN and infinity are sorted out here, so that an infinite square further down can only mean
    // a finite value that is too large.
    if (!std::isfinite(v.real)) return 1;
    // The square is formed in single precision on purpose: 1e-23 is a valid float, but its square
    // 1e-46 rounds to 0 and gives rule 2, and 1e20 squared exceeds the largest float and gives
    // rule 3. Only the square is tested, so a negative value passes like its positive twin.
    const float hSquared = v.real * v.real;
    if (hSquared == 0.0f) return 2;
    return std::isfinite(hSquared) ? 0 : 3;
}

std::string hMessage(int rule, const FilterParameters& p) {
    if (rule == 1) return fieldFinite("h", p.h);
    return "h must make h*h neither 0 nor infinite in single precision (it is " + quoted(p.h) + ")";
}

// Rules 0 and 1 share the first sentence: unreadable text and a value that is not finite look the
// same to the user.
std::string hUser(int rule, const std::string&, const ParameterValue&) {
    if (rule < 2) return "must be a finite decimal number!";
    if (rule == 2) return "must not be 0 nor so small that h*h is 0 in single precision!";
    return "must not be so large that h*h is infinite in single precision!";
}

// FilterParameters' own half size, so that the check and the stage can
// never disagree.
int kernelRadiusRule(const ParameterValue& v) {
    if (!std::isfinite(v.real)) return 1;
    // This is the half size before it is cut to an integer, so the range is tested while the value
    // is still a double and a huge radius cannot overflow an int. By the formula in the messages,
    // a radius of 1/12 gives 1/12*6 + 0.5 = 1, the smallest accepted, while 0.05 gives 0.8, which
    // would be cut to 0. Negative radii end in rule 2 as well.
    const double half = FilterParameters::directionalHalfBeforeRounding(v.real);
    if (half < 1.0) return 2;
    // The cut drops the fraction, so everything below kMaxHalf + 1 still yields kMaxHalf and is
    // accepted; comparing with kMaxHalf itself would refuse such values.
    return half >= kMaxHalf + 1.0 ? 3 : 0;
}

std::string kernelRadiusMessage(int rule, const FilterParameters& p) {
    if (rule == 1) return fieldFinite("kernelRadius", p.kernelRadius);
    return "kernelRadius must give a directional half size (int)(kernelRadius*6+0.5) from 1 "
           "to " +
           std::to_string(kMaxHalf) + " (it is " + quoted(p.kernelRadius) + ")";
}

std::string kernelRadiusUser(int rule, const std::string&, const ParameterValue&) {
    if (rule < 2) return "must be a finite decimal number!";
    if (rule == 2)
        return "must be at least 1/12, so that its window half size (int)(KerR*6+0.5) is at "
               "least 1!";
    return "must be so small that its window half size (int)(KerR*6+0.5) is at most " +
           std::to_string(kMaxHalf) + "!";
}

std::string windowMessage(int, const FilterParameters& p) {
    return sideLibrary("windowSize", p.windowSize);
}

std::string patchMessage(int, const FilterParameters& p) {
    return sideLibrary("patchSize", p.patchSize);
}

// Rule 2 can only arise from a number read from text, before it is narrowed: the field is an int
// and cannot exceed INT32_MAX. That is why minRegionMessage has one sentence and minRegionUser
// two.
int minRegionRule(const ParameterValue& v) {
    if (v.integer < 1) return 1;
    return v.integer > INT32_MAX ? 2 : 0;
}

std::string minRegionMessage(int, const FilterParameters& p) {
    return "minRegion must be an integer of at least 1 (it is " + std::to_string(p.minRegion) + ")";
}

std::string minRegionUser(int rule, const std::string&, const ParameterValue&) {
    if (rule < 2) return "must be an integer of at least 1!";
    return "must be at most " + std::to_string(INT32_MAX) + "!";
}

int passesRule(const ParameterValue& v) { return v.integer == 1 || v.integer == 2 ? 0 : 1; }

std::string passesMessage(int, const FilterParameters& p) {
    return "passes must be 1 or 2 (it is " + std::to_string(p.passes) + ")";
}

std::string passesUser(int, const std::string&, const ParameterValue&) { return "must be 1 or 2!"; }

std::string secondThresholdMessage(int, const FilterParameters& p) {
    return fieldFinite("secondThreshold", p.secondThreshold);
}

std::string secondEnlMessage(int rule, const FilterParameters& p) {
    return enlLibrary("secondEnl", rule, p.secondEnl);
}

int scattererLooksRule(const ParameterValue& v) {
    // Written as the accepted range rather than the refused one, so that a NaN, for which every
    // comparison is false, comes out as a fault. Infinity fails the upper bound.
    return v.real == 0.0f || (v.real > 0.0f && v.real <= 1e6f) ? 0 : 1;
}

std::string scattererLooksMessage(int, const FilterParameters& p) {
    return "scattererLooks must be 0 (no scatterer class) or a number of looks from above 0 to "
           "1e6 (it is " +
           quoted(p.scattererLooks) + ")";
}

std::string scattererLooksUser(int, const std::string&, const ParameterValue&) {
    return "must be 0 or a number of looks from above 0 to 1e6!";
}

// Used twice by the rows: as `applies`, so that the rate is not checked while the class is off,
// and as `recorded`, so that the metadata names the class only when it is in use.
bool withScatterers(const FilterParameters& p) { return p.scatterers(); }

// A rate of 0 is a fault here, although a user may type it: readParameterText accepts the 0 before
// this rule is asked, and assignFalseAlarm turns it into a set without the class. NaN fails both
// comparisons and is refused.
int falseAlarmRule(const ParameterValue& v) { return v.real > 0.0f && v.real < 0.5f ? 0 : 1; }

// Returns 2 because 1 is taken by falseAlarmRule: falseAlarmMessage receives only the number and
// must tell from it which of the two checks failed.
int falseAlarmJoint(const FilterParameters& p) { return p.scatterers() && p.passes != 1 ? 2 : 0; }

std::string falseAlarmMessage(int rule, const FilterParameters& p) {
    if (rule == 2)
        return "the scatterer class works with one pass only (passes is " +
               std::to_string(p.passes) + ")";
    return "scattererFalseAlarm must lie between 0 and 0.5, both excluded (it is " +
           quoted(p.scattererFalseAlarm) + ")";
}

std::string falseAlarmUser(int, const std::string&, const ParameterValue&) {
    return "must be a decimal number above 0 and below 0.5 (the share of speckle pixels taken "
           "for strong scatterers), or 0 for no scatterer class!";
}

// Without the class the rate is not in use: 0, as a user turns it off.
double falseAlarmShown(const FilterParameters& p) {
    return p.scatterers() ? p.scattererFalseAlarm : 0.0f;
}

// A rate of 0 is no scatterer class.
void assignFalseAlarm(FilterParameters& p, const ParameterValue& v) {
    // The rate goes back to its default instead of 0, since 0 is outside the range falseAlarmRule
    // accepts and would be a fault as soon as scattererLooks is set again. A nonzero rate leaves
    // scattererLooks as it is.
    if (v.real == 0.0f) {
        p.scattererLooks = 0.0f;
        p.scattererFalseAlarm = FilterParameters{}.scattererFalseAlarm;
    } else {
        p.scattererFalseAlarm = v.real;
    }
}

int aggregateRule(const ParameterValue& v) { return v.integer == 0 || v.integer == 1 ? 0 : 1; }

// Returns 2 to stay apart from aggregateRule's 1. A window of 63 is thus refused with aggregation
// and accepted without it, while 61 passes either way.
int aggregateJoint(const FilterParameters& p) {
    return p.aggregate != 0 && p.windowSize > kMaxAggregatedWindow ? 2 : 0;
}

std::string aggregateMessage(int rule, const FilterParameters& p) {
    if (rule == 2)
        return "aggregation takes windows of up to " + std::to_string(kMaxAggregatedWindow) +
               " pixels (windowSize is " + std::to_string(p.windowSize) + ")";
    return "aggregate must be 0 or 1 (it is " + std::to_string(p.aggregate) + ")";
}

std::string aggregateUser(int, const std::string&, const ParameterValue&) {
    return "must be 0 or 1!";
}

// The record names the completion and the passes only when a run leaves
// the classic filter's, so that the classic record stays as it was.
bool completesOrPasses(const FilterParameters& p) { return p.minRegion != 1 || p.passes != 1; }
bool twoPasses(const FilterParameters& p) { return p.passes == 2; }
bool aggregates(const FilterParameters& p) { return p.aggregate != 0; }

using P = FilterParameters;

// clang-format off
const FilterParameterRow kRows[] = {
    {.field = "enl", .floatField = &P::enl, .positional = "ENL", .option = "--enl",
     .valueName = "ENL", .keyword = "enl", .json = "enl",
     .metadataKey = "DESPECKLE_PARAMETERS", .metadataSlot = 0,
     .minimum = -1073741824.0, .maximum = 1073741824.0,
     .values = "a number of magnitude below 2^30",
     .positionalHelp =
         "the exponent of the similarity: the patch similarity is raised to the power 2*ENL, of "
         "which only the integer part counts; not the number of looks L: the recommended "
         "settings take about L/2 for L <= 2 and about L from 3 to 8 (typical 0.5 to 12)",
     .optionHelp =
         "(named form) override ENL, under the same check as the classic ENL; errors name the "
         "option",
     .rule = enlRule, .libraryMessage = enlMessage, .userMessage = enlUser},
    {.field = "threshold", .floatField = &P::threshold, .positional = "T",
     .option = "--threshold", .valueName = "T", .keyword = "threshold", .json = "threshold",
     .metadataKey = "DESPECKLE_PARAMETERS", .metadataSlot = 1,
     .minimum = -kUnbounded, .maximum = kUnbounded, .values = "a finite number",
     .positionalHelp =
         "similarity threshold: a neighbour joins a region when its similarity exceeds T; "
         "similarities lie in 0..1 (best 0.35 to 0.5; lower smooths more, at 0.8 the output is "
         "nearly the input)",
     .optionHelp = "(named form) override T",
     .rule = finiteRule, .libraryMessage = thresholdMessage, .userMessage = finiteDecimal},
    {.field = "h", .floatField = &P::h, .positional = "h", .option = "--bandwidth",
     .valueName = "h", .keyword = "bandwidth", .json = "bandwidth",
     .metadataKey = "DESPECKLE_PARAMETERS", .metadataSlot = 2,
     .minimum = -kUnbounded, .maximum = kUnbounded,
     .values = "a number whose square is neither 0 nor infinite in single precision",
     .positionalHelp =
         "bandwidth of the steering kernels, not 0; larger values widen the kernels (best 0.5 "
         "to 0.875, lower for more looks)",
     .optionHelp = "(named form) override h",
     .rule = hRule, .libraryMessage = hMessage, .userMessage = hUser},
    {.field = "kernelRadius", .floatField = &P::kernelRadius, .positional = "KerR",
     .option = "--kernel-radius", .valueName = "KerR", .keyword = "kernel_radius",
     .json = "kernel_radius", .metadataKey = "DESPECKLE_PARAMETERS", .metadataSlot = 3,
     .minimum = 1.0 / 12.0, .maximum = (kMaxHalf + 0.5) / 6.0,
     .values = "a number giving a window half size (int)(KerR*6+0.5) from 1 to 23169",
     .positionalHelp =
         "radius of the directional windows of the structure estimation, at least 1/12; the "
         "window half size is (int)(KerR*6+0.5) (typical 0.75 to 1.25)",
     .optionHelp = "(named form) override KerR",
     .rule = kernelRadiusRule, .libraryMessage = kernelRadiusMessage,
     .userMessage = kernelRadiusUser},
    {.field = "windowSize", .intField = &P::windowSize, .positional = "Windowsize",
     .option = "--window", .valueName = "N", .keyword = "window", .json = "window",
     .metadataKey = "DESPECKLE_PARAMETERS", .metadataSlot = 4,
     .minimum = 1, .maximum = kMaxSide, .values = "an odd integer",
     .positionalHelp =
         "side of the square search window of the region growing, odd, at least 1 (typical 9 "
         "to 25; 9 to 11 for single-look images)",
     .optionHelp = "(named form) override Windowsize",
     .rule = sideRule, .libraryMessage = windowMessage, .userMessage = sideUser},
    {.field = "patchSize", .intField = &P::patchSize, .positional = "Patchsize",
     .option = "--patch", .valueName = "N", .keyword = "patch", .json = "patch",
     .metadataKey = "DESPECKLE_PARAMETERS", .metadataSlot = 5,
     .minimum = 1, .maximum = kMaxSide, .values = "an odd integer",
     .positionalHelp =
         "side of the square patches that are compared, odd, at least 1 (typical 3 to 7)",
     .optionHelp = "(named form) override Patchsize",
     .rule = sideRule, .libraryMessage = patchMessage, .userMessage = sideUser},
    {.field = "minRegion", .intField = &P::minRegion, .option = "--min-region",
     .valueName = "K", .keyword = "min_region", .json = "min_region",
     .metadataKey = "DESPECKLE_MIN_REGION", .minimum = 1, .maximum = INT32_MAX,
     .values = "an integer of at least 1",
     .optionHelp =
         "(named form) complete every region that grew to fewer than K pixels with the most "
         "similar pixels of its search window before the estimate, so that no seed keeps its "
         "raw value (an isolated speckle spike) for K >= 2; an integer of at least 1, 1 (the "
         "classic filter) unless the setting says otherwise; applies in both passes",
     .rule = minRegionRule, .libraryMessage = minRegionMessage, .userMessage = minRegionUser,
     .recorded = completesOrPasses},
    {.field = "passes", .intField = &P::passes, .option = "--passes", .valueName = "N",
     .keyword = "passes", .json = "passes", .metadataKey = "DESPECKLE_PASSES",
     .minimum = 1, .maximum = 2, .values = "1 or 2",
     .optionHelp =
         "(named form) 1, or 2 for a guided second pass: its similarities (structure, kernels, "
         "patches) are computed on the first pass's result, while it still averages the input "
         "over its regions; pays on fine texture at several looks",
     .rule = passesRule, .libraryMessage = passesMessage, .userMessage = passesUser,
     .recorded = completesOrPasses},
    {.field = "secondThreshold", .floatField = &P::secondThreshold,
     .option = "--second-threshold", .valueName = "T", .keyword = "second_threshold",
     .json = "second_threshold", .metadataKey = "DESPECKLE_SECOND_PASS", .metadataSlot = 1,
     .minimum = -kUnbounded, .maximum = kUnbounded, .values = "a finite number",
     .optionHelp = "(named form) T of the second pass (default 0.6)",
     .rule = finiteRule, .libraryMessage = secondThresholdMessage,
     .userMessage = finiteDecimal, .recorded = twoPasses},
    {.field = "secondEnl", .floatField = &P::secondEnl, .option = "--second-enl",
     .valueName = "ENL", .keyword = "second_enl", .json = "second_enl",
     .metadataKey = "DESPECKLE_SECOND_PASS", .metadataSlot = 0,
     .minimum = -1073741824.0, .maximum = 1073741824.0,
     .values = "a number of magnitude below 2^30",
     .optionHelp = "(named form) ENL of the second pass, under the ENL check (default 16)",
     .rule = enlRule, .libraryMessage = secondEnlMessage, .userMessage = enlUser,
     .recorded = twoPasses},
    {.field = "scattererFalseAlarm", .floatField = &P::scattererFalseAlarm,
     .option = "--false-alarm", .valueName = "P", .keyword = "false_alarm",
     .json = "false_alarm", .metadataKey = "DESPECKLE_SCATTERERS", .metadataSlot = 1,
     .minimum = 0, .maximum = 0.5,
     .values = "0 (no scatterer class) or a number above 0 and below 0.5",
     .optionHelp =
         "(named form) strong scatterers as a class of their own: a pixel brighter than L-look "
         "speckle of its background would be with probability P (0 < P < 0.5) forms regions "
         "with such pixels only, and the other regions neither take it in nor compare patches "
         "with it at its own brightness, so that point targets keep their peak without a ring "
         "or a halo; 0: no such class; default: the setting's",
     .rule = falseAlarmRule, .applies = withScatterers, .joint = falseAlarmJoint,
     .libraryMessage = falseAlarmMessage, .userMessage = falseAlarmUser,
     .shown = falseAlarmShown, .recorded = withScatterers, .zeroSwitchesOff = true,
     .assign = assignFalseAlarm},
    // Set by the preset row's L (or the Python keyword): no option.
    {.field = "scattererLooks", .floatField = &P::scattererLooks,
     .keyword = "scatterer_looks", .json = "scatterer_looks",
     .metadataKey = "DESPECKLE_SCATTERERS", .metadataSlot = 0, .minimum = 0, .maximum = 1e6,
     .values = "0 (no scatterer class) or a number of looks from above 0 to 1e6",
     .rule = scattererLooksRule, .libraryMessage = scattererLooksMessage,
     .userMessage = scattererLooksUser, .recorded = withScatterers},
    {.field = "aggregate", .intField = &P::aggregate, .option = "--aggregate",
     .valueName = "N", .keyword = "aggregate", .json = "aggregate",
     .metadataKey = "DESPECKLE_AGGREGATE", .minimum = 0, .maximum = 1, .values = "0 or 1",
     .optionHelp =
         "(named form) 1: every region's estimate goes to each of its members, weighted by "
         "|R|^-1/2, and each pixel's result is the root of the weighted mean; 0: each pixel "
         "takes its own region's estimate; default: the setting's",
     .rule = aggregateRule, .joint = aggregateJoint, .libraryMessage = aggregateMessage,
     .userMessage = aggregateUser, .recorded = aggregates},
};
// clang-format on

}  // namespace

// Each row names exactly one of floatField and intField, and the null test on floatField tells
// which half of the value is meant. The other half keeps its initial content, so a reader must
// choose the half by the same test.
ParameterValue FilterParameterRow::get(const FilterParameters& p) const {
    ParameterValue v;
    if (floatField)
        v.real = p.*floatField;
    else
        v.integer = p.*intField;
    return v;
}

// Stores without any check and narrows the integer to int, so the value has to have passed the
// row's rule before; the integer rules keep it inside the int range.
void FilterParameterRow::set(FilterParameters& p, const ParameterValue& value) const {
    if (floatField)
        p.*floatField = value.real;
    else
        p.*intField = static_cast<int>(value.integer);
}

// Differs from get where a row has its own `shown` function: the false alarm rate is shown as 0
// while the class is off, although the field still holds a rate.
double FilterParameterRow::shownValue(const FilterParameters& p) const {
    if (shown) return shown(p);
    return floatField ? static_cast<double>(p.*floatField) : static_cast<double>(p.*intField);
}

// The detour through double loses nothing, because every float and every int is exactly
// representable there, so casting back gives the value the field held.
std::string FilterParameterRow::shownText(const FilterParameters& p) const {
    if (floatField) return shortestFloatText(static_cast<float>(shownValue(p)));
    return std::to_string(static_cast<int>(shownValue(p)));
}

std::span<const FilterParameterRow> filterParameterRows() { return kRows; }

// Takes the field name, the Python keyword, the positional name or the option, in exact spelling.
// Some rows have no positional name or no option; without the tests for empty, an empty name would
// match such a row. The result points into the constant table, so it stays valid and is not the
// caller's to free; an unknown name gives null.
const FilterParameterRow* findFilterParameterRow(std::string_view name) {
    for (const FilterParameterRow& row : kRows)
        if (name == row.field || name == row.keyword ||
            (!row.positional.empty() && name == row.positional) ||
            (!row.option.empty() && name == row.option))
            return &row;
    return nullptr;
}

// Returns the first fault in table order, which decides the message a caller sees. The rows for
// passes and windowSize stand before the rows whose joint rules read them, so passes = 3 is
// reported as a bad passes value and not as a clash with the scatterer class.
ParameterFault findParameterFault(const FilterParameters& p) {
    for (int i = 0; i < static_cast<int>(std::size(kRows)); ++i) {
        const FilterParameterRow& row = kRows[i];
        // A row that does not apply skips only its own rule; its joint rule still runs and has to
        // test for itself whether the feature is on, as falseAlarmJoint and aggregateJoint do.
        if (!row.applies || row.applies(p))
            if (const int broken = row.rule(row.get(p)); broken != 0) return {i, broken};
        if (row.joint)
            if (const int broken = row.joint(p); broken != 0) return {i, broken};
    }
    // A default fault is the one that converts to false, which is how checkFilterParameters
    // recognises a good set.
    return {};
}

// An empty string means that the set is good; otherwise the text is the library's wording, with
// the field's name and current value.
std::string checkFilterParameters(const FilterParameters& p) {
    const ParameterFault fault = findParameterFault(p);
    if (!fault) return "";
    return kRows[fault.row].libraryMessage(fault.rule, p);
}

// Reads and checks one value alone; conditions between fields are left to findParameterFault on
// the assembled set. For the window option with the text 10, the read succeeds, sideRule gives 1,
// and the error becomes "Error: --window must be an odd integer of at least 1!". On success *error
// is left untouched; on failure *value may already hold the refused number.
bool readParameterText(const FilterParameterRow& row, const std::string& text,
                       std::string_view name, ParameterValue* value, std::string* error) {
    const bool read = row.floatField ? readDecimalFloat(text, &value->real)
                                     : readDecimalInteger(text, &value->integer);
    // -1 marks text that could not be read, a number outside those the rules return; it is turned
    // into rule 0 for the message.
    int broken = read ? 0 : -1;
    // Only the half that fits the row's type was read, so the other still holds what the caller
    // passed in. For a float row a typed 0 therefore counts as off only if the caller handed over
    // an integer half of 0.
    const bool off = read && row.zeroSwitchesOff && value->real == 0.0f && value->integer == 0;
    // An accepted 0 skips the rule, which would refuse it, and leaves `broken` at 0.
    if (read && !off) broken = row.rule(*value);
    if (broken == 0) return true;
    *error = "Error: " + std::string(name) + " " +
             row.userMessage(broken < 0 ? 0 : broken, text, *value);
    return false;
}

// Goes through the row's own `assign` where there is one, since a false alarm rate of 0 changes
// two fields. Calling set directly would store the 0 as a rate and leave the class on.
void assignParameter(const FilterParameterRow& row, FilterParameters& p,
                     const ParameterValue& value) {
    if (row.assign)
        row.assign(p, value);
    else
        row.set(p, value);
}

// Tells whether the image with its mirrored margin can still be counted and indexed with an int,
// on each axis and in total. A 46340 x 46340 image has 2147395600 pixels and fits with margin 0,
// but with margin 1 it becomes 46342 x 46342 = 2147580964, above INT32_MAX.
bool paddedImageFits(const FilterParameters& p, int rows, int cols) {
    // Held in 64 bits so that the sums and the product below are computed in 64 bits; in int they
    // could overflow before being compared.
    const std::int64_t margin = p.largestPadding();
    const std::int64_t paddedRows = rows + 2 * margin;
    const std::int64_t paddedCols = cols + 2 * margin;
    // The sides are tested first: once both are at most INT32_MAX, their product stays below 2^62
    // and cannot overflow the 64-bit type.
    return paddedRows <= INT32_MAX && paddedCols <= INT32_MAX &&
           paddedRows * paddedCols <= INT32_MAX;
}

// Finds the fewest digits, from 6 up, that read back as the same float, so that recorded
// parameters reproduce a run exactly. 0.1f gives "0.1" at once, since %g drops trailing zeros; the
// float nearest to 1/3 fails with 0.333333 and 0.3333333 and succeeds with 0.33333334.
std::string shortestFloatText(float v) {
    char text[32];
    // Nine significant digits identify every finite float, so the loop ends with a correct text
    // even when no earlier try matched. A NaN equals nothing and simply keeps the last text.
    for (int digits = 6; digits <= 9; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(v));
        if (std::strtof(text, nullptr) == v) break;
    }
    return text;
}

// Writes one object with every row, in table order, whether or not the feature is in use. The
// numbers go in unquoted, so the result is valid JSON only for finite values, which a set that
// passed checkFilterParameters has.
std::string parametersJson(const FilterParameters& p) {
    std::string json = "{";
    for (const FilterParameterRow& row : kRows) {
        // Longer than the opening brace means that an entry is already there, so the comma goes
        // between entries only.
        if (json.size() > 1) json += ", ";
        json += "\"" + std::string(row.json) + "\": " + row.shownText(p);
    }
    return json + "}";
}

// Makes "KEY=numbers" items, one for each metadata key. With `always` it takes the rows without a
// `recorded` condition, which share a single key; without it, the rows whose condition holds for
// this set. A set with minRegion 5 and one pass yields DESPECKLE_MIN_REGION=5 and
// DESPECKLE_PASSES=1, since the two rows share one condition.
std::vector<std::string> parameterMetadata(const FilterParameters& p, bool always) {
    std::vector<std::string> items;
    std::vector<std::string_view> keys;
    for (const FilterParameterRow& row : kRows) {
        const bool wanted = always ? !row.recorded : row.recorded && row.recorded(p);
        // Several rows can share a key, and the first of them writes the whole item, so later ones
        // are skipped.
        if (!wanted || std::find(keys.begin(), keys.end(), row.metadataKey) != keys.end()) continue;
        keys.push_back(row.metadataKey);
        // The item's numbers in their slots.
        std::vector<std::string> numbers;
        // Collects from all rows with this key without asking their `recorded` condition again, so
        // rows that share a key should also share that condition.
        for (const FilterParameterRow& r : kRows) {
            if (r.metadataKey != row.metadataKey) continue;
            // Rows need not come in slot order: secondThreshold has slot 1 but stands before
            // secondEnl with slot 0. The list grows to two entries at the first, the second fills
            // the gap, and values of 16 and 0.6 give DESPECKLE_SECOND_PASS=16 0.6. The slots of a
            // key must run from 0 without holes, or an empty number would be written.
            if (numbers.size() <= static_cast<std::size_t>(r.metadataSlot))
                numbers.resize(static_cast<std::size_t>(r.metadataSlot) + 1);
            numbers[static_cast<std::size_t>(r.metadataSlot)] = r.shownText(p);
        }
        std::string item = std::string(row.metadataKey) + "=";
        for (std::size_t i = 0; i < numbers.size(); ++i) item += (i ? " " : "") + numbers[i];
        items.push_back(item);
    }
    return items;
}
