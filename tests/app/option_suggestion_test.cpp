/*
 * Checks the edit count between two option names and, built on the same idea of closeness, the
 * choice of a known option to suggest for a mistyped one. An empty suggestion means that no name
 * is close enough or that two are equally close.
 */
#include "app/option_suggestion.h"

#include <gtest/gtest.h>

#include <array>

namespace {

TEST(EditDistance, CountsInsertionsDeletionsSubstitutionsAndSwaps) {
    struct Case {
        const char* a;
        const char* b;
        int edits;
    };
    // In the last row, swapping to "ac" and then inserting "b" would take two edits; the expected
    // 3 means a swapped pair cannot be split by a later insertion.
    const Case cases[] = {{"", "", 0},
                          {"", "abc", 3},
                          {"abc", "", 3},
                          {"--looks", "--looks", 0},
                          {"--loks", "--looks", 1},
                          {"--lookss", "--looks", 1},
                          {"--lokos", "--looks", 1},
                          {"--lokks", "--looks", 1},
                          {"--band", "--bnda", 2},
                          {"ca", "abc", 3}};
    for (const Case& k : cases) {
        EXPECT_EQ(editDistance(k.a, k.b), k.edits) << k.a << " / " << k.b;
        // The count must not depend on which name comes first.
        EXPECT_EQ(editDistance(k.b, k.a), k.edits) << k.b << " / " << k.a;
    }
}

TEST(NearestOption, SuggestsOnlyAClearNearOne) {
    const std::array<std::string_view, 6> known = {"--looks", "--output", "--band",
                                                   "--bands", "--nodata", "--json"};
    struct Case {
        const char* given;
        const char* suggestion;
    };
    // The "=4" is left out of the comparison, and an exact name gets no suggestion.
    const Case cases[] = {
        {"--loks", "--looks"},   {"--lokos=4", "--looks"}, {"--outptu", "--output"},
        {"--nodat", "--nodata"}, {"--jsno", "--json"},     {"--bandz", ""},  // band and bands tie
        {"--verbose", ""},       {"--looks", ""},          {"--x", ""},
    };
    for (const Case& k : cases) EXPECT_EQ(nearestOption(k.given, known), k.suggestion) << k.given;
}

// Two edits of a four-letter name leave too little of it to be a typo.
TEST(NearestOption, ShortNamesTakeFewerEdits) {
    const std::array<std::string_view, 3> known = {"--json", "--co", "--looks"};
    EXPECT_EQ(nearestOption("--jsn", known), "--json");
    // One edit from --co, yet refused because that name is so short; --json is two away.
    EXPECT_EQ(nearestOption("--jo", known), "");
    EXPECT_EQ(nearestOption("--x", known), "");  // not --co
    EXPECT_EQ(nearestOption("--lok", known), "");
}

}  // namespace
