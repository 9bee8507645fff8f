// The input's kind as the command line's parse decides it, once for every
// path that reads the input: the classic form's Type and --gdal, the named
// form's --text, --gdal and name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/command_line.h"
#include "imageio/gdal_raster.h"

namespace {

// One row of the table. needsGdal is kept apart from kind because the two can differ: the row with
// both --text and --gdal expects kText, yet is skipped in a build without GDAL.
struct InputKindCase {
    const char* label;
    std::vector<std::string> args;
    InputKind kind;
    bool needsGdal;
};

TEST(InputKind, TheParseDecidesItFromTheOptionsAndTheName) {
    const InputKindCase cases[] = {
        {"Type 1", {"scene.bmp", "1", "0.5", "1", "0.5", "3", "3", "1"}, InputKind::kBmp, false},
        {"Type 0", {"scene", "1", "0.5", "1", "0.5", "3", "3", "0"}, InputKind::kText, false},
        {"Type other than 1",
         {"scene", "1", "0.5", "1", "0.5", "3", "3", "2"},
         InputKind::kText,
         false},
        {"--gdal over Type 1",
         {"scene.bmp", "1", "0.5", "1", "0.5", "3", "3", "1", "--gdal"},
         InputKind::kGdal,
         true},
        {"named .bmp", {"--looks", "2", "scene.bmp"}, InputKind::kBmp, false},
        {"named .BMP", {"--looks", "2", "scene.BMP"}, InputKind::kBmp, false},
        {"named --text", {"--looks", "2", "--text", "scene.bin"}, InputKind::kText, false},
        {"named --text over --gdal",
         {"--looks", "2", "--text", "--gdal", "scene.bin"},
         InputKind::kText,
         true},
        {"named other name", {"--looks", "2", "scene.tif"}, InputKind::kGdal, true},
        {"named --gdal over .bmp", {"--looks", "2", "--gdal", "scene.bmp"}, InputKind::kGdal, true},
    };
    // Rows are independent, and the trace label tells which one failed, since the kinds alone
    // would not.
    for (const InputKindCase& c : cases) {
        SCOPED_TRACE(c.label);
        // The skip comes before the parse because the ASSERT below would otherwise end the whole
        // loop at the first row such a build refuses, leaving later rows unchecked.
        if (c.needsGdal && !gdalSupported()) continue;
        const CommandLine line = parseCommandLine(c.args);
        // The kind is compared only after a parse that leads to a run; a refusal stops here and
        // prints its own message.
        ASSERT_EQ(line.action, CommandLine::Action::kRun) << line.error;
        EXPECT_EQ(line.parameters.inputKind, c.kind);
    }
}

}  // namespace
