// The filter's parameters, declared once: one row per FilterParameters
// field with everything the callers need to know about it, so that the
// command line's options and checks, its help, the --json object, the
// GeoTIFF processing record, the library's validation and the Python
// keywords are all read off the same rows.
//
// A row says how the field is read and written (a member pointer), what it
// is called where (classic positional, named option, Python keyword, JSON
// key, metadata item), its type and range, and its rules. The rules are the
// library's, in one place: checkFilterParameters() runs them, and a caller
// that wants its own words for a broken rule maps the (row, rule) it gets
// back to them (the command line's historical lines are the rows' own
// `userMessage`). Nothing in a row is specific to FilterParameters but the
// member pointers and the rules, so run options could be rows of the same
// kind later.
//
// Adding a parameter: a FilterParameters field with its default, one row in
// parameter_table.cpp, and the stage that reads it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "filter/filter_parameters.h"

// Largest odd side n whose n*n cells still fit a 32-bit signed int.
inline constexpr int kMaxSide = 46339;
// Largest half size h of a (2h + 1)-wide window or margin within kMaxSide.
inline constexpr int kMaxHalf = kMaxSide / 2;

enum class ParameterType { kFloat, kInt };

// One value of a row: `real` for a float row (in the single precision the
// filter takes), `integer` for an int row (as read, before it is known to
// fit an int, so that a rule can tell "too large" from "not odd").
struct ParameterValue {
    float real = 0.0f;
    std::int64_t integer = 0;
};

struct FilterParameterRow {
    std::string_view field{};  // the FilterParameters member, as the library's messages name it
    float FilterParameters::*floatField = nullptr;  // set for a float row
    int FilterParameters::*intField = nullptr;      // set for an int row
    std::string_view positional{};                  // the classic form's name ("ENL"), "" for none
    std::string_view option{};          // the named form's option ("--second-enl"), "" for none
    std::string_view valueName{};       // the option's value in --help ("ENL")
    std::string_view keyword{};         // the Python keyword ("second_enl")
    std::string_view json{};            // the key in --json's "parameters" object
    std::string_view metadataKey{};     // the processing record's item that carries it
    int metadataSlot = 0;               // its place among that item's numbers
    double minimum = 0.0;               // the range, for documentation and the Python table;
    double maximum = 0.0;               // the rules below are what is enforced
    std::string_view values{};          // what is accepted, as a phrase ("an odd integer")
    std::string_view positionalHelp{};  // the classic form's --help line
    std::string_view optionHelp{};      // the named option's --help line

    // The row's own rule on a value: 0 when it holds, otherwise the number
    // (1, 2, ...) of the first part broken.
    int (*rule)(const ParameterValue& value) = nullptr;
    // Whether the rule applies to `p` at all (nullptr: always).
    bool (*applies)(const FilterParameters& p) = nullptr;
    // A rule that ties the field to others, run after its own (nullptr:
    // none); numbered on from the own rule's parts.
    int (*joint)(const FilterParameters& p) = nullptr;
    // The library's message for broken rule `rule` of `p`.
    std::string (*libraryMessage)(int rule, const FilterParameters& p) = nullptr;
    // The command line's words after "Error: NAME " for broken rule `rule`;
    // 0 is text that does not read as the row's type. `text` is the
    // argument as given.
    std::string (*userMessage)(int rule, const std::string& text,
                               const ParameterValue& value) = nullptr;
    // The value as a user sees it (keyword, --json, the record), nullptr:
    // the field itself.
    double (*shown)(const FilterParameters& p) = nullptr;
    // Whether the record carries the row's item for `p` (nullptr: always).
    bool (*recorded)(const FilterParameters& p) = nullptr;
    // A value of 0 given by a user switches the feature off (the field then
    // keeps its default and the rule is not run).
    bool zeroSwitchesOff = false;
    // Writes a user's value into `p` (nullptr: into the field); a caller
    // that writes several rows runs these after the plain ones, since they
    // may reset other fields.
    void (*assign)(FilterParameters& p, const ParameterValue& value) = nullptr;

    ParameterType type() const { return floatField ? ParameterType::kFloat : ParameterType::kInt; }
    // The classic positionals are the numbers every filter needs: without a
    // preset they must be given.
    bool required() const { return !positional.empty(); }
    ParameterValue get(const FilterParameters& p) const;
    void set(FilterParameters& p, const ParameterValue& value) const;
    // The shown value of `p`, as a double.
    double shownValue(const FilterParameters& p) const;
    // The shown value as text: the shortest decimal of the float, or the int.
    std::string shownText(const FilterParameters& p) const;
};

// The rows, in the order of FilterParameters (the scatterer class's rate
// before its looks, as --json has always listed them).
std::span<const FilterParameterRow> filterParameterRows();
// The row whose `name` is its field, positional, option or keyword; nullptr
// when there is none.
const FilterParameterRow* findFilterParameterRow(std::string_view name);

// A broken rule: the row (an index into filterParameterRows()) and its number.
struct ParameterFault {
    int row = -1;
    int rule = 0;
    explicit operator bool() const { return row >= 0; }
};

// The first rule that `p` breaks, in row order; no fault when it is fit
// for every stage (filter_parameters.h's REQUIRES).
ParameterFault findParameterFault(const FilterParameters& p);
// "" when `p` is valid, else the library's line naming the first fault.
std::string checkFilterParameters(const FilterParameters& p);

// Reads `text` as the row's value and checks the row's own rule (a zero of
// a row that takes it as "off" passes). False with "Error: <name> ..." in
// `*error` (`name`: the positional or the option) otherwise.
bool readParameterText(const FilterParameterRow& row, const std::string& text,
                       std::string_view name, ParameterValue* value, std::string* error);
// Writes a value read by readParameterText (or any valid one) into `p`.
void assignParameter(const FilterParameterRow& row, FilterParameters& p,
                     const ParameterValue& value);

// Whether an image of rows x cols, padded by p.largestPadding() on every
// side, still has at most INT32_MAX elements (and so fits a Matrix).
bool paddedImageFits(const FilterParameters& p, int rows, int cols);

// The shortest decimal ("%.6g" to "%.9g") that reads back as `v`.
std::string shortestFloatText(float v);

// The --json "parameters" object: {"enl": 1, "threshold": 0.5, ...}, every
// row by its JSON key and shown value.
std::string parametersJson(const FilterParameters& p);
// The processing record's items of the parameters, "KEY=numbers", in the
// order the rows first name them. `always`: the items recorded for every
// result (the classic numbers); otherwise those recorded only when `p`
// leaves the classic filter.
std::vector<std::string> parameterMetadata(const FilterParameters& p, bool always);
