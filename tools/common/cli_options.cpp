/*
 * Turns a command line into a map of option names to text, then lets the caller convert each text
 * with the reader for its type. The caller's table drives both parsing and usage text, so a new
 * option needs only a new row to be accepted and listed. Errors are returned as text and nothing
 * is printed here; parsing stops at the first one, and the map then still holds the options read
 * before it.
 */
#include "tools/common/cli_options.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace despeckle_tools {

namespace {

const OptionRow* findOption(const std::vector<OptionRow>& table, const std::string& name) {
    for (const OptionRow& raster : table)
        if (name == raster.name) return &raster;
    return nullptr;
}

// Accepts text only when the number spans all of it: "12x" stops early and fails. from_chars skips
// no blanks and takes no leading plus sign, reports overflow as an error, and refuses a minus sign
// for unsigned types. A failed call may still have changed *out, as "12x" stores 12.
template <typename T>
bool parseWhole(const std::string& text, T* out) {
    const char* first = text.data();
    const char* last = first + text.size();
    const auto [end, ec] = std::from_chars(first, last, *out);
    return ec == std::errc() && end == last && !text.empty();
}

}  // namespace

bool parseOptions(int argc, char** argv, const std::vector<OptionRow>& table,
                  std::map<std::string, std::string>* values, std::string* error) {
    values->clear();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The size test also refuses a bare "--", which would leave an empty name.
        if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
            *error = "Error: unexpected argument \"" + arg + "\" (options start with --)!";
            return false;
        }
        const std::string name = arg.substr(2);
        const OptionRow* raster = findOption(table, name);
        if (raster == nullptr) {
            *error = "Error: unknown option " + arg + "!";
            return false;
        }
        if (values->count(name) != 0) {
            *error = "Error: option " + arg + " is given twice!";
            return false;
        }
        // A flag is stored as an empty string, so callers must test for its presence with count(),
        // not look at its value.
        if (raster->valueName == nullptr) {
            (*values)[name] = "";
            continue;
        }
        // The next word is taken as the value whatever it looks like, even if it starts with "--";
        // advancing i keeps it from being parsed as an option.
        if (i + 1 >= argc) {
            *error = "Error: option " + arg + " needs a value " + raster->valueName + "!";
            return false;
        }
        (*values)[name] = argv[++i];
    }
    // A request for help is valid without the required options, so this must come before they are
    // checked.
    if (values->count("help") != 0) return true;
    for (const OptionRow& raster : table) {
        if (raster.required && values->count(raster.name) == 0) {
            *error = std::string("Error: option --") + raster.name + " is missing!";
            return false;
        }
    }
    return true;
}

std::string optionsUsage(const char* program, const char* summary,
                         const std::vector<OptionRow>& table) {
    std::string text = std::string("Usage: ") + program;
    for (const OptionRow& raster : table) {
        std::string item = std::string("--") + raster.name;
        if (raster.valueName != nullptr) item += std::string(" ") + raster.valueName;
        text += raster.required ? " " + item : " [" + item + "]";
    }
    text += std::string("\n") + summary + "\n";
    for (const OptionRow& raster : table) {
        std::string item = std::string("  --") + raster.name;
        if (raster.valueName != nullptr) item += std::string(" ") + raster.valueName;
        // Pads to a common column: "  --box r0,c0,r1,c1" has 19 characters and gets 5 blanks. A
        // longer item is not cut; its help text just starts further right.
        if (item.size() < 24) item.resize(24, ' ');
        text += item + " " + raster.help + "\n";
    }
    return text;
}

bool readPositiveInt(const std::string& name, const std::string& text, int* out,
                     std::string* error) {
    // On failure *out may already hold the rejected number, such as 0 or -3.
    if (!parseWhole(text, out) || *out <= 0) {
        *error = "Error: --" + name + " must be a positive integer, not \"" + text + "\"!";
        return false;
    }
    return true;
}

bool readUint64(const std::string& name, const std::string& text, std::uint64_t* out,
                std::string* error) {
    if (!parseWhole(text, out)) {
        *error = "Error: --" + name + " must be an integer from 0 to 18446744073709551615, not \"" +
                 text + "\"!";
        return false;
    }
    return true;
}

bool readPositiveDouble(const std::string& name, const std::string& text, double* out,
                        std::string* error) {
    char* end = nullptr;
    const double v = text.empty() ? 0.0 : std::strtod(text.c_str(), &end);
    // strtod accepts "inf" and "nan" and returns infinity for "1e999", so the finite test is
    // needed besides the sign. *out is written only after all tests, which keeps a caller's
    // default intact on failure.
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(v) || !(v > 0.0)) {
        *error = "Error: --" + name + " must be a positive number, not \"" + text + "\"!";
        return false;
    }
    *out = v;
    return true;
}

bool readIntList(const std::string& name, const std::string& text, std::size_t count,
                 std::vector<int>* out, std::string* error) {
    out->clear();
    std::size_t start = 0;
    // Each round takes the text up to the next comma, or the rest when there is none. Empty items
    // fail to parse, so "1,,2" and a trailing comma are errors.
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string item =
            text.substr(start, comma == std::string::npos ? comma : comma - start);
        int v = 0;
        if (!parseWhole(item, &v) || v < 0) {
            *error = "Error: --" + name + " must be " + std::to_string(count) +
                     " comma-separated non-negative integers, not \"" + text + "\"!";
            return false;
        }
        out->push_back(v);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (out->size() != count) {
        *error = "Error: --" + name + " must be " + std::to_string(count) +
                 " comma-separated non-negative integers, not \"" + text + "\"!";
        return false;
    }
    return true;
}

}  // namespace despeckle_tools
