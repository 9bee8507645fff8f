#include "app/option_suggestion.h"

#include <algorithm>
#include <vector>

int editDistance(std::string_view a, std::string_view b) {
    const std::size_t n = a.size(), m = b.size();
    // Three rows of the table: the one before the last is needed for swaps.
    std::vector<int> older(m + 1), last(m + 1), row(m + 1);
    for (std::size_t j = 0; j <= m; ++j) last[j] = static_cast<int>(j);
    for (std::size_t i = 1; i <= n; ++i) {
        row[0] = static_cast<int>(i);
        for (std::size_t j = 1; j <= m; ++j) {
            const int substitution = last[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            int best = std::min({last[j] + 1, row[j - 1] + 1, substitution});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                best = std::min(best, older[j - 2] + 1);
            row[j] = best;
        }
        std::swap(older, last);
        std::swap(last, row);
    }
    return last[m];
}

std::string nearestOption(std::string_view given, std::span<const std::string_view> known) {
    const std::string_view name = given.substr(0, given.find('='));
    constexpr int kMostEdits = 2;
    int best = kMostEdits + 1;
    std::string_view nearest;
    bool tied = false;
    for (std::string_view candidate : known) {
        const int d = editDistance(name, candidate);
        // A short name is no nearer for being short: each edit must leave
        // three of the known name's characters (after its "--") standing,
        // so that "--x" is no typo of "--co".
        const std::size_t dashes = candidate.rfind("--", 0) == 0 ? 2 : 0;
        if (3 * static_cast<std::size_t>(d) > candidate.size() - dashes) continue;
        if (d < best) {
            best = d;
            nearest = candidate;
            tied = false;
        } else if (d == best && candidate != nearest) {
            tied = true;
        }
    }
    if (best > kMostEdits || tied || best == 0) return "";
    return std::string(nearest);
}
