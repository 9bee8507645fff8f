#include "base/decimal_text.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool readDecimalFloat(const std::string& text, float* value) {
    if (text.empty()) return false;
    // strtod would skip leading blanks and read hexadecimal, infinities and
    // NaNs: only a plain decimal number that fills the argument is accepted.
    std::size_t start = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (start == text.size()) return false;
    if (!isDigit(text[start]) && text[start] != '.') return false;
    if (text.size() > start + 1 && text[start] == '0' &&
        (text[start + 1] == 'x' || text[start + 1] == 'X'))
        return false;
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return false;
    if (!std::isfinite(d) || std::fabs(d) > FLT_MAX) return false;
    *value = static_cast<float>(d);
    return true;
}

bool readDecimalInteger(const std::string& text, std::int64_t* value) {
    std::size_t start = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
    if (start == text.size()) return false;
    if (!std::all_of(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(), isDigit))
        return false;
    const bool negative = text[0] == '-';
    // from_chars takes no '+'; the digits are read unsigned and the sign
    // applied afterwards so that out-of-range values can saturate.
    std::uint64_t magnitude = 0;
    const char* first = text.data() + start;
    const char* last = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(first, last, magnitude);
    constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
    if (ec == std::errc::result_out_of_range || magnitude > kMax) {
        *value = negative ? std::numeric_limits<std::int64_t>::min() : kMax;
        return true;
    }
    *value =
        negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
}
