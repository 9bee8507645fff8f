/*
 * Turns the band options of a command line into a checked list of 1-based band numbers.
 * parseBandOptions splits and checks the text without knowing the raster; resolveBands then
 * compares the numbers with the raster's band count, and bandTakenLine words the notice for a
 * defaulted choice. Both steps stop at the first bad value and build their result in a local that
 * is moved out at the end, so a failure changes nothing but *error.
 */
#include "imageio/band_selection.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>

namespace {

std::string trimmed(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])) != 0) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])) != 0) --end;
    return text.substr(begin, end - begin);
}

// An empty value gives one empty item and "1,,2" gives "1", "" and "2", so stray commas reach
// bandNumber and are refused there instead of being skipped.
std::vector<std::string> listItems(const std::string& value) {
    std::vector<std::string> items;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = value.find(',', start);
        // Without a further comma the length is npos - start, which substr cuts to the rest of the
        // text.
        items.push_back(trimmed(value.substr(start, comma - start)));
        if (comma == std::string::npos) return items;
        start = comma + 1;
    }
}

// One item of a list as a band number; false with the reason's line.
bool bandNumber(const BandOption& option, const std::string& item, int* band, std::string* error) {
    const std::string head = "Error: " + option.option + " " + item + ": ";
    std::size_t digits = 0;
    const bool negative = !item.empty() && item[0] == '-';
    for (std::size_t k = negative ? 1 : 0; k < item.size(); ++k) {
        if (std::isdigit(static_cast<unsigned char>(item[k])) == 0) {
            // Resetting the count sends "12x" to the same digits == 0 refusal as "-" and an empty
            // item.
            digits = 0;
            break;
        }
        ++digits;
    }
    if (digits == 0) {
        *error = head + "a band number is an integer of at least 1!";
        return false;
    }
    // Leading zeros aside, more than ten digits overflow any band count.
    const std::string number = item.substr(negative ? 1 : 0);
    // For "000" the search finds nothing and min turns npos into the size, so the digit loop is
    // skipped and v stays 0.
    const std::size_t first = std::min(number.find_first_not_of('0'), number.size());
    if (number.size() - first > 10) {
        *error = head + (negative ? "band numbers start at 1!" : "no raster has that many bands!");
        return false;
    }
    // At most ten digits are left, so v can not exceed 9999999999: too large for an int, but exact
    // in 64 bits for the INT_MAX test.
    std::int64_t v = 0;
    for (std::size_t k = first; k < number.size(); ++k) v = v * 10 + (number[k] - '0');
    if (negative || v == 0) {
        *error = head + "band numbers start at 1!";
        return false;
    }
    if (v > INT_MAX) {
        *error = head + "no raster has that many bands!";
        return false;
    }
    *band = static_cast<int>(v);
    return true;
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

bool parseBandOptions(const std::vector<BandOption>& given, BandSelection* selection,
                      std::string* error) {
    BandSelection s;
    s.defaulted = given.empty();
    bool listed = false;
    for (const BandOption& option : given) {
        // Only --bands knows the word, in any case; "--band all" goes on to the list and fails as
        // a number.
        if (option.option == "--bands" && lower(trimmed(option.value)) == "all") {
            s.all = true;
            continue;
        }
        listed = true;
        for (const std::string& item : listItems(option.value)) {
            int band = 0;
            if (!bandNumber(option, item, &band, error)) return false;
            // Compares numbers, not text, and across options: "--band 2 --bands 1,02" is refused
            // at "02".
            if (std::find(s.bands.begin(), s.bands.end(), band) != s.bands.end()) {
                *error = "Error: " + option.option + " " + item + ": band " + std::to_string(band) +
                         " is given twice!";
                return false;
            }
            // The two vectors grow together, so index k names the same band in both; resolveBands
            // relies on this for its error line.
            s.bands.push_back(band);
            s.options.push_back(option.option);
        }
    }
    // Tested after the loop, so the order of the options does not matter.
    if (s.all && listed) {
        *error = "Error: --bands all can not be combined with a list of bands!";
        return false;
    }
    *selection = std::move(s);
    return true;
}

bool resolveBands(const BandSelection& selection, int bandCount, const std::string& shownName,
                  std::vector<int>* bands, std::string* error) {
    std::vector<int> chosen;
    if (selection.all) {
        for (int b = 1; b <= bandCount; ++b) chosen.push_back(b);
    } else if (selection.bands.empty()) {
        chosen.push_back(1);
    }
    for (std::size_t k = 0; k < selection.bands.size(); ++k) {
        const int band = selection.bands[k];
        if (band > bandCount) {
            // The fallback keeps the index in range for a selection whose options are fewer than
            // its bands.
            const std::string option =
                k < selection.options.size() ? selection.options[k] : "--band";
            *error = "Error: " + option + " " + std::to_string(band) + ": " + shownName + " has " +
                     std::to_string(bandCount) + (bandCount == 1 ? " band!" : " bands!");
            return false;
        }
        chosen.push_back(band);
    }
    *bands = std::move(chosen);
    return true;
}

std::string bandTakenLine(const BandSelection& selection, int bandCount,
                          const std::string& shownName) {
    if (!selection.defaulted || bandCount <= 1) return {};
    return "Band 1 of " + std::to_string(bandCount) + " of " + shownName +
           " taken; --band N or --bands all for the others.";
}
