/*
 * Checks the short texts that report a grading flow outside the panel: the notice when it ends,
 * the tray's look and the elapsed time. Each function is called with plain values and its result
 * compared whole, so no window or event loop is needed. A finished flow falls into one of three
 * kinds that drive the wording: a verdict, a failed verdict, or no verdict because nothing was
 * captured.
 */
#include <gtest/gtest.h>

#include "view/notice.h"

namespace {
using namespace varnhold;
using namespace varnhold::view;
using eval::Band;
using FlowEnd = model::CompanionModel::FlowEnd;

// The run id is present unless a case passes nullopt, since a notice carries the id of its verdict
// or none at all.
eval::Verdict verdict(Band band, std::optional<double> score, std::vector<eval::Flaw> flaws,
                      std::optional<std::string> runId = "run-1") {
    eval::Verdict v;
    v.band = band;
    v.score = score;
    v.flaws = std::move(flaws);
    v.runId = std::move(runId);
    return v;
}

TEST(Notice, SaysTheBandScoreAndFirstFlaw) {
    struct Case {
        const char* name;
        // Filled by position: the iterate flag, the app's name, the verdict if there is one, and
        // the message for a flow that graded nothing.
        FlowEnd end;
        Notice notice;
    };
    // The score joins the heading when there is one, so 0.62 gives "Quorvel 62" and a missing
    // score leaves the band alone. The text is the first flaw, with its criterion in front unless
    // that is empty; without flaws it depends on whether the band is ship.
    const Case cases[] = {
        {"FirstFlaw",
         {false,
          "Mousepad",
          verdict(Band::route_to_fix, 0.62,
                  {{"HIGH", "clarity", "Say why."}, {"LOW", "tone", "Cut."}}),
          {}},
         {"Route to fix · Quorvel 62", "clarity: Say why.", "run-1"}},
        {"FlawWithoutCriterion",
         {false, "Pad", verdict(Band::block, std::nullopt, {{"", "", "Leaks a key."}}), {}},
         {"Block", "Leaks a key.", "run-1"}},
        {"ShipNoFlaws",
         {true, "Pad", verdict(Band::ship, 0.91, {}, std::nullopt), {}},
         {"Ship · Quorvel 91", "Clears your bar — ready to ship.", std::nullopt}},
        {"HeldNoFlaws",
         {false, "Pad", verdict(Band::quarantine, 0.3, {}), {}},
         {"Quarantine · Quorvel 30", "Held below your bar. No itemised flaws returned.", "run-1"}},
        {"ServiceFailure",
         {false, "Pad", eval::Verdict::failure("grade timed out after 420s"), {}},
         {"No verdict for Pad", "grade timed out after 420s", std::nullopt}},
        {"CaptureFailure",
         {false, "Pad", std::nullopt, "Couldn't capture Pad's window."},
         {"Nothing graded in Pad", "Couldn't capture Pad's window.", std::nullopt}},
        {"IterateCaptureFailureWithoutNote",
         {true, "Pad", std::nullopt, std::nullopt},
         {"Nothing graded in Pad", "Couldn't capture anything to grade.", std::nullopt}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(noticeFor(c.end), c.notice) << c.name;
}

TEST(TrayLook, BadgeAfterAVerdictMotionWhileGrading) {
    // Shared by the Verdict and Grading cases, so the app being graded is their sole difference:
    // grading drops the last verdict's tint and replaces its tooltip.
    const FlowEnd routed{false, "Mousepad", verdict(Band::route_to_fix, 0.62, {}), {}};
    struct Case {
        const char* name;
        std::optional<FlowEnd> last;
        std::optional<std::string> grading;
        TrayLook look;
    };
    // A failed verdict still gets a gray tint, while a flow that captured nothing gets none.
    const Case cases[] = {
        {"Fresh", std::nullopt, std::nullopt, {false, std::nullopt, std::string(kTrayTooltip)}},
        {"Verdict",
         routed,
         std::nullopt,
         {false, Tint::yellow, "Varnhold — Route to fix · Quorvel 62 for Mousepad"}},
        {"Grading", routed, "Mousepad", {true, std::nullopt, "Varnhold — grading Mousepad…"}},
        {"Failure",
         FlowEnd{false, "Pad", eval::Verdict::failure("x"), {}},
         std::nullopt,
         {false, Tint::gray, "Varnhold — no verdict for Pad"}},
        {"NothingCaptured",
         FlowEnd{false, "Pad", std::nullopt, "n"},
         std::nullopt,
         {false, std::nullopt, "Varnhold — nothing graded in Pad"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trayLook(c.last, c.grading), c.look) << c.name;
}

TEST(ElapsedText, MinutesAndSeconds) {
    using std::chrono::milliseconds;
    EXPECT_EQ(elapsedText(milliseconds(0), 420), "0:00 / 7:00");
    // Part seconds are dropped, not rounded: 9,999 ms is still 0:09. The limit of 420 seconds
    // reads 7:00.
    EXPECT_EQ(elapsedText(milliseconds(9'999), 420), "0:09 / 7:00");
    EXPECT_EQ(elapsedText(milliseconds(65'000), 420), "1:05 / 7:00");
    // A negative time is held at zero, so no minus sign appears.
    EXPECT_EQ(elapsedText(milliseconds(-5), 420), "0:00 / 7:00");
}

} // namespace
