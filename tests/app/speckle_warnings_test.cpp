/*
 * Checks the exact wording of the warnings given when a speckle estimate disagrees with what the
 * user claimed on the command line. A table pairs made-up estimates and claims with the lines
 * expected, and one test runs every row through speckleWarnings. Two further tests cover an
 * estimate marked as resting on too few blocks and the separate line about zeros at the border. No
 * image is read: the file name is only text that must reappear in the messages.
 */
#include "app/speckle_warnings.h"

#include <gtest/gtest.h>

namespace {

// Both directions get the same lag-1 value, and tooFewBlocks is cleared because a set flag
// silences the warnings whatever the figures are.
SpeckleEstimate estimateOf(double looks, double lag1) {
    SpeckleEstimate e;
    e.looks = looks;
    e.rowLag1 = lag1;
    e.colLag1 = lag1;
    e.blocks = 100;
    e.blockSide = 32;
    e.tooFewBlocks = false;
    return e;
}

struct WarningCase {
    const char* what;
    double estimatedLooks;
    double lag1;
    // In the order the rows use: the looks given (0.0 under --looks auto), auto chosen,
    // correlation given, input is intensity.
    SpeckleClaim claim;
    // Compared whole, so order counts: the correlation line comes before the looks line. Empty
    // means no warning.
    std::vector<std::string> lines;
};

const WarningCase kCases[] = {
    {"white speckle as given", 4.2, 0.02, {4.0, false, false, false}, {}},
    {"a correlated GRD with --looks 4",
     4.38,
     0.44,
     {4.0, false, false, false},
     {"Warning: s1.tif: the speckle looks correlated (lag-1 correlation 0.44), and --looks 4 "
      "alone filters it as white speckle: give --speckle-correlation 0.44 or --looks auto."}},
    {"the correlation given", 4.38, 0.44, {4.0, false, true, false}, {}},
    {"just below the correlation bound", 4.0, 0.199, {4.0, false, false, false}, {}},
    {"looks far below the given",
     1.1,
     0.0,
     {4.0, false, false, false},
     {"Warning: s1.tif: the speckle looks like 1.1 looks, far from --looks 4: check the looks, "
      "or give --looks auto."}},
    {"looks far above the given",
     9.0,
     0.0,
     {4.0, false, false, false},
     {"Warning: s1.tif: the speckle looks like 9 looks, far from --looks 4: check the looks, or "
      "give --looks auto."}},
    {"twice the given is still near", 8.0, 0.0, {4.0, false, false, false}, {}},
    {"both at once",
     1.5,
     0.3,
     {4.0, false, false, false},
     {"Warning: s1.tif: the speckle looks correlated (lag-1 correlation 0.30), and --looks 4 "
      "alone filters it as white speckle: give --speckle-correlation 0.30 or --looks auto.",
      "Warning: s1.tif: the speckle looks like 1.5 looks, far from --looks 4: check the looks, "
      "or give --looks auto."}},
    {"dB data under --looks auto",
     117.8,
     0.1,
     {0.0, true, false, false},
     {"Warning: s1.tif: --looks auto finds 118 looks, more than radar speckle has: data in dB "
      "must be turned into linear amplitude or intensity first."}},
    {"intensities read as amplitudes",
     0.5,
     0.0,
     {0.0, true, false, false},
     {"Warning: s1.tif: --looks auto finds 0.5 looks, fewer than radar speckle has: intensities "
      "read as amplitudes look so; give --input intensity if they are."}},
    {"few looks of intensity",
     0.5,
     0.0,
     {0.0, true, false, true},
     {"Warning: s1.tif: --looks auto finds 0.5 looks, fewer than radar speckle has."}},
    {"--looks auto on a correlated GRD", 4.38, 0.44, {0.0, true, false, false}, {}},
};

TEST(SpeckleWarnings, EachQuietlyWrongSettingGetsItsLine) {
    for (const WarningCase& k : kCases)
        EXPECT_EQ(speckleWarnings("s1.tif", estimateOf(k.estimatedLooks, k.lag1), k.claim), k.lines)
            << k.what;
}

TEST(SpeckleWarnings, AnEstimateOfTooFewBlocksSaysNothing) {
    // Without the flag these figures would draw warnings under both claims below, so the silence
    // comes from the flag alone.
    SpeckleEstimate e = estimateOf(117.8, 0.6);
    e.tooFewBlocks = true;
    EXPECT_TRUE(speckleWarnings("s1.tif", e, {4.0, false, false, false}).empty());
    EXPECT_TRUE(speckleWarnings("s1.tif", e, {0.0, true, false, false}).empty());
}

TEST(SpeckleWarnings, BorderZerosLineNamesTheCountAndTheFix) {
    // A count of zero gives an empty string, not a line.
    EXPECT_EQ(borderZerosWarning("s1.tif", 0), "");
    EXPECT_EQ(borderZerosWarning("s1.tif", 2382577),
              "Warning: s1.tif has no nodata value, but 2382577 pixels of exact zeros fill its "
              "border: give --nodata 0 if they hold no data.");
}

}  // namespace
