// Strict number readers for user input (the command line's arguments, and
// the filter's parameter table that checks them).
#pragma once

#include <cstdint>
#include <string>

// A decimal number spans the whole text with no surrounding blanks, is read
// by strtod (not hexadecimal) and is finite in single precision; a decimal
// integer is an optional sign and digits only. Out-of-range integers
// saturate to INT64_MIN or INT64_MAX.
bool readDecimalFloat(const std::string& text, float* value);
bool readDecimalInteger(const std::string& text, std::int64_t* value);
