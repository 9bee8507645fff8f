// Error messages echo what the user gave (file names, options), and those may
// hold line breaks or other control characters. consoleLine makes such a
// message print as the one line it is meant to be: every control character
// becomes a visible escape ("\n", "\r", "\t", or "\xHH"); all other bytes,
// UTF-8 included, pass unchanged.
#pragma once

#include <string>
#include <string_view>

std::string consoleLine(std::string_view text);
