/*
 * Checks how two lists of flaws and their scores are reduced to counts and a score difference, and
 * how that result is put into words. One table drives both steps: the value computed from a row is
 * also what gets turned into text. Rounding a score to a whole percent is tested on its own.
 */
#include <gtest/gtest.h>

#include "history/change.h"

namespace varnhold::history {
namespace {

using eval::Flaw;

struct CompareCase {
    const char* name;
    std::vector<Flaw> before;
    std::optional<double> scoreBefore;
    std::vector<Flaw> after;
    std::optional<double> scoreAfter;
    // In order: flaws fixed, kept and new, then the score difference in percentage points, which
    // is null when a score is missing.
    Change expected;
    std::string line;
};

class Compare : public ::testing::TestWithParam<CompareCase> {};

TEST_P(Compare, CountsAndSays) {
    const auto& c = GetParam();
    const Change got = compare(c.before, c.scoreBefore, c.after, c.scoreAfter);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(changeLine(got), c.line);
}

const Flaw high{"HIGH", "contrast", "CTA fails AA"};
const Flaw medium{"MEDIUM", "hierarchy", "two H1s"};
const Flaw low{"LOW", "spacing", "gutters drift"};

// Flaws pair by severity and criterion, so a reworded detail is kept while a changed severity is
// one fixed and one new. A flaw pairs at most once: two equal ones before and one after give one
// fixed, one kept. Scores are rounded before subtracting: 0.874 and 0.875 become 87 and 88, hence
// +1. The text leaves out kept flaws, zero counts and a zero or missing difference.
INSTANTIATE_TEST_SUITE_P(
    Cases, Compare,
    ::testing::Values(
        CompareCase{"two_fixed_one_new",
                    {high, medium, low},
                    0.62,
                    {low, {"LOW", "copy", "typo"}},
                    0.71,
                    {2, 1, 1, 9},
                    "2 fixed \u00B7 1 new \u00B7 score +9"},
        CompareCase{
            "all_fixed", {high, medium}, 0.40, {}, 0.95, {2, 0, 0, 55}, "2 fixed \u00B7 score +55"},
        CompareCase{"nothing_changed", {high}, 0.5, {high}, 0.5, {0, 1, 0, 0}, "no change"},
        CompareCase{"detail_reworded_is_kept",
                    {high},
                    0.5,
                    {{"HIGH", "contrast", "Button text 3.0:1"}},
                    0.5,
                    {0, 1, 0, 0},
                    "no change"},
        CompareCase{"severity_change_is_fixed_and_new",
                    {high},
                    0.5,
                    {{"MEDIUM", "contrast", "better"}},
                    0.6,
                    {1, 0, 1, 10},
                    "1 fixed \u00B7 1 new \u00B7 score +10"},
        CompareCase{"duplicates_match_once",
                    {low, low},
                    std::nullopt,
                    {low},
                    std::nullopt,
                    {1, 1, 0, std::nullopt},
                    "1 fixed"},
        CompareCase{
            "score_falls", {}, 0.80, {medium}, 0.75, {0, 0, 1, -5}, "1 new \u00B7 score \u22125"},
        CompareCase{"score_missing_on_one_side",
                    {},
                    std::nullopt,
                    {},
                    0.75,
                    {0, 0, 0, std::nullopt},
                    "no change"},
        CompareCase{
            "delta_of_rounded_percentages", {}, 0.874, {}, 0.875, {0, 0, 0, 1}, "score +1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Minus 0.005 is -0.5 percent and goes to -1, away from zero. NaN and 1e300 have no usable whole
// percent, so they give null like a missing score.
TEST(Percent, RoundsHalvesAwayAndRefusesWhatIsNoNumber) {
    EXPECT_EQ(percent(0.875), 88);
    EXPECT_EQ(percent(0.874), 87);
    EXPECT_EQ(percent(-0.005), -1);
    EXPECT_EQ(percent(std::nullopt), std::nullopt);
    EXPECT_EQ(percent(std::numeric_limits<double>::quiet_NaN()), std::nullopt);
    EXPECT_EQ(percent(1e300), std::nullopt);
}

} // namespace
} // namespace varnhold::history
