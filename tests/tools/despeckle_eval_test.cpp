#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/tools/tool_runner.h"

namespace {

using DespeckleEval = ToolTest;

struct BadCall {
    const char* what;
    std::vector<std::string> args;
    std::string message;
};

TEST_F(DespeckleEval, BadCallsFailWithOneLine) {
    const std::string missing = path("missing.bmp");
    const std::vector<BadCall> calls = {
        {"no filtered image", {"--input", missing}, "Error: option --filtered is missing!"},
        {"box of three numbers",
         {"--input", missing, "--filtered", missing, "--box", "1,2,3"},
         "Error: --box must be 4 comma-separated non-negative integers, not \"1,2,3\"!"},
        {"box with a word",
         {"--input", missing, "--filtered", missing, "--box", "1,2,x,4"},
         "Error: --box must be 4 comma-separated non-negative integers, not \"1,2,x,4\"!"},
        {"empty box",
         {"--input", missing, "--filtered", missing, "--box", "5,0,5,4"},
         "Error: --box 5,0,5,4 is empty (needs r0 < r1 and c0 < c1)!"},
        {"negative peak",
         {"--input", missing, "--filtered", missing, "--peak", "-1"},
         "Error: --peak must be a positive number, not \"-1\"!"},
        {"missing file",
         {"--input", missing, "--filtered", missing},
         "Error: " + missing + " can not be opened (No such file or directory)!"},
    };
    for (const BadCall& call : calls) {
        SCOPED_TRACE(call.what);
        const ToolResult r = run("despeckle-eval", call.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, call.message + "\n");
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
