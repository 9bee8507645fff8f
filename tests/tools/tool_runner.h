// Runs one of the built helper programs and captures what it prints
// (through despeckle_test::runProgram, as the tool's tests run the tool).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "app/tool_runner.h"

// status (1000 + signal for a death by signal), out and err.
using ToolResult = despeckle_test::ToolRun;

// A file that can not be opened gives an empty string, not an error.
inline std::string readFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Nothing is special to the shell inside single quotes except the quote itself, so each one closes
// the string, adds an escaped quote and reopens it: a'b becomes 'a'\''b'.
inline std::string shellQuote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// A fresh directory per test, removed afterwards.
class ToolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        // Parameterized tests have slashes in their names, which would otherwise turn into nested
        // directories.
        for (char& c : name)
            if (c == '/') c = '_';
        dir = std::filesystem::temp_directory_path() /
              ("despeckle_tools_" + name + "_" + std::to_string(::getpid()));
        // A run that was killed may have left a directory of the same name, since process ids are
        // reused.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string path(const std::string& name) const { return (dir / name).string(); }

    ToolResult run(const std::string& tool, const std::vector<std::string>& args) const {
        return despeckle_test::runProgram(std::string(DESPECKLE_TOOLS_DIR) + "/" + tool, args,
                                          std::filesystem::current_path());
    }

    // Names of the files in the test directory.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        return names;
    }

    std::filesystem::path dir;
};
