// The manual page documents exactly what --help lists, in the same order.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/command_line.h"

namespace {

// roff text as it reads: escapes \- and \(xx, font changes \fX and quotes
// removed.
std::string plainText(std::string line) {
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            const char next = line[i + 1];
            if (next == '-') {
                out += '-';
                ++i;
            } else if (next == 'f' && i + 2 < line.size()) {
                i += 2;
            } else if (next == '(' && i + 3 < line.size()) {
                i += 3;
            } else {
                ++i;
            }
        } else if (line[i] != '"') {
            out += line[i];
        }
    }
    return out;
}

// The tag of every ".TP" item, section by section.
std::map<std::string, std::vector<std::string>> itemTags(const std::string& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    std::map<std::string, std::vector<std::string>> tags;
    std::string section;
    bool tagNext = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(".SH ", 0) == 0) {
            section = plainText(line.substr(4));
            tagNext = false;
        } else if (line == ".TP") {
            tagNext = true;
        } else if (tagNext) {
            // ".B --band", ".BI --band \" N\"" or ".I Filename": the macro goes.
            const std::size_t space = line.find(' ');
            std::string tag =
                line[0] == '.' && space != std::string::npos ? line.substr(space + 1) : line;
            tag = plainText(tag);
            while (tag.find("  ") != std::string::npos) tag.replace(tag.find("  "), 2, " ");
            tags[section].push_back(tag);
            tagNext = false;
        }
    }
    return tags;
}

TEST(ManPage, DocumentsEveryParameterAndOptionOfTheHelp) {
    const auto tags = itemTags(std::string(DESPECKLE_SOURCE_DIR) + "/doc/despeckle.1");
    std::vector<std::string> parameters;
    for (const ParameterRow& p : parameterTable()) parameters.emplace_back(p.name);
    std::vector<std::string> options;
    for (const OptionRow& o : optionTable()) {
        std::string name(o.name);
        if (!o.valueName.empty()) name += " " + std::string(o.valueName);
        options.push_back(name);
    }
    // The positionals are the classic form's, documented in its own section.
    ASSERT_TRUE(tags.count("CLASSIC FORM") && tags.count("OPTIONS") && tags.count("EXIT STATUS"));
    EXPECT_EQ(tags.at("CLASSIC FORM"), parameters);
    EXPECT_EQ(tags.at("OPTIONS"), options);
    EXPECT_EQ(tags.at("EXIT STATUS"), (std::vector<std::string>{"0", "1", "255", "128 + N"}));
    // And --help shows each of them.
    const std::string help = helpText();
    for (const std::string& name : parameters)
        EXPECT_NE(help.find("  " + name + " "), std::string::npos) << name;
    for (const std::string& name : options)
        EXPECT_NE(help.find("  " + name + " "), std::string::npos) << name;
}

}  // namespace
