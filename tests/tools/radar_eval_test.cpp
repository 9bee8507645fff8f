/*
 * Runs the radar evaluation script through the shell, as a user would, and judges it by exit
 * status, log text and the summary it writes. Each test first probes the system Python for the
 * needed modules and skips if they cannot be imported. Script output goes to a log under the
 * fixture's path, which the assertions then search or print on failure.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/tools/tool_runner.h"

namespace {

using RadarEval = ToolTest;

// Decodes the wait status from std::system: an exit code of 2 arrives as 512 on Linux and comes
// back as 2. A shell ended by a signal gives -1, which no expected code matches.
int shell(const std::string& command) {
    const int raw = std::system(command.c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// The sweep's quick mode end to end: the set is made, the tool runs in two
// settings, the runs are cached, and the summary holds a row per setting.
TEST_F(RadarEval, QuickModeTabulatesTheSettingsAndCachesTheRuns) {
    if (shell("/usr/bin/python3 -c 'import numpy, scipy, rasterio' 2>/dev/null") != 0)
        GTEST_SKIP() << "Debian's python3 lacks numpy, scipy or rasterio";
    const std::string script = std::string(DESPECKLE_SOURCE_DIR) + "/tools/radar_eval.py";
    const std::string command =
        "/usr/bin/python3 " + shellQuote(script) + " --quick --size 96" + " --build " +
        shellQuote(DESPECKLE_BUILD_DIR) + " --out " + shellQuote(path("out")) +
        " --peers lee --jobs 2 --setting preset= --setting " + shellQuote("mr1=--min-region 1") +
        " >" + shellQuote(path("log.txt")) + " 2>&1";
    ASSERT_EQ(shell(command), 0) << readFileBytes(path("log.txt"));
    const std::string summary = readFileBytes(path("out/summary.md"));
    EXPECT_NE(summary.find("## L = 2, white speckle"), std::string::npos) << summary;
    EXPECT_NE(summary.find("| noisy input |  | "), std::string::npos);
    // The options cell is blank because "preset=" has nothing after the equals sign.
    EXPECT_NE(summary.find("| despeckle preset |  | "), std::string::npos);
    EXPECT_NE(summary.find("| despeckle mr1 | `--min-region 1` | "), std::string::npos);
    // A second run finds every run in the cache.
    ASSERT_EQ(shell(command), 0) << readFileBytes(path("log.txt"));
    // Needs the identical command, including --out, since the log is overwritten and then
    // describes the second run alone.
    EXPECT_NE(readFileBytes(path("log.txt")).find("0 runs to do"), std::string::npos);
    EXPECT_EQ(readFileBytes(path("out/summary.md")), summary);
}

TEST_F(RadarEval, BadSettingIsRefused) {
    if (shell("/usr/bin/python3 -c 'import numpy, scipy, rasterio' 2>/dev/null") != 0)
        GTEST_SKIP() << "Debian's python3 lacks numpy, scipy or rasterio";
    const std::string script = std::string(DESPECKLE_SOURCE_DIR) + "/tools/radar_eval.py";
    const std::string command = "/usr/bin/python3 " + shellQuote(script) + " --quick --build " +
                                shellQuote(DESPECKLE_BUILD_DIR) + " --out " +
                                shellQuote(path("out")) + " --setting nolabel >" +
                                shellQuote(path("log.txt")) + " 2>&1";
    // Exactly 2, because an uncaught Python exception would exit with 1.
    EXPECT_EQ(shell(command), 2);
    EXPECT_NE(readFileBytes(path("log.txt")).find("needs LABEL=OPTIONS"), std::string::npos);
}

}  // namespace
