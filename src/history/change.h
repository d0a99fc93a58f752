#pragma once

#include <optional>
#include <string>
#include <vector>

#include "eval/verdict.h"

namespace varnhold::history {

// What one verdict changed against the one before it on the same work.
struct Change {
    int fixed = 0; // flaws gone
    int kept = 0;  // flaws still there (same criterion and severity)
    int added = 0; // flaws that were not there before
    // In whole points of the percentage the panel shows; nullopt unless both
    // verdicts carry a score.
    std::optional<int> scoreDelta;
    friend bool operator==(const Change&, const Change&) = default;
};

// Flaws match by criterion and severity (the wording of the detail may
// change between two runs of the critic); each earlier flaw matches one
// later flaw at most.
Change compare(const std::vector<eval::Flaw>& before, std::optional<double> scoreBefore,
               const std::vector<eval::Flaw>& after, std::optional<double> scoreAfter);

// "2 fixed · 1 new · score +9" in the user's language; parts that are zero
// are left out, and "no change" stands when all are.
std::string changeLine(const Change& change);

// The panel's whole percentage for a score: 0.875 gives 88.
std::optional<int> percent(std::optional<double> score);

} // namespace varnhold::history
