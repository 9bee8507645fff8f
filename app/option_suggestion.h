// "Did you mean": the known option nearest to a mistyped one.
#pragma once

#include <span>
#include <string>
#include <string_view>

// The name among `known` (each with its leading "--") within two edits
// (insertions, deletions, substitutions, or swaps of two neighbouring
// characters) of `given`'s name (the part before any "="), the nearest one;
// "" when none is that near or two are equally near. A known name counts
// only when it has at least three characters after its "--" per edit.
std::string nearestOption(std::string_view given, std::span<const std::string_view> known);

// Edits between a and b as above (restricted Damerau-Levenshtein).
int editDistance(std::string_view a, std::string_view b);
