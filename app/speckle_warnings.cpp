/*
 * Compares the estimated speckle with what the command line claims and words each mismatch as one
 * line. Nothing is printed here: RunWarnings::check collects the returned lines, and an empty list
 * or string means there is nothing to warn of.
 */
#include "app/speckle_warnings.h"

#include <cstdio>

namespace {

std::string number(const char* format, double value) {
    char text[48];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

std::vector<std::string> speckleWarnings(const std::string& shownName,
                                         const SpeckleEstimate& estimate,
                                         const SpeckleClaim& claim) {
    std::vector<std::string> lines;
    // The negated comparison also turns away a NaN, which `looks <= 0.0` would let through.
    if (estimate.tooFewBlocks || !(estimate.looks > 0.0)) return lines;
    const std::string head = "Warning: " + shownName + ": ";
    const std::string looks = number("%.3g", estimate.looks);
    if (claim.looksAuto) {
        // Both bounds are strict, so exactly 30 or 0.7 looks gives no line. This branch returns
        // early because with --looks auto there is no given number to compare against.
        if (estimate.looks > kMostLooks)
            lines.push_back(head + "--looks auto finds " + looks +
                            " looks, more than radar speckle has: data in dB must be turned "
                            "into linear amplitude or intensity first.");
        else if (estimate.looks < kFewestLooks)
            lines.push_back(head + "--looks auto finds " + looks +
                            " looks, fewer than radar speckle has" +
                            (claim.intensity ? ""
                                             : ": intensities read as amplitudes look so; "
                                               "give --input intensity if they are") +
                            ".");
        return lines;
    }
    const std::string given = number("%g", claim.looks);
    const double rho = estimate.lag1();
    // The same rounded text serves as the finding and as the suggested option value: 0.347 is
    // shown as 0.35 in both places.
    if (!claim.correlationGiven && rho >= kCorrelatedFrom) {
        const std::string r = number("%.2f", rho);
        lines.push_back(head + "the speckle looks correlated (lag-1 correlation " + r +
                        "), and --looks " + given +
                        " alone filters it as white speckle: give --speckle-correlation " + r +
                        " or --looks auto.");
    }
    // With --looks 4, estimates below 2 or above 8 warn, while 2 and 8 themselves do not. This
    // test is independent of the correlation above, so one image can get both lines.
    if (claim.looks > 0.0 &&
        (estimate.looks < 0.5 * claim.looks || estimate.looks > 2.0 * claim.looks))
        lines.push_back(head + "the speckle looks like " + looks + " looks, far from --looks " +
                        given + ": check the looks, or give --looks auto.");
    return lines;
}

std::string borderZerosWarning(const std::string& shownName, std::int64_t zeros) {
    if (zeros <= 0) return "";
    return "Warning: " + shownName + " has no nodata value, but " + std::to_string(zeros) +
           " pixels of exact zeros fill its border: give --nodata 0 if they hold no data.";
}
