// `cmake --install` puts the tool and its manual page under the prefix.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/tool_runner.h"

namespace {

namespace fs = std::filesystem;

// Installs the build tree into a scratch prefix through the shell, then checks that the tool can
// be executed by its owner and that the manual page equals the source's byte for byte. The paths
// are in single quotes so that blanks in them survive the shell.
TEST(Install, PutsTheToolAndItsManualPageUnderThePrefix) {
    despeckle_test::ScratchDir prefix;
    const std::string command = std::string("'") + DESPECKLE_CMAKE_COMMAND + "' --install '" +
                                DESPECKLE_BUILD_DIR + "' --prefix '" + prefix.path().string() +
                                "' > /dev/null";
    // Nothing below can hold unless the install succeeded, so a failure ends the test.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    const fs::path tool = prefix.path() / "bin" / "despeckle";
    ASSERT_TRUE(fs::exists(tool));
    EXPECT_NE(fs::status(tool).permissions() & fs::perms::owner_exec, fs::perms::none);
    const fs::path page = prefix.path() / "share" / "man" / "man1" / "despeckle.1";
    ASSERT_TRUE(fs::exists(page));
    EXPECT_EQ(despeckle_test::readFile(page),
              despeckle_test::readFile(fs::path(DESPECKLE_SOURCE_DIR) / "doc" / "despeckle.1"));
}

}  // namespace
