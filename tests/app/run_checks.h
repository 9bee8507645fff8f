// Checks shared by the tests that run the tool over a table of cases and
// look at what it leaves: the scratch directory's tree before and after, what
// a run added, changed and removed, and the one error line of a failure.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/tool_runner.h"

namespace despeckle_test {

// Every file and folder below `root` (relative path; "/" marks a folder) with
// its bytes.
inline std::map<std::string, std::string> treeState(const std::filesystem::path& root) {
    std::map<std::string, std::string> state;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        const std::string name = std::filesystem::relative(e.path(), root).string();
        if (e.is_directory()) {
            state[name + "/"] = "";
        } else {
            state[name] = readFile(e.path());
        }
    }
    return state;
}

// The names a run added, changed (other bytes) and removed, each sorted.
struct TreeChange {
    std::vector<std::string> added;
    std::vector<std::string> changed;
    std::vector<std::string> removed;
};

inline TreeChange treeChange(const std::map<std::string, std::string>& before,
                             const std::map<std::string, std::string>& after) {
    TreeChange change;
    for (const auto& [name, bytes] : after) {
        const auto was = before.find(name);
        if (was == before.end()) {
            change.added.push_back(name);
        } else if (was->second != bytes) {
            change.changed.push_back(name);
        }
    }
    for (const auto& [name, bytes] : before)
        if (after.count(name) == 0) change.removed.push_back(name);
    return change;
}

// Names every entry that `after` adds, lacks or holds with other bytes than
// `before`, so that a failure shows the names rather than the images.
inline void expectTreeUnchanged(const std::map<std::string, std::string>& before,
                                const std::map<std::string, std::string>& after) {
    const TreeChange change = treeChange(before, after);
    for (const std::string& name : change.added) ADD_FAILURE() << name << " was written";
    for (const std::string& name : change.changed) ADD_FAILURE() << name << " changed";
    for (const std::string& name : change.removed) ADD_FAILURE() << name << " went away";
}

// One line that begins with "Error" and holds `names`.
inline void expectOneErrorLine(const std::string& err, const std::string& names) {
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "more than one line:\n" << err;
    EXPECT_EQ(err.rfind("Error", 0), 0u) << err;
    EXPECT_NE(err.find(names), std::string::npos) << err;
}

// A failure of the named form, run in `dir`: exactly one line on standard
// error that holds `errorNames`, nothing on standard output, status 1 (not a
// signal), and nothing written: the tree below `dir` is as it was (an earlier
// result keeps its bytes, no run directory appears).
inline void expectFailureWritesNothing(const std::vector<std::string>& args,
                                       const std::filesystem::path& dir,
                                       const std::string& errorNames) {
    const std::map<std::string, std::string> before = treeState(dir);
    const ToolRun run = runTool(args, dir);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    expectOneErrorLine(run.err, errorNames);
    expectTreeUnchanged(before, treeState(dir));
}

}  // namespace despeckle_test
