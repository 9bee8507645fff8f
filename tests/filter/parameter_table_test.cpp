// The parameter table: the library's messages, the --json object and the
// processing record it builds, and the agreement of its ranges with its
// rules.
#include "filter/parameter_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <string>

namespace {

// The classic filter with the six numbers read as the classic positionals
// "1 0.5 0.7875 0.5 11 9", through their rows.
FilterParameters classic() {
    // One text per required row, in the table's own order. The loop below pairs them by position
    // alone, so moving a required row in the table means moving its text here too.
    const char* const texts[] = {"1", "0.5", "0.7875", "0.5", "11", "9"};
    FilterParameters p;
    std::size_t next = 0;
    for (const FilterParameterRow& row : filterParameterRows()) {
        // Optional rows are skipped and keep the defaults of FilterParameters, which is where the
        // 0.6 and 16 of the second pass in the expected JSON come from.
        if (!row.required()) continue;
        ParameterValue value;
        std::string error;
        EXPECT_TRUE(readParameterText(row, texts[next++], row.positional, &value, &error)) << error;
        row.set(p, value);
    }
    // All six texts must have been used; a required row turned optional would leave one unread and
    // stop the count at 5.
    EXPECT_EQ(next, std::size(texts));
    return p;
}

// A radar-like setting: completion, the scatterer class, aggregation.
FilterParameters radar() {
    // Starts from the same six numbers as classic(), so the two settings differ only in optional
    // parameters.
    FilterParameters p = classic();
    p.minRegion = 5;
    p.scattererLooks = 2.0f;
    p.scattererFalseAlarm = 1e-8f;
    p.aggregate = 1;
    return p;
}

// The second pass has a fixture of its own because the rules refuse it together with the scatterer
// class that radar() turns on.
FilterParameters twoPasses() {
    FilterParameters p = classic();
    p.passes = 2;
    return p;
}

TEST(ParameterTable, LibraryMessageNamesTheFirstBrokenRule) {
    struct Case {
        const char* what;
        std::function<void(FilterParameters&)> change;
        const char* message;
    };
    // Values are chosen to break one rule at a time. For h = 1e20 the square, 1e40, overflows
    // single precision; kernelRadius 0.05 gives (int)(0.05 * 6 + 0.5) = (int)0.8 = 0, below the
    // least half size of 1; patch 46341 is odd, so only the upper limit rejects it. The messages
    // show floats with up to nine significant digits, hence 0.0500000007 for 0.05f.
    const Case cases[] = {
        {"valid", [](FilterParameters&) {}, ""},
        {"enl NaN", [](FilterParameters& p) { p.enl = NAN; },
         "enl must be a finite number (it is nan)"},
        {"enl 2^30", [](FilterParameters& p) { p.enl = -1073741824.0f; },
         "enl must be less than 2^30 in magnitude (it is -1.07374182e+09)"},
        {"threshold inf", [](FilterParameters& p) { p.threshold = INFINITY; },
         "threshold must be a finite number (it is inf)"},
        {"h 0", [](FilterParameters& p) { p.h = 0.0f; },
         "h must make h*h neither 0 nor infinite in single precision (it is 0)"},
        {"h huge", [](FilterParameters& p) { p.h = 1e20f; },
         "h must make h*h neither 0 nor infinite in single precision (it is 1.00000002e+20)"},
        {"KerR small", [](FilterParameters& p) { p.kernelRadius = 0.05f; },
         "kernelRadius must give a directional half size (int)(kernelRadius*6+0.5) from 1 to "
         "23169 (it is 0.0500000007)"},
        {"window even", [](FilterParameters& p) { p.windowSize = 10; },
         "windowSize must be an odd integer from 1 to 46339 (it is 10)"},
        {"patch large", [](FilterParameters& p) { p.patchSize = 46341; },
         "patchSize must be an odd integer from 1 to 46339 (it is 46341)"},
        {"minRegion 0", [](FilterParameters& p) { p.minRegion = 0; },
         "minRegion must be an integer of at least 1 (it is 0)"},
        {"passes 3", [](FilterParameters& p) { p.passes = 3; }, "passes must be 1 or 2 (it is 3)"},
        {"secondThreshold NaN", [](FilterParameters& p) { p.secondThreshold = NAN; },
         "secondThreshold must be a finite number (it is nan)"},
        {"secondEnl 2^30", [](FilterParameters& p) { p.secondEnl = 2e9f; },
         "secondEnl must be less than 2^30 in magnitude (it is 2e+09)"},
        {"scattererLooks negative", [](FilterParameters& p) { p.scattererLooks = -1.0f; },
         "scattererLooks must be 0 (no scatterer class) or a number of looks from above 0 to 1e6 "
         "(it is -1)"},
        {"false alarm 0.5",
         [](FilterParameters& p) {
             // The rate is checked only while the scatterer class is on, so the looks must be set
             // as well; the next case gives the same 0.5 without looks and is accepted.
             p.scattererLooks = 2.0f;
             p.scattererFalseAlarm = 0.5f;
         },
         "scattererFalseAlarm must lie between 0 and 0.5, both excluded (it is 0.5)"},
        {"false alarm unused", [](FilterParameters& p) { p.scattererFalseAlarm = 0.5f; }, ""},
        {"scatterers with two passes",
         [](FilterParameters& p) {
             // Each value is within its own range; only the combination is refused.
             p.scattererLooks = 2.0f;
             p.passes = 2;
         },
         "the scatterer class works with one pass only (passes is 2)"},
        {"aggregate 2", [](FilterParameters& p) { p.aggregate = 2; },
         "aggregate must be 0 or 1 (it is 2)"},
        {"aggregated wide window",
         [](FilterParameters& p) {
             // 63 is odd and far below 46339, so the window's own rule holds and the limit of
             // aggregation is what answers.
             p.aggregate = 1;
             p.windowSize = 63;
         },
         "aggregation takes windows of up to 61 pixels (windowSize is 63)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case, so that one case's change cannot break a rule in the next.
        FilterParameters p = classic();
        c.change(p);
        EXPECT_EQ(checkFilterParameters(p), c.message);
    }
}

TEST(ParameterTable, JsonObjectListsEveryParameterAsShown) {
    // Parameters that have no effect here, such as those of the second pass, are listed too.
    // Numbers appear in short decimal form (0.7875, 0.6), unlike the nine digits of the library's
    // messages.
    EXPECT_EQ(parametersJson(classic()),
              "{\"enl\": 1, \"threshold\": 0.5, \"bandwidth\": 0.7875, \"kernel_radius\": 0.5, "
              "\"window\": 11, \"patch\": 9, \"min_region\": 1, \"passes\": 1, "
              "\"second_threshold\": 0.6, \"second_enl\": 16, \"false_alarm\": 0, "
              "\"scatterer_looks\": 0, \"aggregate\": 0}");
    EXPECT_EQ(parametersJson(radar()),
              "{\"enl\": 1, \"threshold\": 0.5, \"bandwidth\": 0.7875, \"kernel_radius\": 0.5, "
              "\"window\": 11, \"patch\": 9, \"min_region\": 5, \"passes\": 1, "
              "\"second_threshold\": 0.6, \"second_enl\": 16, \"false_alarm\": 1e-08, "
              "\"scatterer_looks\": 2, \"aggregate\": 1}");
}

TEST(ParameterTable, RecordCarriesTheClassicNumbersAndOnlyWhatLeavesTheClassicFilter) {
    using Items = std::vector<std::string>;
    const Items always = {"DESPECKLE_PARAMETERS=1 0.5 0.7875 0.5 11 9"};
    EXPECT_EQ(parameterMetadata(classic(), true), always);
    // With true the result holds the six classic numbers alone, so radar() gives the same item as
    // classic(); its extra settings appear only with false.
    EXPECT_EQ(parameterMetadata(radar(), true), always);
    EXPECT_EQ(parameterMetadata(classic(), false), Items{});
    // Once a setting leaves the classic filter, the region size and the number of passes are both
    // written, even where one still has its default, as PASSES=1 here.
    EXPECT_EQ(parameterMetadata(radar(), false),
              (Items{"DESPECKLE_MIN_REGION=5", "DESPECKLE_PASSES=1", "DESPECKLE_SCATTERERS=2 1e-08",
                     "DESPECKLE_AGGREGATE=1"}));
    // The second pass is written as looks, then threshold, the reverse of their order in the JSON
    // object.
    EXPECT_EQ(
        parameterMetadata(twoPasses(), false),
        (Items{"DESPECKLE_MIN_REGION=1", "DESPECKLE_PASSES=2", "DESPECKLE_SECOND_PASS=16 0.6"}));
}

// The documented range is what the rule enforces: just inside each finite
// bound the rule holds, just outside it breaks.
TEST(ParameterTable, RangesAgreeWithTheRules) {
    for (const FilterParameterRow& row : filterParameterRows()) {
        SCOPED_TRACE(std::string(row.field));
        for (const double bound : {row.minimum, row.maximum}) {
            // An infinite bound has no outside to test.
            if (std::isinf(bound)) continue;
            const double inward = bound == row.minimum ? 1.0 : -1.0;
            ParameterValue inside, outside;
            if (row.type() == ParameterType::kInt) {
                // Integer bounds belong to the range: for 1 to 2, the values 1 and 2 must hold
                // while 0 and 3 must break.
                inside.integer = static_cast<std::int64_t>(bound);
                outside.integer = inside.integer - static_cast<std::int64_t>(inward);
            } else {
                // Real bounds may be excluded, so the test steps to either side of them. The step
                // grows with the bound to survive the cast to float: at 2^30 it is about 1074,
                // where neighbouring floats lie 64 to 128 apart.
                const double step = std::max(std::fabs(bound), 1.0) * 1e-6;
                inside.real = static_cast<float>(bound + inward * step);
                outside.real = static_cast<float>(bound - inward * step);
            }
            EXPECT_EQ(row.rule(inside), 0) << bound;
            EXPECT_NE(row.rule(outside), 0) << bound;
        }
    }
}

TEST(ParameterTable, EveryNameFindsItsRowAndNoOther) {
    std::set<std::string_view> seen;
    for (const FilterParameterRow& row : filterParameterRows()) {
        for (const std::string_view name : {row.field, row.positional, row.option, row.keyword}) {
            if (name.empty()) continue;
            // Comparing addresses also catches a name shared by two rows, since the lookup can
            // return only one of them.
            EXPECT_EQ(findFilterParameterRow(name), &row) << name;
        }
        EXPECT_TRUE(seen.insert(row.json).second) << row.json;
        EXPECT_NE(row.libraryMessage, nullptr);
        // Holds only if exactly one of the two member pointers is set; both set or both null
        // fails.
        EXPECT_EQ(row.floatField == nullptr, row.intField != nullptr) << row.field;
    }
    EXPECT_EQ(findFilterParameterRow("--no-such-option"), nullptr);
}

TEST(ParameterTable, ReadingTextChecksTheRowAndNamesWhatWasGiven) {
    const FilterParameterRow& enl = *findFilterParameterRow("enl");
    const FilterParameterRow& falseAlarm = *findFilterParameterRow("false_alarm");
    const FilterParameterRow& window = *findFilterParameterRow("windowSize");
    struct Case {
        const FilterParameterRow& row;
        const char* text;
        // The name the caller passes is the one the message must use: the same enl row answers as
        // ENL or as --enl.
        const char* name;
        const char* error;  // "" when accepted
    };
    // Near 2^30 floats are 64 apart, so 1073741823.9 is inside the range as a decimal but rounds
    // onto the excluded bound. A false alarm of 0 is accepted as "no scatterer class" although the
    // range starts above 0. 4000000000 is both even and too large, and the message names the
    // oddness.
    const Case cases[] = {
        {enl, "1.5", "ENL", ""},
        {enl, "0x10", "--enl", "Error: --enl must be a finite decimal number!"},
        {enl, "1073741823.9", "ENL",
         "Error: ENL must be greater than -1073741824 and less than 1073741824 in single "
         "precision, where 1073741823.9 rounds to 1073741824!"},
        {falseAlarm, "0", "--false-alarm", ""},
        {falseAlarm, "0.5", "--false-alarm",
         "Error: --false-alarm must be a decimal number above 0 and below 0.5 (the share of "
         "speckle pixels taken for strong scatterers), or 0 for no scatterer class!"},
        {window, "99999999999999999999", "Windowsize", "Error: Windowsize must be at most 46339!"},
        {window, "4000000000", "Windowsize",
         "Error: Windowsize must be an odd integer of at least 1!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ParameterValue value;
        std::string error;
        EXPECT_EQ(readParameterText(c.row, c.text, c.name, &value, &error), *c.error == '\0');
        // For accepted texts this also checks that the error string stays empty.
        EXPECT_EQ(error, c.error);
    }
}

}  // namespace
