/*
 * Works out how the flaws and the score moved between two verdicts and puts that into one line.
 * compare counts flaws with a multiset of criterion and severity, and takes the score difference
 * from percent; changeLine then words the counts it gets.
 */
#include "history/change.h"

#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "util/translate.h"

namespace varnhold::history {

std::optional<int> percent(std::optional<double> score) {
    if (!score || !std::isfinite(*score)) return std::nullopt;
    // Range-checked before the cast, since converting a double that int cannot hold is undefined.
    const double p = std::round(*score * 100.0); // halves away from zero
    if (std::fabs(p) > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(p);
}

Change compare(const std::vector<eval::Flaw>& before, std::optional<double> scoreBefore,
               const std::vector<eval::Flaw>& after, std::optional<double> scoreAfter) {
    std::map<std::pair<std::string, std::string>, int> open;
    for (const auto& f : before)
        ++open[{f.criterion, f.severity}];
    Change c;
    for (const auto& f : after) {
        auto it = open.find({f.criterion, f.severity});
        // A spent count means a surplus duplicate: two earlier equal flaws against three later
        // ones give kept 2, added 1, fixed 0.
        if (it != open.end() && it->second > 0) {
            --it->second;
            ++c.kept;
        } else {
            ++c.added;
        }
    }
    for (const auto& [key, left] : open)
        c.fixed += left;
    // Subtracting after rounding keeps the delta in step with the percentages shown: 0.874 and
    // 0.886 give 87 and 89, so +2.
    const auto a = percent(scoreBefore), b = percent(scoreAfter);
    if (a && b) c.scoreDelta = *b - *a;
    return c;
}

std::string changeLine(const Change& change) {
    std::vector<std::string> parts;
    if (change.fixed > 0)
        parts.push_back(i18n::translate("History", "%n fixed", nullptr, change.fixed));
    if (change.added > 0)
        parts.push_back(i18n::translate("History", "%n new", nullptr, change.added));
    if (change.scoreDelta && *change.scoreDelta != 0) {
        // The sign is written by hand, so the number itself goes in without one.
        const std::string signedDelta = (*change.scoreDelta > 0 ? "+" : "\u2212") +
                                        std::to_string(std::abs(*change.scoreDelta));
        parts.push_back(i18n::fill(i18n::translate("History", "score %1"), {signedDelta}));
    }
    if (parts.empty()) return i18n::translate("History", "no change");
    std::string line;
    for (const auto& p : parts)
        line += (line.empty() ? "" : " \u00B7 ") + p;
    return line;
}

} // namespace varnhold::history
