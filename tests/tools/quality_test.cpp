// The filter as a whole, judged by its result: the recommended single-look
// setting must still remove most of the speckle of a synthetic scene. Unit
// tests pin each stage down; this one fails when a change leaves every stage
// plausible but the filter no longer despeckles (regions that stop growing, a
// biased estimate).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/app/tool_runner.h"
#include "tests/tools/tool_runner.h"
#include "tools/eval/image_loading.h"
#include "tools/eval/metrics.h"

namespace {

using despeckle_tools::loadImage;
using despeckle_tools::psnr;
using despeckle_tools::ratioStats;
using despeckle_tools::SpeckleStats;

// A row of the help's table of recommended settings (ENL T h KerR Windowsize
// Patchsize, then "K n", maybe "--passes 2 (T2 t, ENL2 e)", and S and A for
// the scatterer class and the aggregation), as the tool prints it.
struct HelpRow {
    std::vector<std::string> setting;  // the six numbers
    double minRegion = 0;
    double passes = 1;
    double secondThreshold = 0;
    double secondEnl = 0;
    bool scatterers = false;
    bool aggregate = false;
};

HelpRow parseHelpRow(const std::string& text) {
    std::istringstream in(text);
    HelpRow row;
    std::string word;
    for (int k = 0; k < 6 && in >> word; ++k) row.setting.push_back(word);
    while (in >> word) {
        if (word == "K") {
            in >> row.minRegion;
        } else if (word == "--passes") {
            in >> row.passes;
        } else if (word == "(T2") {
            in >> word;  // "t,"
            row.secondThreshold = std::stod(word);
        } else if (word == "ENL2") {
            in >> word;  // "e)"
            row.secondEnl = std::stod(word);
        } else {
            row.scatterers = word.find('S') != std::string::npos;
            row.aggregate = word.find('A') != std::string::npos;
        }
    }
    return row;
}

// The help's rows by L, each with its faster one ("fast: ..." below it).
std::map<int, std::pair<HelpRow, HelpRow>> helpRows() {
    const despeckle_test::ToolRun help = despeckle_test::runTool({"--help"}, ".");
    EXPECT_EQ(help.status, 0) << help.err;
    const std::vector<std::string> lines = despeckle_test::splitLines(help.out);
    const std::regex row(R"(^  L=(\d+) +(.*)$)");
    const std::regex fast(R"(^ +fast: +(.*)$)");
    std::map<int, std::pair<HelpRow, HelpRow>> rows;
    for (std::size_t k = 0; k + 1 < lines.size(); ++k) {
        std::smatch m;
        std::smatch f;
        if (!std::regex_match(lines[k], m, row)) continue;
        EXPECT_TRUE(std::regex_match(lines[k + 1], f, fast)) << lines[k + 1];
        rows[std::stoi(m[1])] = {parseHelpRow(m[2]), parseHelpRow(f[1])};
    }
    return rows;
}

// The number after "key": in the tool's --json object.
double jsonNumber(const std::string& object, const std::string& key) {
    const std::size_t at = object.find("\"" + key + "\": ");
    EXPECT_NE(at, std::string::npos) << key << " in " << object;
    if (at == std::string::npos) return std::nan("");
    return std::strtod(object.c_str() + at + key.size() + 4, nullptr);
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
    return text;
}

using RecommendedSetting = ToolTest;

// Every row the help recommends, and its faster one, is what the tool runs
// with for --looks L (--fast): the parameters its --json object reports.
TEST_F(RecommendedSetting, TheHelpsRowsAreTheSettingsTheToolRuns) {
    const auto rows = helpRows();
    ASSERT_FALSE(rows.empty());
    ASSERT_EQ(rows.count(1), 1u) << "the quality test below runs the help's L=1 row";
    despeckle_test::writeFile(dir / "scene.bmp",
                              despeckle_test::makeGreyBmp({{10, 20, 30}, {40, 50, 60}}));
    const char* const names[] = {"enl",           "threshold", "bandwidth",
                                 "kernel_radius", "window",    "patch"};
    for (const auto& [looks, both] : rows) {
        for (const bool fast : {false, true}) {
            const HelpRow& help = fast ? both.second : both.first;
            SCOPED_TRACE("L=" + std::to_string(looks) + (fast ? " fast: " : " ") +
                         joined(help.setting));
            std::vector<std::string> args = {
                "--looks", std::to_string(looks), "--json", "scene.bmp", "-o", "out.bmp"};
            if (fast) args.push_back("--fast");
            const despeckle_test::ToolRun run = despeckle_test::runTool(args, dir);
            ASSERT_EQ(run.status, 0) << run.err;
            ASSERT_EQ(help.setting.size(), 6u);
            for (std::size_t k = 0; k < 6; ++k)
                EXPECT_EQ(jsonNumber(run.out, names[k]), std::stod(help.setting[k])) << names[k];
            EXPECT_EQ(jsonNumber(run.out, "min_region"), help.minRegion);
            EXPECT_EQ(jsonNumber(run.out, "passes"), help.passes);
            if (help.passes == 2) {
                EXPECT_EQ(jsonNumber(run.out, "second_threshold"), help.secondThreshold);
                EXPECT_EQ(jsonNumber(run.out, "second_enl"), help.secondEnl);
            }
            EXPECT_EQ(jsonNumber(run.out, "false_alarm") > 0.0, help.scatterers);
            EXPECT_EQ(jsonNumber(run.out, "aggregate") != 0.0, help.aggregate);
        }
    }
}

struct SceneCase {
    const char* name;
    int rows;
    int cols;
    std::uint64_t seed;
};

using FilterQuality = ToolTest;

TEST_F(FilterQuality, RecommendedSingleLookSettingRemovesSpeckle) {
    const auto rows = helpRows();
    ASSERT_EQ(rows.count(1), 1u);
    const HelpRow& singleLook = rows.at(1).first;
    ASSERT_EQ(singleLook.setting.size(), 6u);
    const SceneCase scenes[] = {
        {"square", 128, 128, 7},
        {"wide", 96, 160, 8},
    };
    for (const SceneCase& scene : scenes) {
        SCOPED_TRACE(scene.name);
        const std::string noisyName = std::string(scene.name) + ".bmp";
        const std::string noisy = path(noisyName);
        const std::string clean = path(std::string(scene.name) + "_clean.bmp");
        const ToolResult made =
            run("make-scene", {"--rows", std::to_string(scene.rows), "--cols",
                               std::to_string(scene.cols), "--looks", "1", "--seed",
                               std::to_string(scene.seed), "--out", noisy, "--clean", clean});
        ASSERT_EQ(made.status, 0) << made.err;

        // The named form, since the classic one has no region completion;
        // every number of the help's L=1 row is given, so that the run is
        // the setting the help recommends whatever row --looks 1 picks.
        const char* const options[] = {"--enl",           "--threshold", "--bandwidth",
                                       "--kernel-radius", "--window",    "--patch"};
        std::vector<std::string> args = {"--looks", "1"};
        for (std::size_t k = 0; k < singleLook.setting.size(); ++k)
            args.insert(args.end(), {options[k], singleLook.setting[k]});
        const std::string filteredName = std::string(scene.name) + "_filtered.bmp";
        args.insert(args.end(),
                    {"--min-region", std::to_string(static_cast<int>(singleLook.minRegion)), noisy,
                     "-o", path(filteredName)});
        const despeckle_test::ToolRun filtered = despeckle_test::runTool(args, dir);
        ASSERT_EQ(filtered.status, 0) << filtered.out << filtered.err;

        Matrix<double> input, output, reference;
        std::string error;
        ASSERT_TRUE(loadImage(noisy, &input, &error)) << error;
        ASSERT_TRUE(loadImage(path(filteredName), &output, &error)) << error;
        ASSERT_TRUE(loadImage(clean, &reference, &error)) << error;

        const double gain = psnr(output, reference, 255.0) - psnr(input, reference, 255.0);
        EXPECT_GE(gain, 8.0);
        const SpeckleStats ratio = ratioStats(input, output);
        EXPECT_NEAR(ratio.mean, 1.0, 0.1);
    }
}

}  // namespace
