// Every file of the fuzz seed corpus, fed through the same checks as the fuzz
// targets, in the normal (and the sanitizer) test build: the corpus holds the
// valid and broken inputs the fuzzers start from and every input that once
// broke a reader, so each stays a regression case without clang or libFuzzer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_harness.h"

namespace {

namespace fs = std::filesystem;

using Check = std::string (*)(const std::uint8_t*, std::size_t);

struct Target {
    const char* corpus;  // below tests/fuzz/corpus
    Check check;
};

std::vector<std::uint8_t> readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FuzzCorpus, EverySeedKeepsTheReadersPromises) {
    const Target targets[] = {
        {"read_bmp", fuzz_harness::checkBmpInput},
        {"read_text_matrix", fuzz_harness::checkTextMatrixInput},
        {"read_gdal_raster", fuzz_harness::checkGdalRasterInput},
        {"command_line", fuzz_harness::checkCommandLineInput},
        {"stages", fuzz_harness::checkStagesInput},
    };
    for (const Target& target : targets) {
        const fs::path dir = fs::path(DESPECKLE_SOURCE_DIR) / "tests/fuzz/corpus" / target.corpus;
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        EXPECT_FALSE(files.empty()) << dir;
        for (const fs::path& file : files) {
            SCOPED_TRACE(file.string());
            const std::vector<std::uint8_t> bytes = readBytes(file);
            testing::internal::CaptureStdout();  // the readers' position lines
            const std::string broken = target.check(bytes.data(), bytes.size());
            testing::internal::GetCapturedStdout();
            EXPECT_EQ(broken, "");
        }
    }
}

}  // namespace
