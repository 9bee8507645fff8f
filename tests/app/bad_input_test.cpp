// Bad input of every kind a user can give, run against the built tool: broken
// and hostile image files, files that are not files, every invalid parameter
// form, and run directories or result names that cannot be written.
//
// For each case the tool must print exactly one error line (the last line of
// standard output; before it only the lines a run prints on its way, such as
// the reader's position lines), end with status 1 and not by a signal, print
// nothing on standard error (where any sanitizer report would go), and leave
// the scratch directory exactly as it was: no new result file, no temporary
// file, and an earlier result untouched byte for byte.
//
// The wrong-signature BMP keeps the system's historical report of three lines:
// "Current position is: 2", the reader's notice "File Type Error " and the
// error line "Error for matrix!". The notice is counted as part of the reader's
// output, not as a second error line: the one error line is the last.
//
// Cases that depend on permissions need a user whom permissions bind: run as
// root, the tool is started as "nobody" in a forked child; when that user
// cannot run the tool here, those cases are skipped with a message.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "app/run_paths.h"
#include "app/tool_runner.h"
#include "imageio/gdal_raster.h"

namespace {

namespace fs = std::filesystem;
using despeckle_test::boundUser;
using despeckle_test::giveTo;
using despeckle_test::makeGreyBmp;
using despeckle_test::readFile;
using despeckle_test::runTool;
using despeckle_test::ScratchDir;
using despeckle_test::splitLines;
using despeckle_test::ToolRun;
using despeckle_test::ToolSetting;
using despeckle_test::writeFile;

// --- inputs -----------------------------------------------------------------

std::string validBmp() {
    std::vector<std::vector<std::uint8_t>> pixels(8, std::vector<std::uint8_t>(8));
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) pixels[r][c] = static_cast<std::uint8_t>(30 + 20 * r + 3 * c);
    return makeGreyBmp(pixels);  // 1078 + 64 = 1142 bytes
}

std::string with32(std::string bytes, std::size_t at, std::uint32_t value) {
    for (int k = 0; k < 4; ++k) bytes.at(at + k) = static_cast<char>((value >> (8 * k)) & 0xFF);
    return bytes;
}

std::string with16(std::string bytes, std::size_t at, std::uint16_t value) {
    bytes.at(at) = static_cast<char>(value & 0xFF);
    bytes.at(at + 1) = static_cast<char>(value >> 8);
    return bytes;
}

std::string withSize(std::int32_t width, std::int32_t height) {
    return with32(with32(validBmp(), 18, static_cast<std::uint32_t>(width)), 22,
                  static_cast<std::uint32_t>(height));
}

// The headers of an 8-bit width x height BMP in a sparse file of its full
// size: the reader's checks against the file size pass, the disk holds almost
// nothing.
void writeSparseBmp(const fs::path& path, std::int32_t width, std::int32_t height) {
    const std::string headers = withSize(width, height).substr(0, 1078);
    writeFile(path, headers);
    const off_t stride = (static_cast<off_t>(width) + 3) / 4 * 4;
    ASSERT_EQ(truncate(path.c_str(), 1078 + stride * height), 0);
}

// A text matrix whose counts declare rows x cols values in a sparse file long
// enough to hold them.
void writeSparseText(const fs::path& path, int rows, int cols) {
    writeFile(path, std::to_string(rows) + " " + std::to_string(cols) + " ");
    ASSERT_EQ(truncate(path.c_str(), 2 * static_cast<off_t>(rows) * cols + 64), 0);
}

// --- the state of the scratch directory ---------------------------------------

struct EntryState {
    char kind;  // f regular file, d directory, l link, p FIFO, ? other
    unsigned mode;
    std::uintmax_t size;
    std::string content;  // regular files up to 1 MiB, link targets
    bool operator==(const EntryState&) const = default;
};

using TreeState = std::map<std::string, EntryState>;

TreeState treeState(const fs::path& root) {
    TreeState state;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        struct stat st {};
        if (lstat(it->path().c_str(), &st) != 0) continue;
        EntryState e{'?', static_cast<unsigned>(st.st_mode & 07777),
                     static_cast<std::uintmax_t>(st.st_size), ""};
        if (S_ISREG(st.st_mode)) {
            e.kind = 'f';
            if (st.st_size <= (1 << 20)) e.content = readFile(it->path());
        } else if (S_ISDIR(st.st_mode)) {
            e.kind = 'd';
            e.size = 0;  // a directory's size changes with its history, not its content
        } else if (S_ISLNK(st.st_mode)) {
            e.kind = 'l';
            e.content = fs::read_symlink(it->path()).string();
        } else if (S_ISFIFO(st.st_mode)) {
            e.kind = 'p';
        }
        state[fs::relative(it->path(), root).string()] = e;
    }
    return state;
}

// --- users --------------------------------------------------------------------

// Whether the bound user can run the tool at all (the build tree must be
// reachable for it).
bool boundUserCanRunTheTool() {
    static const bool can = [] {
        const std::optional<ToolSetting> setting = boundUser();
        if (!setting) return false;
        ScratchDir dir;
        giveTo(*setting, dir.path());
        return runTool({"--version"}, dir.path(), *setting).status == 0;
    }();
    return can;
}

// --- the table ----------------------------------------------------------------

// What a case does to the scratch directory before the run; `dir` is also the
// tool's working directory.
using Prepare = std::function<void(const fs::path& dir)>;

enum class Earlier {
    kBoth,       // run once with nothing but the input, once with an earlier result
    kAlways,     // run with an earlier result only
    kSetUpOnly,  // the set-up makes the run directory as the case needs it
};

struct BadInput {
    std::string label;
    std::vector<std::string> args;
    Prepare prepare;
    std::string error;     // the one error line, exactly, or a regular expression
    bool pattern = false;  // `error` is a regular expression
    Earlier earlier = Earlier::kBoth;
    bool boundUser = false;  // needs a user whom permissions bind
    std::uint64_t fileSizeLimit = 0;
    // The named form: its one line on standard error, nothing on standard
    // output.
    bool named = false;
    // Run after the directory has been handed to the bound user (entries
    // that must stay another user's).
    Prepare afterGiving = {};
};

const char* const kBmp = "scene.bmp";
const char* const kText = "scene";

std::vector<std::string> bmpArgs(const std::string& file = kBmp) {
    return {file, "1", "0.5", "1", "0.5", "3", "3", "1"};
}

std::vector<std::string> textArgs() { return {kText, "1", "0.5", "1", "0.5", "3", "3", "0"}; }

Prepare bmpFile(std::string bytes) {
    return [bytes](const fs::path& dir) { writeFile(dir / kBmp, bytes); };
}

Prepare textFile(std::string text) {
    return [text](const fs::path& dir) { writeFile(dir / "scene.bin", text); };
}

// The earlier result of the run on `input`, where the tool would write it,
// and a file of the user's in the run directory that the run must not touch
// either.
void placeEarlierResult(const fs::path& dir, const std::string& input) {
    const InputPath split = splitInputPath(input);
    const fs::path runDir = dir / runDirectoryPath(split);
    fs::create_directories(runDir);
    writeFile(runDir / (split.baseName + "_T1.bmp"), makeGreyBmp({{9, 8, 7}, {6, 5, 4}}));
    writeFile(runDir / "notes.txt", "the user's own file");
}

// The input a case's arguments name (options stand after the positionals),
// or the BMP input when they name none.
std::string inputOf(const std::vector<std::string>& args) {
    return args.size() >= 8 && args[0].rfind('-', 0) != 0 ? args[0] : kBmp;
}

// Lines a run prints on its way before it can fail; anything else before the
// error line is a fault.
bool isProgressLine(const std::string& line) {
    static const std::regex progress(
        "Current position is:? [0-9]+\\.?|R is 0\\.000000\\.|| The threshold is -?[0-9.]+\\.|"
        "Stage: (parameter estimation|Kernel forming|Region Growing for ML)\\.|"
        "\\*+ Estimation of LSI \\*+|Half size is [0-9]+\\.|"
        "The min and max are -?[0-9.]+,-?[0-9.]+\\.");
    return std::regex_match(line, progress);
}

void expectOneErrorLine(const BadInput& c, const ToolRun& run) {
    EXPECT_EQ(run.status, 1) << run.out << run.err;  // signals show as 1000 + signal
    if (c.named) {
        EXPECT_EQ(run.out, "");
        ASSERT_FALSE(run.err.empty());
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "more than one line:\n" << run.err;
    } else {
        EXPECT_EQ(run.err, "");
    }
    const std::vector<std::string> lines = splitLines(c.named ? run.err : run.out);
    ASSERT_FALSE(lines.empty());
    if (c.pattern) {
        EXPECT_TRUE(std::regex_match(lines.back(), std::regex(c.error))) << lines.back();
    } else {
        EXPECT_EQ(lines.back(), c.error);
    }
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        const bool signatureNotice =
            lines[i] == "File Type Error " && c.error == "Error for matrix!";
        EXPECT_TRUE(isProgressLine(lines[i]) || signatureNotice)
            << "line " << i << ": " << lines[i];
    }
}

void runCase(const BadInput& c, bool withEarlierResult) {
    std::optional<ToolSetting> setting = ToolSetting{};
    if (c.boundUser) {
        if (!boundUserCanRunTheTool()) {
            std::printf("Skipped \"%s\": no user here whom file permissions bind.\n",
                        c.label.c_str());
            return;
        }
        setting = boundUser();
    }
    setting->fileSizeLimit = c.fileSizeLimit;
    ScratchDir scratch;
    const fs::path& dir = scratch.path();
    if (withEarlierResult) placeEarlierResult(dir, inputOf(c.args));
    c.prepare(dir);
    giveTo(*setting, dir);
    if (c.afterGiving) c.afterGiving(dir);
    const TreeState before = treeState(dir);
    const ToolRun run = runTool(c.args, dir, *setting);
    expectOneErrorLine(c, run);
    EXPECT_EQ(treeState(dir), before);
    // Give the scratch directory back to root's clean-up.
    chmod(dir.c_str(), 0700);
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_directory() && !e.is_symlink()) chmod(e.path().c_str(), 0700);
}

void runTable(const std::vector<BadInput>& cases) {
    for (const BadInput& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.earlier == Earlier::kBoth) {
            {
                SCOPED_TRACE("without an earlier result");
                runCase(c, false);
            }
            SCOPED_TRACE("with an earlier result");
            runCase(c, true);
        } else {
            runCase(c, c.earlier == Earlier::kAlways);
        }
    }
}

// Permissions that apply only after the set-up's files exist.
Prepare thenChmod(Prepare prepare, std::string relative, mode_t mode) {
    return [=](const fs::path& dir) {
        prepare(dir);
        ASSERT_EQ(chmod((dir / relative).c_str(), mode), 0);
    };
}

TEST(BadInput, BmpFiles) {
    const std::string valid = validBmp();
    const std::string truncated = "Error: scene.bmp is truncated!";
    const auto bitCount = [&](std::uint16_t bits) {
        return BadInput{"bit count " + std::to_string(bits), bmpArgs(),
                        bmpFile(with16(valid, 28, bits)),
                        "Error: scene.bmp has an unsupported bit count " + std::to_string(bits) +
                            " (only 8 and 24 are read)!"};
    };
    const auto compressed = [&](std::uint32_t type) {
        return BadInput{"compression " + std::to_string(type), bmpArgs(),
                        bmpFile(with32(valid, 30, type)),
                        "Error: scene.bmp is compressed (compression type " + std::to_string(type) +
                            "), which is not supported!"};
    };
    std::string wrongSignature = valid;
    wrongSignature[0] = 'P';
    runTable({
        {"empty file", bmpArgs(), bmpFile(""), "Error: scene.bmp is empty!"},
        {"one byte", bmpArgs(), bmpFile("B"), truncated},
        {"ends inside the file header", bmpArgs(), bmpFile(valid.substr(0, 10)), truncated},
        {"ends inside the info header", bmpArgs(), bmpFile(valid.substr(0, 30)), truncated},
        {"ends inside the palette", bmpArgs(), bmpFile(valid.substr(0, 600)),
         "Error: scene.bmp has its pixel data offset 1078 outside the file of 600 bytes!"},
        {"ends inside the pixel rows", bmpArgs(), bmpFile(valid.substr(0, valid.size() - 20)),
         "Error: scene.bmp is truncated: its pixel data needs 64 bytes but only 44 follow the "
         "offset 1078!"},
        {"bfOffBits past the end", bmpArgs(), bmpFile(with32(valid, 10, 5000)),
         "Error: scene.bmp has its pixel data offset 5000 outside the file of 1142 bytes!"},
        {"bfOffBits of 2^32 - 1", bmpArgs(), bmpFile(with32(valid, 10, 0xFFFFFFFFu)),
         "Error: scene.bmp has its pixel data offset 4294967295 outside the file of 1142 bytes!"},
        {"bfOffBits inside the headers", bmpArgs(), bmpFile(with32(valid, 10, 20)),
         "Error: scene.bmp has its pixel data offset 20 inside its headers!"},
        {"width 0", bmpArgs(), bmpFile(withSize(0, 8)), "Error for matrix!"},
        {"height 0", bmpArgs(), bmpFile(withSize(8, 0)), "Error for matrix!"},
        {"width negative", bmpArgs(), bmpFile(withSize(-8, 8)), "Error for matrix!"},
        {"height negative (top-down)", bmpArgs(), bmpFile(withSize(8, -8)), "Error for matrix!"},
        {"width x height overflows 32 bits", bmpArgs(), bmpFile(withSize(65536, 65536)),
         "Error: scene.bmp has too many pixels (65536 x 65536)!"},
        {"width x height overflows, largest", bmpArgs(), bmpFile(withSize(INT32_MAX, INT32_MAX)),
         "Error: scene.bmp has too many pixels (2147483647 x 2147483647)!"},
        {"more pixels than the file holds", bmpArgs(), bmpFile(withSize(10000, 10000)),
         "Error: scene.bmp is truncated: its pixel data needs 100000000 bytes but only 64 "
         "follow the offset 1078!"},
        bitCount(1),
        bitCount(4),
        bitCount(16),
        bitCount(32),
        bitCount(0),
        compressed(1),
        compressed(2),
        compressed(3),
        {"12-byte info header", bmpArgs(), bmpFile(with32(valid, 14, 12)),
         "Error: scene.bmp has an unsupported info header of 12 bytes!"},
        {"no colour plane", bmpArgs(), bmpFile(with16(valid, 26, 0)),
         "Error: scene.bmp has 0 colour planes (a BMP has exactly 1)!"},
        {"three colour planes", bmpArgs(), bmpFile(with16(valid, 26, 3)),
         "Error: scene.bmp has 3 colour planes (a BMP has exactly 1)!"},
        {"wrong signature", bmpArgs(), bmpFile(wrongSignature), "Error for matrix!"},
        {"too large to pad",
         {kBmp, "1", "0.5", "1", "0.5", "3", "3", "1"},
         [](const fs::path& dir) { writeSparseBmp(dir / kBmp, 46339, 46339); },
         "Error: scene.bmp is too large to filter: padded by 3 pixels on every side it would "
         "exceed 2147483647 pixels!"},
        // The reference stages hold Patchsize^2 weights per pixel: far more
        // than any machine has. (What the parallel engine needs, a machine
        // with enough memory has; the memory tests cover that.)
        {"too large for the machine's memory",
         {kBmp, "1", "0.5", "1", "0.5", "3", "101", "1", "--reference"},
         [](const fs::path& dir) { writeSparseBmp(dir / kBmp, 40000, 40000); },
         "Error: filtering scene\\.bmp needs about [0-9.]+ [KMGTPE]iB of memory, but this machine "
         "has "
         "[0-9.]+ [KMGTPE]iB!",
         true},
    });
}

TEST(BadInput, TextMatrixFiles) {
    const std::string matrix = "Error for matrix!";
    const auto noNumber = [](int k, int n) {
        return "Error: scene.bin holds no number at value " + std::to_string(k) + " of " +
               std::to_string(n) + "!";
    };
    const auto notFinite = [](int k, int n) {
        return "Error: scene.bin holds no finite number at value " + std::to_string(k) + " of " +
               std::to_string(n) + "!";
    };
    runTable({
        {"empty file", textArgs(), textFile(""), matrix},
        {"blanks only", textArgs(), textFile(" \n\t\n"), matrix},
        {"column count missing", textArgs(), textFile("2"), matrix},
        {"row count 0", textArgs(), textFile("0 3 1 2 3"), matrix},
        {"column count 0", textArgs(), textFile("3 0 1 2 3"), matrix},
        {"row count negative", textArgs(), textFile("-1 3 1 2 3"), matrix},
        {"column count negative", textArgs(), textFile("3 -2 1 2 3"), matrix},
        {"count with a fraction", textArgs(), textFile("2.5 3 1 2 3 4 5 6"), matrix},
        {"count is a letter", textArgs(), textFile("x 3 1 2 3"), matrix},
        {"count overflows 64 bits", textArgs(), textFile("-99999999999999999999 1 1"), matrix},
        {"counts overflow their product", textArgs(), textFile("100000 100000 1 2"),
         "Error: scene.bin declares too many values (100000 x 100000)!"},
        {"count overflows 32 bits", textArgs(), textFile("3000000000 1 5"),
         "Error: scene.bin declares too many values (3000000000 x 1)!"},
        {"too short for its counts", textArgs(), textFile("2 3 1 2 3 4"),
         "Error: scene.bin is too short to hold its 2 x 3 values!"},
        {"a value missing", textArgs(), textFile("2 2 1 2 333"), noNumber(4, 4)},
        {"a letter", textArgs(), textFile("2 2 1 x 3 4"), noNumber(2, 4)},
        {"a number with trailing text", textArgs(), textFile("2 2 1 2 3abc 4"), noNumber(3, 4)},
        {"nan", textArgs(), textFile("2 2 1 2 3 nan"), notFinite(4, 4)},
        {"inf", textArgs(), textFile("2 2 inf 2 3 4"), notFinite(1, 4)},
        {"-inf", textArgs(), textFile("2 2 1 -inf 3 4"), notFinite(2, 4)},
        {"beyond single precision", textArgs(), textFile("2 2 1 2 1e40 4"), notFinite(3, 4)},
        // Counts that miss a value the file holds would cut or shear the image.
        {"more values than the counts", textArgs(), textFile("2 2 1 2 3 4 5\n"),
         "Error: scene.bin holds more than its 2 x 2 values!"},
        {"a row more than the counts", textArgs(), textFile("1 3\n1 2 3\n4 5 6\n"),
         "Error: scene.bin holds more than its 1 x 3 values!"},
        {"nan beyond the counts", textArgs(), textFile("1 1 5 nan"),
         "Error: scene.bin holds more than its 1 x 1 values!"},
        // The reference stages hold Patchsize^2 weights per pixel: far more
        // than any machine has. (What the parallel engine needs, a machine
        // with enough memory has; the memory tests cover that.)
        {"too large for the machine's memory",
         {kText, "1", "0.5", "1", "0.5", "3", "101", "0", "--reference"},
         [](const fs::path& dir) { writeSparseText(dir / "scene.bin", 20000, 20000); },
         "Error: filtering scene needs about [0-9.]+ [KMGTPE]iB of memory, but this machine has "
         "[0-9.]+ [KMGTPE]iB!",
         true},
    });
}

// Paths that name no readable regular file.
TEST(BadInput, InputsThatAreNotReadableFiles) {
    const auto makeDirectory = [](const char* name) {
        return [name](const fs::path& dir) { fs::create_directory(dir / name); };
    };
    const auto makeFifo = [](const char* name) {
        return [name](const fs::path& dir) { ASSERT_EQ(mkfifo((dir / name).c_str(), 0644), 0); };
    };
    const auto linkTo = [](const char* name, const char* target) {
        return [name, target](const fs::path& dir) { fs::create_symlink(target, dir / name); };
    };
    const std::string bmpNotRegular = "Error: scene.bmp is not a regular file!";
    const std::string textNotRegular = "Error: scene.bin is not a regular file!";
    BadInput unreadableBmp{"BMP without read permission", bmpArgs(),
                           thenChmod(bmpFile(validBmp()), kBmp, 0),
                           "Error: file can not open! (scene.bmp: Permission denied)"};
    unreadableBmp.boundUser = true;
    BadInput unreadableText{"text matrix without read permission", textArgs(),
                            thenChmod(textFile("1 1 5"), "scene.bin", 0),
                            "Error! scene can not be opened!"};
    unreadableText.boundUser = true;
    runTable({
        {"BMP missing", bmpArgs(), [](const fs::path&) {},
         "Error: file can not open! (scene.bmp: No such file or directory)"},
        {"BMP is a dangling link", bmpArgs(), linkTo(kBmp, "nowhere.bmp"),
         "Error: file can not open! (scene.bmp: No such file or directory)"},
        {"BMP is a directory", bmpArgs(), makeDirectory(kBmp), bmpNotRegular},
        {"BMP is a FIFO without a writer", bmpArgs(), makeFifo(kBmp), bmpNotRegular},
        {"BMP is /dev/zero", bmpArgs(), linkTo(kBmp, "/dev/zero"), bmpNotRegular},
        {"BMP given as a directory path", bmpArgs("./"), [](const fs::path&) {},
         "Error: ./ is not a regular file!"},
        unreadableBmp,
        {"text matrix missing", textArgs(), [](const fs::path&) {},
         "Error! scene can not be opened!"},
        {"text matrix is a directory", textArgs(), makeDirectory("scene.bin"), textNotRegular},
        {"text matrix is a FIFO without a writer", textArgs(), makeFifo("scene.bin"),
         textNotRegular},
        {"text matrix is /dev/zero", textArgs(), linkTo("scene.bin", "/dev/zero"), textNotRegular},
        unreadableText,
    });
}

// Every form of invalid command line, with a valid input present: nothing is
// read or written.
TEST(BadInput, CommandLines) {
    struct Form {
        int position;  // 1 = ENL ... 6 = Patchsize
        const char* value;
        std::string error;
    };
    const char* const enlNumber = "Error: ENL must be a finite decimal number!";
    const char* const enlRange =
        "Error: ENL must be greater than -1073741824 and less than 1073741824!";
    const char* const tNumber = "Error: T must be a finite decimal number!";
    const char* const hNumber = "Error: h must be a finite decimal number!";
    const char* const hZero =
        "Error: h must not be 0 nor so small that h*h is 0 in single precision!";
    const char* const hHuge =
        "Error: h must not be so large that h*h is infinite in single precision!";
    const char* const kerNumber = "Error: KerR must be a finite decimal number!";
    const char* const kerSmall =
        "Error: KerR must be at least 1/12, so that its window half size (int)(KerR*6+0.5) is "
        "at least 1!";
    const char* const kerLarge =
        "Error: KerR must be so small that its window half size (int)(KerR*6+0.5) is at most "
        "23169!";
    std::vector<Form> forms;
    // The forms that no decimal number may take, for each of the four.
    const char* const notDecimal[] = {"",    "abc", "1.5x",  " 1",   "1 ",  "0x10",
                                      "inf", "nan", "1e400", "1e39", "1,5", "-"};
    const char* const numberErrors[] = {enlNumber, tNumber, hNumber, kerNumber};
    for (int position = 1; position <= 4; ++position)
        for (const char* value : notDecimal)
            forms.push_back({position, value, numberErrors[position - 1]});
    forms.insert(forms.end(), {
                                  {1, "1073741824", enlRange},
                                  {1, "-2e9", enlRange},
                                  {3, "0", hZero},
                                  {3, "-0.0", hZero},
                                  {3, "1e-30", hZero},
                                  {3, "1e20", hHuge},
                                  {4, "0.08", kerSmall},
                                  {4, "0", kerSmall},
                                  {4, "-1", kerSmall},
                                  {4, "3861.59", kerLarge},
                              });
    for (const int position : {5, 6}) {
        const std::string name = position == 5 ? "Windowsize" : "Patchsize";
        const std::string integer = "Error: " + name + " must be a decimal integer!";
        const std::string odd = "Error: " + name + " must be an odd integer of at least 1!";
        const std::string large = "Error: " + name + " must be at most 46339!";
        for (const char* value : {"", "abc", "+", "3.0", "3 ", " 3", "0x3", "1e1"})
            forms.push_back({position, value, integer});
        for (const char* value : {"4", "0", "-3", "-99999999999999999999"})
            forms.push_back({position, value, odd});
        for (const char* value : {"46341", "99999999999999999999"})
            forms.push_back({position, value, large});
    }

    const char* const usage =
        "Please input: [Filename][ENL][T][h][KerR][Windowsize][Patchsize][Type]";
    std::vector<std::string> seven = bmpArgs();
    seven.pop_back();
    std::vector<std::string> nine = bmpArgs();
    nine.push_back("extra");
    std::vector<std::string> unknownAmong = bmpArgs();
    unknownAmong.insert(unknownAmong.begin() + 3, "--bogus");
    std::vector<BadInput> cases = {
        {"no arguments", {}, bmpFile(validBmp()), usage},
        {"seven positionals", seven, bmpFile(validBmp()), usage},
        {"nine positionals", nine, bmpFile(validBmp()), usage},
        {"-- ends the options, leaving nine",
         [] {
             std::vector<std::string> a = bmpArgs();
             a.insert(a.begin(), {"--", "--help"});
             return a;
         }(),
         bmpFile(validBmp()), usage},
        {"unknown option", unknownAmong, bmpFile(validBmp()), "Error: unknown option --bogus!"},
        {"unknown option with a value",
         {"--bogus=3", "x"},
         bmpFile(validBmp()),
         "Error: unknown option --bogus=3!"},
        {"flag given a value",
         {"--help=yes"},
         bmpFile(validBmp()),
         "Error: option --help takes no value!"},
        {"option with a line break",
         {"--a\nb"},
         bmpFile(validBmp()),
         "Error: unknown option --a\\nb!"},
    };
    for (const Form& f : forms) {
        std::vector<std::string> args = bmpArgs();
        args[static_cast<std::size_t>(f.position)] = f.value;
        cases.push_back(
            {args[static_cast<std::size_t>(f.position)].empty()
                 ? "position " + std::to_string(f.position) + " empty"
                 : "position " + std::to_string(f.position) + " \"" + std::string(f.value) + "\"",
             args, bmpFile(validBmp()), f.error});
    }
    // The command line is checked before any file is looked at, so one run per
    // case, with an earlier result in place, shows that nothing is touched.
    for (BadInput& c : cases) c.earlier = Earlier::kAlways;
    runTable(cases);
}

// Where the result cannot go: the run stops with one line and what was there
// stays as it was.
TEST(BadInput, RunDirectoriesAndResultNames) {
    const std::string cannotCreate = "Error: can not create the run directory ./scene.bmp_TANOVEX!";
    const Prepare input = bmpFile(validBmp());
    const auto plus = [](Prepare first, Prepare second) {
        return [=](const fs::path& dir) {
            first(dir);
            second(dir);
        };
    };
    const Prepare earlier = [](const fs::path& dir) { placeEarlierResult(dir, kBmp); };
    // A result larger than the file size limit below.
    std::vector<std::vector<std::uint8_t>> big(40, std::vector<std::uint8_t>(40, 120));
    big[3][4] = 0;
    const Prepare bigInput = plus(bmpFile(makeGreyBmp(big)), earlier);

    BadInput readOnlyParent{"read-only parent directory", bmpArgs(), thenChmod(input, ".", 0555),
                            cannotCreate};
    readOnlyParent.earlier = Earlier::kSetUpOnly;
    readOnlyParent.boundUser = true;
    BadInput readOnlyRunDirectory{"read-only run directory with an earlier result", bmpArgs(),
                                  thenChmod(plus(input, earlier), "scene.bmp_TANOVEX", 0555),
                                  "Error: this file can not be open! (scene.bmp_T1.bmp: "
                                  "Permission denied)"};
    readOnlyRunDirectory.earlier = Earlier::kSetUpOnly;
    readOnlyRunDirectory.boundUser = true;
    BadInput diskFull{"result larger than the file size limit (a full disk)", bmpArgs(), bigInput,
                      "Error: this file can not be written! (scene.bmp_T1.bmp: File too large)"};
    diskFull.earlier = Earlier::kSetUpOnly;
    diskFull.fileSizeLimit = 2000;

    runTable({
        {"run directory name taken by a regular file", bmpArgs(),
         plus(input,
              [](const fs::path& dir) { writeFile(dir / "scene.bmp_TANOVEX", "a regular file"); }),
         cannotCreate, false, Earlier::kSetUpOnly},
        {"run directory name taken by a dangling link", bmpArgs(),
         plus(input,
              [](const fs::path& dir) { fs::create_symlink("gone", dir / "scene.bmp_TANOVEX"); }),
         cannotCreate, false, Earlier::kSetUpOnly},
        readOnlyParent,
        {"result name taken by a directory", bmpArgs(),
         plus(input,
              [](const fs::path& dir) {
                  fs::create_directories(dir / "scene.bmp_TANOVEX" / "scene.bmp_T1.bmp");
                  writeFile(dir / "scene.bmp_TANOVEX" / "scene.bmp_T1.bmp" / "kept", "kept");
              }),
         "Error: this file can not be written! (scene.bmp_T1.bmp: Is a directory)", false,
         Earlier::kSetUpOnly},
        readOnlyRunDirectory,
        diskFull,
    });
}

// The named form's results that cannot be written as asked: each is refused
// with one line on standard error before anything is read (or, for a write
// beyond the file size limit, when the write fails), and what was there,
// an earlier result at the -o path included, stays as it was.
TEST(BadInput, NamedFormResults) {
    const auto named = [](std::string label, std::vector<std::string> args, Prepare prepare,
                          std::string error, bool pattern = false) {
        BadInput c{std::move(label), std::move(args), std::move(prepare), std::move(error),
                   pattern};
        c.named = true;
        c.earlier = Earlier::kSetUpOnly;
        return c;
    };
    const auto withEarlier = [](Prepare input, std::string result) {
        return [=](const fs::path& dir) {
            input(dir);
            writeFile(dir / result, "the earlier result");
        };
    };
    std::vector<std::vector<std::uint8_t>> noise(256, std::vector<std::uint8_t>(256));
    for (int r = 0; r < 256; ++r)
        for (int c = 0; c < 256; ++c)
            noise[r][c] = static_cast<std::uint8_t>(1 + (r * 7919 + c * 104729) % 251);
    const Prepare bmp = bmpFile(validBmp());
    std::vector<BadInput> cases = {
        named("text matrix with more values than its counts",
              {"--looks", "2", "--text", "scene.bin", "-o", "out.bmp"},
              withEarlier(textFile("2 2 1 2 3 4 5"), "out.bmp"),
              "Error: scene.bin holds more than its 2 x 2 values!"),
    };
    if (gdalSupported()) {
        const std::string sideFile =
            ": it makes GDAL write a side file beside the GeoTIFF, which this tool does not "
            "write; the georeference is inside the GeoTIFF)!";
        for (const char* option : {"TFW=YES", "WORLDFILE=YES", "RPB=YES", "RPCTXT=ON", "tfw=1"}) {
            cases.push_back(named(std::string("--co ") + option,
                                  {"--looks", "2", "--co", option, kBmp, "-o", "out.tif"},
                                  withEarlier(bmp, "out.tif"),
                                  "Error: out.tif can not be created (GDAL creation option " +
                                      std::string(option) + sideFile));
        }
        // SIGXFSZ is ignored (here by the test's runner as well): the write
        // fails with EFBIG and the run takes its error path.
        BadInput tooLarge =
            named("GeoTIFF result beyond the file size limit",
                  {"--looks", "2", "--co", "COMPRESS=NONE", kBmp, "-o", "out.tif"},
                  withEarlier(bmpFile(makeGreyBmp(noise)), "out.tif"),
                  "Error: out\\.tif can not be (written|created) \\(.*File too large\\)!", true);
        tooLarge.fileSizeLimit = 64 << 10;
        cases.push_back(tooLarge);
    }
    runTable(cases);
}

// -o over another user's file in a sticky folder (as /tmp): the rename at
// the end would fail, so the run is refused before anything is read. Also
// for a stale side file of the result that the commit would have to remove.
TEST(BadInput, NamedFormResultOfAnotherUserInAStickyFolder) {
    if (geteuid() != 0 || !boundUserCanRunTheTool())
        GTEST_SKIP() << "needs root, to make another user's file, and a user it binds";
    const auto named = [](std::string label, std::string owned, std::string error) {
        BadInput c{std::move(label),
                   {"--looks", "2", kBmp, "-o", "shared/out.bmp"},
                   bmpFile(validBmp()),
                   std::move(error)};
        c.named = true;
        c.earlier = Earlier::kSetUpOnly;
        c.boundUser = true;
        c.afterGiving = [owned](const fs::path& dir) {
            // A sticky folder of root's that everyone may write, holding an
            // entry of root's.
            ASSERT_EQ(chown((dir / "shared").c_str(), 0, 0), 0);
            ASSERT_EQ(chmod((dir / "shared").c_str(), 01777), 0);
            writeFile(dir / "shared" / owned, "root's file");
        };
        c.prepare = [](const fs::path& dir) {
            writeFile(dir / kBmp, validBmp());
            fs::create_directory(dir / "shared");
        };
        return c;
    };
    runTable({
        named("the result", "out.bmp",
              "Error: the output shared/out.bmp can not be replaced: shared/out.bmp belongs to "
              "another user in the sticky folder shared!"),
        named("a side file of the result", "out.bmp.aux.xml",
              "Error: the output shared/out.bmp can not be replaced: shared/out.bmp.aux.xml "
              "belongs to another user in the sticky folder shared!"),
    });
}

// The same kinds of bad input through GDAL (--gdal): files it cannot open or
// read, bands that are not there, and sizes announced by a few bytes of
// raster description that no run could hold.
TEST(BadInput, GdalRasters) {
    if (!gdalSupported()) GTEST_SKIP() << "this build has no GDAL";
    const auto gdalArgs = [](std::vector<std::string> options = {}) {
        std::vector<std::string> args = {"scene.tif", "1", "0.5", "1",     "0.5",
                                         "3",         "3", "1",   "--gdal"};
        args.insert(args.end(), options.begin(), options.end());
        return args;
    };
    const auto file = [](std::string bytes) {
        return [bytes](const fs::path& dir) { writeFile(dir / "scene.tif", bytes); };
    };
    const auto description = [](int width, int height) {
        return "<VRTDataset rasterXSize=\"" + std::to_string(width) + "\" rasterYSize=\"" +
               std::to_string(height) +
               "\"><VRTRasterBand dataType=\"Byte\" band=\"1\"/></VRTDataset>";
    };
    const std::string sample = readFile(fs::path(DESPECKLE_SOURCE_DIR) / "data/sample_geo.tif");
    ASSERT_GT(sample.size(), 4000u);
    const std::string notOpened = "Error: scene\\.tif can not be opened as a raster \\(.+\\)!";
    const std::string notRegular = "Error: scene.tif is not a regular file!";
    std::vector<BadInput> cases = {
        {"missing", gdalArgs(), [](const fs::path&) {}, notOpened, true},
        {"empty file", gdalArgs(), file(""), notOpened, true},
        {"not a raster", gdalArgs(), file("plain text, no raster\n"), notOpened, true},
        {"GeoTIFF cut inside its header", gdalArgs(), file(sample.substr(0, 40)), notOpened, true},
        {"GeoTIFF cut inside its pixel data", gdalArgs(), file(sample.substr(0, 4000)),
         "Error: scene\\.tif can not be read \\(.+\\)!", true},
        {"a directory", gdalArgs(),
         [](const fs::path& dir) { fs::create_directory(dir / "scene.tif"); }, notOpened, true},
        {"a FIFO without a writer", gdalArgs(),
         [](const fs::path& dir) { ASSERT_EQ(mkfifo((dir / "scene.tif").c_str(), 0644), 0); },
         notRegular},
        {"/dev/zero", gdalArgs(),
         [](const fs::path& dir) { fs::create_symlink("/dev/zero", dir / "scene.tif"); },
         notRegular},
        {"no band 2", gdalArgs({"--band", "2"}), file(description(4, 4)),
         "Error: scene.tif has no band 2: it has 1 band(s)!"},
        // In memory no image of 2^31 pixels or more is held; a streamed run
        // takes it, but its BMP result cannot hold it.
        {"width x height overflows", gdalArgs({"--reference"}), file(description(50000, 50000)),
         "Error: scene.tif has too many pixels (50000 x 50000)!"},
        {"too large for the BMP result", gdalArgs(), file(description(50000, 50000)),
         "Error: scene.tif of 50000 x 50000 pixels is too large for a BMP result (a BMP file has "
         "less than 2 GiB)!"},
        // The in-memory stages pad the whole image; a streamed run pads
        // strips only and filters such a raster.
        {"too large to pad", gdalArgs({"--reference"}), file(description(46339, 46339)),
         "Error: scene.tif is too large to filter: padded by 3 pixels on every side it would "
         "exceed 2147483647 pixels!"},
        // The reference stages hold Patchsize^2 weights per pixel: far more
        // than any machine has. (What the parallel engine needs, a machine
        // with enough memory has; the memory tests cover that.)
        {"too large for the machine's memory",
         {"scene.tif", "1", "0.5", "1", "0.5", "3", "101", "1", "--gdal", "--reference"},
         file(description(40000, 40000)),
         "Error: filtering scene\\.tif needs about [0-9.]+ [KMGTPE]iB of memory, but this machine "
         "has "
         "[0-9.]+ [KMGTPE]iB!",
         true},
    };
    // A VRT's raw band without relativeToVRT reads its source from the
    // VRT's directory, as GDAL takes it; one that climbs out is refused.
    cases.push_back({"a raw band reading a file outside its folder",
                     {"dl/scene.tif", "1", "0.5", "1", "0.5", "3", "3", "1", "--gdal"},
                     [](const fs::path& dir) {
                         fs::create_directories(dir / "dl");
                         writeFile(dir / "secret.key", std::string(16, 'k'));
                         writeFile(dir / "dl" / "scene.tif",
                                   "<VRTDataset rasterXSize=\"4\" rasterYSize=\"4\"><VRTRasterBand "
                                   "dataType=\"Byte\" band=\"1\" subClass=\"VRTRawRasterBand\">"
                                   "<SourceFilename>../secret.key</SourceFilename><ImageOffset>0"
                                   "</ImageOffset><PixelOffset>1</PixelOffset><LineOffset>4"
                                   "</LineOffset></VRTRasterBand></VRTDataset>");
                     },
                     "Error: dl/scene.tif refers to dl/../secret.key, which is a raw source "
                     "outside the VRT's directory!"});
    // Values stored scaled (dB as 0.2 dB steps from -30 dB in bytes) are
    // refused, not filtered as amplitudes.
    cases.push_back({"a band stored scaled", gdalArgs(),
                     file("<VRTDataset rasterXSize=\"4\" rasterYSize=\"4\"><VRTRasterBand "
                          "dataType=\"Byte\" band=\"1\"><Offset>-30</Offset><Scale>0.2</Scale>"
                          "</VRTRasterBand></VRTDataset>"),
                     "Error: scene.tif band 1 stores its values scaled (scale 0.2, offset -30); "
                     "unscale it first (gdal_translate -unscale -ot Float32)!"});
    BadInput unreadable{"without read permission", gdalArgs(),
                        thenChmod(file(sample), "scene.tif", 0), notOpened, true};
    unreadable.boundUser = true;
    cases.push_back(unreadable);
    runTable(cases);
}

}  // namespace
