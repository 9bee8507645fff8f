/*
 * Checks how command-line text becomes filter settings, and which message each bad form yields.
 * The tests that run the built tool start from a valid argument list, change one thing and go
 * through runCases, which compares the complete output. Because the named BMP is absent, accepted
 * and rejected lines both end with status 1, so the message alone tells whether the parameter
 * checks passed. The remaining tests call the parser, the option table, the help text and the size
 * check inside the test process, where the resulting values can be read directly.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "app/tool_runner.h"
#include "filter/presets.h"

namespace {

using despeckle_test::runTool;
using despeckle_test::ScratchDir;
using despeckle_test::ToolRun;

// The tool ends the usage line with a newline, and the output comparison is exact, so the newline
// belongs to the expected text.
const std::string kUsage = std::string(kUsageLine) + "\n";

// A complete, valid command line for a BMP that does not exist: when every
// parameter passes its check, the run stops at opening the file.
std::vector<std::string> validArgs() {
    // The order is Filename, ENL, T, h, KerR, Windowsize, Patchsize, Type, and Position below must
    // keep the same order.
    return {"missing.bmp", "1", "0.5", "1.5", "1", "11", "5", "1"};
}
// Seeing this line proves that every parameter check passed, since opening the file comes after
// them.
const std::string kMissingFile =
    "Error: file can not open! (missing.bmp: No such file or directory)\n";

// validArgs() with the positional `index` (0 = Filename) replaced.
std::vector<std::string> with(int index, const std::string& value) {
    // Each call starts from a fresh list, so a case differs from the valid line in one argument
    // only.
    std::vector<std::string> args = validArgs();
    // The subscript is unchecked: index must lie in 0 to 7.
    args[static_cast<std::size_t>(index)] = value;
    return args;
}

// Unscoped on purpose of use: the names convert to int, both for with() and as direct vector
// subscripts such as twoBad[kWindow].
enum Position { kFile = 0, kEnl, kT, kH, kKerR, kWindow, kPatch, kType };

// One run of the tool and its expected outcome; out is the whole standard output, including the
// final newline.
struct CommandLineCase {
    const char* label;
    std::vector<std::string> args;
    std::string out;
    int status;
};

// Runs every case against the built tool in an empty directory and checks the
// exact standard output, the status, a silent standard error and that nothing
// was created.
void runCases(const std::vector<CommandLineCase>& cases) {
    for (const CommandLineCase& c : cases) {
        SCOPED_TRACE(c.label);
        // A new directory for each case keeps missing.bmp absent and stops files left by one case
        // from affecting the next.
        ScratchDir dir;
        const ToolRun run = runTool(c.args, dir.path());
        // These are EXPECT checks, so one failing case does not hide the results of the cases
        // after it.
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(dir.entries().empty());
    }
}

TEST(CommandLineTool, ArgumentCountAndOptions) {
    std::vector<std::string> seven = validArgs();
    seven.pop_back();
    std::vector<std::string> nine = validArgs();
    nine.push_back("extra");
    std::vector<std::string> helpAmongPositionals = validArgs();
    // Puts --help between T and h. Eight valid positionals remain around it, so only the option
    // can explain a help text instead of the file error.
    helpAmongPositionals.insert(helpAmongPositionals.begin() + 3, "--help");
    std::vector<std::string> unknownAmongPositionals = validArgs();
    unknownAmongPositionals.insert(unknownAmongPositionals.begin() + 2, "--bogus");
    std::vector<std::string> dashedFileName = with(kFile, "--scene.bmp");
    // Without the leading "--", the name "--scene.bmp" would be taken for an unknown option and
    // never reach the file opening.
    dashedFileName.insert(dashedFileName.begin(), "--");
    auto withThreads = [](const std::string& count) {
        std::vector<std::string> args = validArgs();
        // Option and count are two separate arguments ahead of the file name. The parser must
        // consume both to leave exactly eight positionals.
        args.insert(args.begin(), {"--threads", count});
        return args;
    };
    const std::string kThreadsRule = "Error: --threads must be an integer from 1 to 4096!\n";
    // Both values start with a single dash and are acceptable to their parameters, so reaching the
    // file error shows that they were not mistaken for options.
    std::vector<std::string> negativeNumbers = with(kEnl, "-1");
    negativeNumbers[kT] = "-0.5";

    // Order matters between errors and help: "--bogus --help" reports the unknown option, while
    // --help wins over a wrong number of positionals because the count is judged later.
    runCases({
        {"no arguments", {}, kUsage, 1},
        {"seven positionals", seven, kUsage, 1},
        {"nine positionals", nine, kUsage, 1},
        {"eight positionals", validArgs(), kMissingFile, 1},
        {"--help alone", {"--help"}, helpText(), 0},
        {"--help wins over the positionals", helpAmongPositionals, helpText(), 0},
        {"--help with too few positionals", {"a", "--help"}, helpText(), 0},
        {"unknown option", {"--bogus"}, "Error: unknown option --bogus!\n", 1},
        {"unknown option among eight positionals", unknownAmongPositionals,
         "Error: unknown option --bogus!\n", 1},
        {"unknown option before --help",
         {"--bogus", "--help"},
         "Error: unknown option --bogus!\n",
         1},
        {"unknown option with a value", {"--tiles=4"}, "Error: unknown option --tiles=4!\n", 1},
        // Found by fuzzing: an echoed line break made the message two lines.
        {"unknown option holding control characters",
         {"--a\nb\t\x01"},
         "Error: unknown option --a\\nb\\t\\x01!\n",
         1},
        {"flag given a value", {"--help=yes"}, "Error: option --help takes no value!\n", 1},
        {"-- ends the options", dashedFileName,
         "Error: file can not open! (--scene.bmp: No such file or directory)\n", 1},
        {"negative numbers are positionals", negativeNumbers, kMissingFile, 1},
        {"--threads with a count", withThreads("4"), kMissingFile, 1},
        {"--threads 0", withThreads("0"), kThreadsRule, 1},
        {"--threads not a number", withThreads("all"), kThreadsRule, 1},
        {"--threads too large", withThreads("4097"), kThreadsRule, 1},
    });
}

TEST(CommandLineTool, VersionIsOneLine) {
    ScratchDir dir;
    const ToolRun run = runTool({"--version"}, dir.path());
    // regex_match must cover the entire output, so a second line, a suffix after the third number
    // or a missing newline fails.
    EXPECT_TRUE(std::regex_match(run.out, std::regex("despeckle [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << run.out;
    EXPECT_EQ(run.status, 0);
}

TEST(CommandLineTool, HelpExplainsEveryParameterAndOption) {
    // Taken in process; ArgumentCountAndOptions ties this same text to what the tool prints for
    // --help.
    const std::string help = helpText();
    // The named form's usage comes first; the classic form's usage line
    // stays in the text (tests/app/run_warnings_test.cpp pins the order).
    EXPECT_NE(help.find("\n  " + kUsage), std::string::npos);
    for (const ParameterRow& p : parameterTable()) {
        SCOPED_TRACE(std::string(p.name));
        // The line break, two blanks and the blank after the name anchor the search to the start
        // of an entry. T is therefore not satisfied by the entry for Type, nor by a mention inside
        // a description.
        EXPECT_NE(help.find("\n  " + std::string(p.name) + " "), std::string::npos);
    }
    for (const OptionRow& o : optionTable()) {
        SCOPED_TRACE(std::string(o.name));
        EXPECT_NE(help.find("\n  " + std::string(o.name) + " "), std::string::npos);
    }
    // Keeps the help readable on narrow terminals: a line may have at most 82 bytes, not counting
    // its line break.
    for (const std::string& line : despeckle_test::splitLines(help)) EXPECT_LE(line.size(), 82u);
}

TEST(CommandLineTool, RejectsEachBadParameterForm) {
    const std::string enlNumber = "Error: ENL must be a finite decimal number!\n";
    // Both bounds are 2^30 in magnitude and are excluded.
    const std::string enlRange =
        "Error: ENL must be greater than -1073741824 and less than 1073741824!\n";
    // Floats just below 2^30 are 64 apart, so 1073741823 has 1073741760 and 1073741824 as
    // neighbours and rounds to the latter. The text is in range but the stored value is not, hence
    // a message of its own.
    const std::string enlRounded =
        "Error: ENL must be greater than -1073741824 and less than 1073741824 in single "
        "precision, where 1073741823 rounds to 1073741824!\n";
    const std::string tNumber = "Error: T must be a finite decimal number!\n";
    const std::string hNumber = "Error: h must be a finite decimal number!\n";
    // 1e-30 squared is 1e-60, far below the smallest float of about 1.4e-45, so it becomes 0
    // although h itself is not 0.
    const std::string hZero =
        "Error: h must not be 0 nor so small that h*h is 0 in single precision!\n";
    // 1e20 squared is 1e40, above the largest float of about 3.4e38, although h itself is finite.
    const std::string hHuge =
        "Error: h must not be so large that h*h is infinite in single precision!\n";
    const std::string kerNumber = "Error: KerR must be a finite decimal number!\n";
    // 0.08 * 6 + 0.5 = 0.98 truncates to 0 and is refused; 1/12 is where the sum reaches 1.
    const std::string kerSmall =
        "Error: KerR must be at least 1/12, so that its window half size (int)(KerR*6+0.5) is "
        "at least 1!\n";
    // 3861.59 * 6 + 0.5 = 23170.04 truncates to 23170, one above the limit.
    const std::string kerLarge =
        "Error: KerR must be so small that its window half size (int)(KerR*6+0.5) is at most "
        "23169!\n";
    const std::string windowInteger = "Error: Windowsize must be a decimal integer!\n";
    // Zero and negative numbers get this message too, even one too negative for 64 bits.
    const std::string windowOdd = "Error: Windowsize must be an odd integer of at least 1!\n";
    // The next odd size, 46341, has the square 2147488281, which exceeds the 32-bit maximum of
    // 2147483647. Digits too many for 64 bits also count as too large, not as a malformed integer.
    const std::string windowLarge = "Error: Windowsize must be at most 46339!\n";
    const std::string patchInteger = "Error: Patchsize must be a decimal integer!\n";
    const std::string patchOdd = "Error: Patchsize must be an odd integer of at least 1!\n";
    const std::string patchLarge = "Error: Patchsize must be at most 46339!\n";

    // ENL and Windowsize are both bad. The exact comparison requires the ENL message alone, so
    // checking stops at the first bad parameter.
    std::vector<std::string> twoBad = with(kEnl, "x");
    twoBad[kWindow] = "4";

    // For ENL, 1e400 exceeds double and 1e39 only float, yet both count as not finite. -2e9 is
    // finite in float and so gets as far as the range message.
    runCases({
        {"ENL word", with(kEnl, "abc"), enlNumber, 1},
        {"ENL empty", with(kEnl, ""), enlNumber, 1},
        {"ENL trailing text", with(kEnl, "1.5x"), enlNumber, 1},
        {"ENL leading blank", with(kEnl, " 1"), enlNumber, 1},
        {"ENL trailing blank", with(kEnl, "1 "), enlNumber, 1},
        {"ENL hexadecimal", with(kEnl, "0x10"), enlNumber, 1},
        {"ENL infinity", with(kEnl, "inf"), enlNumber, 1},
        {"ENL NaN", with(kEnl, "nan"), enlNumber, 1},
        {"ENL beyond double", with(kEnl, "1e400"), enlNumber, 1},
        {"ENL beyond float", with(kEnl, "1e39"), enlNumber, 1},
        {"ENL 2^30", with(kEnl, "1073741824"), enlRange, 1},
        {"ENL -2e9", with(kEnl, "-2e9"), enlRange, 1},
        {"ENL just below 2^30, rounding onto it", with(kEnl, "1073741823"), enlRounded, 1},
        {"T word", with(kT, "x"), tNumber, 1},
        {"T minus infinity", with(kT, "-inf"), tNumber, 1},
        {"h word", with(kH, "h"), hNumber, 1},
        {"h zero", with(kH, "0"), hZero, 1},
        {"h minus zero", with(kH, "-0.0"), hZero, 1},
        {"h squared underflows", with(kH, "1e-30"), hZero, 1},
        {"h squared overflows", with(kH, "1e20"), hHuge, 1},
        {"KerR word", with(kKerR, "x"), kerNumber, 1},
        {"KerR below 1/12", with(kKerR, "0.08"), kerSmall, 1},
        {"KerR zero", with(kKerR, "0"), kerSmall, 1},
        {"KerR negative", with(kKerR, "-1"), kerSmall, 1},
        {"KerR half 23170", with(kKerR, "3861.59"), kerLarge, 1},
        {"Windowsize even", with(kWindow, "4"), windowOdd, 1},
        {"Windowsize zero", with(kWindow, "0"), windowOdd, 1},
        {"Windowsize negative", with(kWindow, "-3"), windowOdd, 1},
        {"Windowsize decimal point", with(kWindow, "3.0"), windowInteger, 1},
        {"Windowsize word", with(kWindow, "abc"), windowInteger, 1},
        {"Windowsize empty", with(kWindow, ""), windowInteger, 1},
        {"Windowsize sign only", with(kWindow, "+"), windowInteger, 1},
        {"Windowsize trailing blank", with(kWindow, "3 "), windowInteger, 1},
        {"Windowsize overflows int", with(kWindow, "46341"), windowLarge, 1},
        {"Windowsize overflows int64", with(kWindow, "99999999999999999999"), windowLarge, 1},
        {"Windowsize very negative", with(kWindow, "-99999999999999999999"), windowOdd, 1},
        {"Patchsize even", with(kPatch, "2"), patchOdd, 1},
        {"Patchsize word", with(kPatch, "x"), patchInteger, 1},
        {"Patchsize overflows int", with(kPatch, "46341"), patchLarge, 1},
        {"the first bad parameter is reported", twoBad, enlNumber, 1},
    });
}

TEST(CommandLineTool, AcceptsTheLimitsOfEachParameter) {
    // These values sit just inside the limits tested above: 1073741760 is the largest float below
    // 2^30, 1e-20 squared is the subnormal 1e-40, 0.0834 * 6 + 0.5 = 1.0004 gives half size 1, and
    // 3861.5 * 6 + 0.5 = 23169.5 gives 23169. "1abc" must count as Type 1, since the expected
    // message is the one for a BMP.
    runCases({
        {"ENL negative", with(kEnl, "-3"), kMissingFile, 1},
        {"ENL with plus sign and exponent", with(kEnl, "+1.6e1"), kMissingFile, 1},
        {"ENL below 2^30", with(kEnl, "1073741760"), kMissingFile, 1},
        {"T negative", with(kT, "-1"), kMissingFile, 1},
        {"T large", with(kT, "1e38"), kMissingFile, 1},
        {"h negative", with(kH, "-1.5"), kMissingFile, 1},
        {"h small, h*h subnormal", with(kH, "1e-20"), kMissingFile, 1},
        {"h leading point", with(kH, ".5"), kMissingFile, 1},
        {"KerR just above 1/12", with(kKerR, "0.0834"), kMissingFile, 1},
        {"KerR half 23169", with(kKerR, "3861.5"), kMissingFile, 1},
        {"Windowsize 1", with(kWindow, "1"), kMissingFile, 1},
        {"Windowsize largest", with(kWindow, "46339"), kMissingFile, 1},
        {"Windowsize plus sign", with(kWindow, "+3"), kMissingFile, 1},
        {"Patchsize 1", with(kPatch, "1"), kMissingFile, 1},
        {"Patchsize largest", with(kPatch, "46339"), kMissingFile, 1},
        {"Type 1 in atoi form", with(kType, "1abc"), kMissingFile, 1},
    });
}

// The named form takes the row's K and passes, and --min-region, --passes,
// --second-threshold and --second-enl reach the parameters over them; the
// classic form keeps K 1 and one pass, the classic filter.
TEST(CommandLineParse, MinRegionAndPassesReachTheParameters) {
    struct Case {
        std::vector<std::string> args;
        int minRegion;
        int passes;
        float secondThreshold;
        float secondEnl;
    };
    // Default-constructed parameters supply the expected second-pass values of the classic form.
    const FilterParameters classic;
    // Looked up with the same 4 as "--looks 4", so the expectations follow the preset table when
    // its numbers change.
    const PresetPasses row = presetFor(4.0).settingPasses;
    // Each override must leave the other preset values alone. An explicit --min-region 1 must also
    // win over the row, although 1 is the classic value and could be mistaken for "not given".
    const Case cases[] = {
        {validArgs(), 1, 1, classic.secondThreshold, classic.secondEnl},
        {{"--looks", "4", "in.bmp"}, row.minRegion, row.passes, row.secondThreshold, row.secondEnl},
        {{"--looks", "4", "--min-region", "3", "in.bmp"},
         3,
         row.passes,
         row.secondThreshold,
         row.secondEnl},
        {{"--looks", "4", "--min-region", "1", "in.bmp"},
         1,
         row.passes,
         row.secondThreshold,
         row.secondEnl},
        {{"--looks", "4", "--passes=2", "--second-threshold", "0.7", "--second-enl", "8.5",
          "in.bmp"},
         row.minRegion,
         2,
         0.7f,
         8.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const CommandLine line = parseCommandLine(c.args);
        // Fatal, because the parameters are worth comparing only for a line that parsed; the
        // parser's error is printed instead.
        ASSERT_EQ(line.action, CommandLine::Action::kRun) << line.error;
        const FilterParameters p = line.parameters.filterParameters();
        EXPECT_EQ(p.minRegion, c.minRegion);
        EXPECT_EQ(p.passes, c.passes);
        // Exact float equality holds because "0.7" must round to the same float as the literal
        // 0.7f.
        EXPECT_EQ(p.secondThreshold, c.secondThreshold);
        EXPECT_EQ(p.secondEnl, c.secondEnl);
    }
}

// Later options are rows of the same table; a flag and an option with a value
// go through the same parser.
TEST(OptionTable, FlagsAndValuesAreOneRowEach) {
    // The handlers below write to these two variables by reference, so they must outlive the
    // table.
    int threads = 0;
    bool progress = false;
    // An empty value name marks a flag: it refuses "=value" and leaves the next argument alone. A
    // non-empty one, here N, also appears in the message for a missing value.
    const std::vector<OptionRow> table = {
        {"--threads", "N", "worker threads",
         [&](OptionSettings&, const std::string& value, std::string* error) {
             // Rejects empty text and anything but digits before stoi sees it: "many" fails at its
             // first letter and would otherwise make stoi throw.
             if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
                 *error = "Error: --threads needs a positive integer!";
                 // Returning false makes separateOptions fail with this error, and threads keeps
                 // its earlier value.
                 return false;
             }
             threads = std::stoi(value);
             return true;
         }},
        {"--progress", "", "show progress",
         [&](OptionSettings&, const std::string&, std::string*) {
             progress = true;
             return true;
         }},
    };
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::string error;
        int threads;
        bool progress;
        std::vector<std::string> positionals;
    };
    // "--threads 4" and "--threads=8" are equivalent. After "--", which is itself dropped,
    // "--threads" is an ordinary positional, while "-5" is one even before it.
    const Case cases[] = {
        {{"a", "--threads", "4", "b"}, true, "", 4, false, {"a", "b"}},
        {{"--threads=8", "a"}, true, "", 8, false, {"a"}},
        {{"a", "--progress", "b", "c"}, true, "", 0, true, {"a", "b", "c"}},
        {{"-5", "--", "--threads"}, true, "", 0, false, {"-5", "--threads"}},
        {{"a", "--threads"}, false, "Error: option --threads needs a value N!", 0, false, {"a"}},
        {{"--threads", "many"}, false, "Error: --threads needs a positive integer!", 0, false, {}},
        {{"--progress=1"}, false, "Error: option --progress takes no value!", 0, false, {}},
        {{"--quiet"}, false, "Error: unknown option --quiet!", 0, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // The handlers share these variables across cases; without the reset, the 4 or 8 of an
        // earlier case would show up where 0 is expected.
        threads = 0;
        progress = false;
        OptionSettings settings;
        std::vector<std::string> positionals;
        std::string error;
        EXPECT_EQ(separateOptions(c.args, table, &settings, &positionals, &error), c.ok);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(threads, c.threads);
        EXPECT_EQ(progress, c.progress);
        // After a failure, the positionals collected so far are not part of what this test
        // promises.
        if (c.ok) {
            EXPECT_EQ(positionals, c.positionals);
        }
    }
}

TEST(RunParameters, PaddedImageMustFitThirtyTwoBitIndices) {
    struct Case {
        int rows, cols;
        int patchSize;  // KerR 0.1: directional half 1
        bool fits;
    };
    // The margin on each side is the larger of the directional half, (int)(0.1 * 6 + 0.5) = 1, and
    // the patch half, (patchSize - 1) / 2. Padded rows times padded columns may be at most
    // 2147483647. For 2147483645 x 1 the padded sides are 2147483647 and 3, so the product must
    // not be formed in 32 bits.
    const Case cases[] = {
        {46338, 46338, 1, true},    // 46340^2 = 2147395600
        {46339, 46338, 1, true},    // 46341 * 46340 = 2147441940
        {46339, 46339, 1, false},   // 46341^2 = 2147488281
        {1, 1, 46339, true},        // margin 23169: 46339^2 = 2147302921
        {3, 1, 46339, true},        // 46341 * 46339 = 2147395599
        {3, 3, 46339, false},       // 46341^2
        {2147483645, 1, 1, false},  // rows + 2 overflows
        {1, 1, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rows << " x " << c.cols << " patch " << c.patchSize);
        RunParameters p;
        // Keeps the directional half at 1, so that patchSize alone decides whether the margin
        // grows beyond 1.
        p.kernelRadius = 0.1f;
        p.patchSize = c.patchSize;
        EXPECT_EQ(p.paddedImageFits(c.rows, c.cols), c.fits);
    }
}

}  // namespace
