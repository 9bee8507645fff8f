// Command-line parsing for the helper programs, driven by one table of options.
//
// Each option is "--name value" (or "--name" alone for a flag). parseOptions
// checks the whole command line against the table before anything is done:
// unknown names, a missing value, an option given twice and a missing required
// option each give their own one-line message. The typed readers convert a
// value and check that all of it was consumed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace despeckle_tools {

struct OptionRow {
    const char* name;       // without the leading "--"
    const char* valueName;  // nullptr for a flag that takes no value
    bool required;
    const char* help;
};

// values[name] = the value given ("" for a flag). Returns false with one line in *error.
bool parseOptions(int argc, char** argv, const std::vector<OptionRow>& table,
                  std::map<std::string, std::string>* values, std::string* error);

// The usage text: one line per option.
std::string optionsUsage(const char* program, const char* summary,
                         const std::vector<OptionRow>& table);

// Each returns false with one line naming --name in *error.
bool readPositiveInt(const std::string& name, const std::string& text, int* out,
                     std::string* error);
bool readUint64(const std::string& name, const std::string& text, std::uint64_t* out,
                std::string* error);
// A finite number greater than zero.
bool readPositiveDouble(const std::string& name, const std::string& text, double* out,
                        std::string* error);
// Comma-separated non-negative integers, exactly `count` of them.
bool readIntList(const std::string& name, const std::string& text, std::size_t count,
                 std::vector<int>* out, std::string* error);

}  // namespace despeckle_tools
