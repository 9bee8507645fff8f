/*
 * Copies text byte by byte, swapping control characters for visible escapes.
 */
#include "base/console_line.h"

std::string consoleLine(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string line;
    line.reserve(text.size());
    for (const char ch : text) {
        // Without the cast, UTF-8 bytes would be negative where char is signed, and so be escaped.
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != 0x7F) {
            line.push_back(ch);
        } else if (c == '\n') {
            line += "\\n";
        } else if (c == '\r') {
            line += "\\r";
        } else if (c == '\t') {
            line += "\\t";
        } else {
            line += "\\x";
            // High digit first: byte 0x1B ends up as \x1B.
            line.push_back(kHex[c >> 4]);
            line.push_back(kHex[c & 0xF]);
        }
    }
    return line;
}
