// --joint on the command line, as parsed: what it accepts (the inputs, the
// result names), what it refuses before anything is read, and how the
// filter options override the joint setting. These hold with or without
// GDAL; the runs themselves are tests/app/joint_gdal_test.cpp's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/command_line.h"
#include "imageio/gdal_raster.h"

namespace {

// Each row is a complete argument list with the exact message it must give, so rewording an error
// means changing its row here. The test creates none of the files named, so a refusal can't depend
// on their contents.
TEST(JointCommandLine, RefusalsBeforeAnythingIsRead) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    // The name clashes come in two forms. With x/a.tif, b.tif and y/a.tif the equal names are
    // first and third, so comparing neighbours would not find them. With a.jp2 and a.tif the
    // inputs differ, but the first one's result also becomes a.tif.
    const std::vector<Case> cases = {
        {{"--looks", "4", "--joint", "a.tif", "b.tif"},
         "Error: --joint needs -o DIR, the directory of the inputs' results!"},
        {{"--looks", "4", "--joint", "--bands", "all", "a.tif"},
         "Error: --joint with --bands or --band needs -o NAME.tif!"},
        {{"--looks", "4", "--joint", "-o", "out"},
         "Error: --joint needs its inputs (despeckle --looks 4 --joint d1.tif d2.tif -o out/)!"},
        {{"--looks", "4", "--joint", "--bands", "all", "a.tif", "b.tif", "-o", "x.tif"},
         "Error: --joint stacks either several inputs or the bands of one (--bands, --band), "
         "not both!"},
        {{"--looks", "4", "--joint", "--band", "1,2", "a.tif", "-o", "x.bmp"},
         "Error: the output x.bmp of --joint must end in .tif or .tiff (one GeoTIFF of the "
         "stacked bands)!"},
        {{"--looks", "4", "--joint", "a.tif", "b.tif", "-o", "out", "--passes", "2"},
         "Error: --passes 2 does not combine with --joint: the joint regions take the place "
         "of the guided second pass!"},
        {{"--looks", "4", "--joint", "--text", "a.bin", "-o", "out"},
         "Error: --joint streams its inputs, which a text matrix (--text) can not be!"},
        {{"--looks", "4", "--joint", "x/a.tif", "b.tif", "y/a.tif", "-o", "out"},
         "Error: --joint names each result after its input, and x/a.tif and y/a.tif would "
         "both be a.tif in out!"},
        {{"--looks", "4", "--joint", "a.jp2", "a.tif", "-o", "out"},
         "Error: --joint names each result after its input, and a.jp2 and a.tif would both be "
         "a.tif in out!"},
        {{"--joint", "a.tif", "1", "0.5", "1", "1", "11", "5", "0"},
         "Error: --joint needs --looks (the named form)!"},
    };
    // The checks are EXPECTs, so one wrong message does not hide the rows after it.
    for (const Case& c : cases) {
        const CommandLine line = parseCommandLine(c.args);
        EXPECT_EQ(line.action, CommandLine::Action::kFail) << c.line;
        EXPECT_EQ(line.error, c.line);
        EXPECT_TRUE(line.errorsToStderr) << c.line;
    }
}

TEST(JointCommandLine, AcceptsInputsAndBandsOfOneInput) {
    if (!gdalSupported()) GTEST_SKIP() << "the results are GeoTIFFs";
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> inputs;
    };
    // These rows mark the edges of the refusals: a single input is enough for a directory run,
    // --passes 1 is accepted where 2 is not, and a .bmp may be stacked beside a .tif. With --bands
    // the expected list holds the one file once, not an entry per band.
    const std::vector<Case> cases = {
        {{"--looks", "4", "--joint", "d1.tif", "d2.tif", "d3.tif", "-o", "out/"},
         {"d1.tif", "d2.tif", "d3.tif"}},
        {{"--looks", "auto", "--joint", "only.tif", "-o", "out"}, {"only.tif"}},
        {{"--looks", "4", "--joint", "--bands", "all", "vvvh.tif", "-o", "out.tif"}, {"vvvh.tif"}},
        {{"--looks", "4", "--joint", "--passes", "1", "a.bmp", "b.tif", "-o", "out"},
         {"a.bmp", "b.tif"}},
    };
    for (const Case& c : cases) {
        const CommandLine line = parseCommandLine(c.args);
        ASSERT_EQ(line.action, CommandLine::Action::kRun) << line.error;
        EXPECT_TRUE(line.options.joint);
        EXPECT_EQ(line.options.jointInputs, c.inputs);
        // The ordinary file name is the first of the joint inputs, so every row needs at least one
        // input.
        EXPECT_EQ(line.parameters.fileName, c.inputs[0]);
    }
}

TEST(JointCommandLine, ResultNames) {
    // The directory is dropped first, then a .tif or .tiff ending is kept as spelled, whatever its
    // case, and another extension is replaced by .tif. Only the last extension counts, so a.b.jp2
    // gives a.b.tif, and the dot in dir.x/noext belongs to the directory, so .tif is simply
    // appended.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"d1.tif", "d1.tif"},     {"dir/D2.TIFF", "D2.TIFF"}, {"/abs/scene.vrt", "scene.tif"},
        {"a.b.jp2", "a.b.tif"},   {"noext", "noext.tif"},     {"dir.x/noext", "noext.tif"},
        {"grey.bmp", "grey.tif"},
    };
    for (const auto& [input, name] : cases) EXPECT_EQ(jointOutputName(input), name) << input;
}

// The filter options override the joint setting's numbers, under the
// checks of the preset's overrides; --false-alarm switches the guide's
// scatterer test on (at channels x looks) or off.
TEST(JointCommandLine, OptionsOverrideTheJointSetting) {
    // The starting numbers differ from those the options give, so a value that was not overridden,
    // or was overridden by mistake, shows up.
    FilterParameters setting;
    setting.enl = 3.0f;
    setting.windowSize = 9;
    setting.patchSize = 5;
    setting.scattererLooks = 0.0f;
    // A plain function pointer is enough because the lambdas capture nothing; it is null in the
    // row that expects an error.
    struct Case {
        std::vector<std::string> options;
        void (*expect)(const FilterParameters& p);
        std::string error;
    };
    const std::vector<Case> cases = {
        {{},
         [](const FilterParameters& p) {
             EXPECT_EQ(p.enl, 3.0f);
             EXPECT_EQ(p.windowSize, 9);
             EXPECT_EQ(p.scattererLooks, 0.0f);
         },
         ""},
        {{"--window", "13", "--enl", "6", "--min-region", "4"},
         [](const FilterParameters& p) {
             EXPECT_EQ(p.windowSize, 13);
             EXPECT_EQ(p.enl, 6.0f);
             EXPECT_EQ(p.minRegion, 4);
             EXPECT_EQ(p.patchSize, 5);
         },
         ""},
        {{"--false-alarm", "1e-5"},
         [](const FilterParameters& p) {
             // Four looks times three channels, the two numbers passed to applyJointOverrides
             // below, gives 12. The setting had 0 here, so the option alone turned the test on.
             EXPECT_EQ(p.scattererLooks, 12.0f);
             EXPECT_EQ(p.scattererFalseAlarm, 1e-5f);
         },
         ""},
        {{"--window", "8"}, nullptr, "Error: --window must be an odd integer of at least 1!"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--looks", "4", "--joint"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"a.bmp", "b.bmp", "-o", "out"});
        const CommandLine line = parseCommandLine(args);
        // A refusal by the parse must carry the row's error. For a row that expects none, the
        // comparison with an empty string fails, so an unexpected refusal is not passed over.
        if (line.action != CommandLine::Action::kRun) {
            // Without GDAL the parse refuses the GeoTIFF results first.
            if (!gdalSupported()) continue;
            // A bad override is refused by the parse already (the preset's check).
            EXPECT_EQ(line.error, c.error);
            continue;
        }
        RunParameters p = line.parameters;
        std::string error;
        // The channel count is the literal 3, not the two inputs on the command line, so the
        // expected 12 depends on this argument.
        const bool applied = applyJointOverrides(setting, 4.0, 3, line.options, &p, &error);
        EXPECT_EQ(applied, c.error.empty()) << error;
        EXPECT_EQ(error, c.error);
        // The parameters are inspected only when the overrides were applied.
        if (applied && c.expect) c.expect(p.filterParameters());
    }
    // --false-alarm 0 drops a setting's class.
    FilterParameters withClass = setting;
    // Both fields start away from what is expected afterwards, so the checks can tell a dropped
    // class from an untouched one.
    withClass.scattererLooks = 8.0f;
    withClass.scattererFalseAlarm = 1e-4f;
    const CommandLine line =
        parseCommandLine({"--looks", "4", "--joint", "--false-alarm", "0", "a.bmp", "-o", "out"});
    // A build whose parse refuses GeoTIFF results does not reach these checks.
    if (line.action == CommandLine::Action::kRun) {
        RunParameters p = line.parameters;
        std::string error;
        ASSERT_TRUE(applyJointOverrides(withClass, 4.0, 2, line.options, &p, &error)) << error;
        EXPECT_EQ(p.scattererLooks, 0.0f);
        // The false alarm rate goes back to the default of FilterParameters instead of keeping the
        // setting's 1e-4.
        EXPECT_EQ(p.scattererFalseAlarm, FilterParameters{}.scattererFalseAlarm);
    }
}

}  // namespace
