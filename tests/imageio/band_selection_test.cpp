// Reading the band options into the bands a run filters.
#include "imageio/band_selection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One row of the accepted-input table. Each row goes through parseBandOptions, which sees only the
// options, and then resolveBands, which also knows the raster's band count.
struct GoodCase {
    const char* name;
    // Option name and raw value, in command-line order; an empty vector stands for a run without
    // any band option.
    std::vector<BandOption> given;
    int bandCount;
    // Band numbers count from 1 and keep the order given, so "4,2" followed by "1" gives {4, 2,
    // 1}, unsorted.
    std::vector<int> expected;
    // Empty when nothing should be said: either an option chose the bands, or the raster has just
    // one. Only the default on a raster of several bands gives a line.
    std::string takenLine;
};

TEST(BandSelection, ReadsRepeatedOptionsListsAndAllInTheOrderGiven) {
    const std::vector<GoodCase> cases = {
        {"none: band 1, said on a raster of several",
         {},
         2,
         {1},
         "Band 1 of 2 of scene.tif taken; --band N or --bands all for the others."},
        {"none on one band: nothing to say", {}, 1, {1}, ""},
        {"one band", {{"--band", "2"}}, 2, {2}, ""},
        {"repeated, in the order given", {{"--band", "2"}, {"--band", "1"}}, 2, {2, 1}, ""},
        {"a list", {{"--band", "1,3"}}, 3, {1, 3}, ""},
        {"a list with spaces and leading zeros", {{"--band", " 03 , 1"}}, 3, {3, 1}, ""},
        {"lists and single bands mixed", {{"--band", "4,2"}, {"--band", "1"}}, 4, {4, 2, 1}, ""},
        {"--bands with a list", {{"--bands", "2,1"}}, 2, {2, 1}, ""},
        {"--bands all", {{"--bands", "all"}}, 3, {1, 2, 3}, ""},
        {"--bands ALL, any case", {{"--bands", "ALL"}}, 2, {1, 2}, ""},
        {"--bands all on one band", {{"--bands", "all"}}, 1, {1}, ""},
    };
    for (const GoodCase& c : cases) {
        SCOPED_TRACE(c.name);
        BandSelection selection;
        std::string error;
        // ASSERT rather than EXPECT, because resolveBands needs a parsed selection; a failure here
        // ends the whole test, not just this row.
        ASSERT_TRUE(parseBandOptions(c.given, &selection, &error)) << error;
        std::vector<int> bands;
        ASSERT_TRUE(resolveBands(selection, c.bandCount, "scene.tif", &bands, &error)) << error;
        EXPECT_EQ(bands, c.expected);
        EXPECT_EQ(bandTakenLine(selection, c.bandCount, "scene.tif"), c.takenLine);
    }
}

struct BadCase {
    const char* name;
    std::vector<BandOption> given;
    // The whole message, compared exactly, so the option, the quoted value and the punctuation all
    // count.
    std::string error;
};

TEST(BandSelection, RefusesBadValuesWithOneLineNamingTheOptionAndTheValue) {
    // Starts with the colon because the refused item goes before it. That item is one piece of the
    // list, not the whole value: "1,,2" fails on its empty middle piece, so nothing stands between
    // "--band " and the colon.
    const std::string notANumber = ": a band number is an integer of at least 1!";
    // Range and duplicates are judged by number, but the message quotes the text as typed: "02"
    // after "2" is refused as "--bands 02: band 2". 2147483648 is one more than a 32-bit int
    // holds.
    const std::vector<BadCase> cases = {
        {"zero", {{"--band", "0"}}, "Error: --band 0: band numbers start at 1!"},
        {"negative", {{"--band", "-2"}}, "Error: --band -2: band numbers start at 1!"},
        {"not a number", {{"--band", "VV"}}, "Error: --band VV" + notANumber},
        {"a fraction", {{"--band", "1.5"}}, "Error: --band 1.5" + notANumber},
        {"a plus sign", {{"--band", "+1"}}, "Error: --band +1" + notANumber},
        {"empty", {{"--band", ""}}, "Error: --band " + notANumber},
        {"an empty item", {{"--band", "1,,2"}}, "Error: --band " + notANumber},
        {"a trailing comma", {{"--band", "1,"}}, "Error: --band " + notANumber},
        {"a number beyond int",
         {{"--band", "2147483648"}},
         "Error: --band 2147483648: no raster has that many bands!"},
        {"a number of many digits",
         {{"--band", "123456789012345678901"}},
         "Error: --band 123456789012345678901: no raster has that many bands!"},
        {"a large negative number",
         {{"--band", "-123456789012345678901"}},
         "Error: --band -123456789012345678901: band numbers start at 1!"},
        {"repeated in a list", {{"--band", "1,2,1"}}, "Error: --band 1: band 1 is given twice!"},
        {"repeated across options",
         {{"--band", "2"}, {"--bands", "02"}},
         "Error: --bands 02: band 2 is given twice!"},
        {"--bands something else", {{"--bands", "every"}}, "Error: --bands every" + notANumber},
        {"--bands all with a list",
         {{"--bands", "all"}, {"--band", "1"}},
         "Error: --bands all can not be combined with a list of bands!"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        BandSelection selection;
        std::string error;
        EXPECT_FALSE(parseBandOptions(c.given, &selection, &error));
        EXPECT_EQ(error, c.error);
    }
}

// Parsing must succeed here, since a band that is too high only shows once the count is known. The
// message blames the first band that does not fit, under its own option: "1,2" on one band names
// 2.
TEST(BandSelection, RefusesABandTheRasterHasNotNamingTheRasterAndItsCount) {
    struct Case {
        std::vector<BandOption> given;
        int bandCount;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{{"--band", "3"}}, 2, "Error: --band 3: scene.tif has 2 bands!"},
        {{{"--band", "1,2"}}, 1, "Error: --band 2: scene.tif has 1 band!"},
        {{{"--band", "1"}, {"--bands", "5"}}, 4, "Error: --bands 5: scene.tif has 4 bands!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        BandSelection selection;
        std::string error;
        ASSERT_TRUE(parseBandOptions(c.given, &selection, &error)) << error;
        // A marker value, so that any write to the output shows.
        std::vector<int> bands = {7};
        EXPECT_FALSE(resolveBands(selection, c.bandCount, "scene.tif", &bands, &error));
        EXPECT_EQ(error, c.error);
        // A refusal leaves the caller's vector alone, even when an earlier band was valid, as band
        // 1 is in "1,2" on one band.
        EXPECT_EQ(bands, std::vector<int>{7});
    }
}

}  // namespace
