/*
 * Checks how the panel's content is worked out from plain input, before any widget is involved.
 * The helpers build a small catalog, a ready-to-grade input and verdicts; a test changes a few
 * fields and reads what describe returns. That result is computed from the input alone, so one
 * input can be altered and described again step by step. The narrower functions for cards, chips,
 * chunks and band colours are also tested directly, because describe's sections are made of such
 * pieces.
 */
#include <gtest/gtest.h>

#include "view/view_state.h"

namespace {
using namespace varnhold;
using namespace varnhold::view;
using detection::AgentKind;
using detection::DetectedAgent;
using eval::Band;
using eval::Verdict;

// Id and name are fixed, so the cases differ in modality and category, the two values the subtitle
// is made from.
catalog::CatalogApp app(std::string modality, std::string category = "spreadsheets") {
    catalog::CatalogApp a;
    a.id = "sheets";
    a.name = "Sheets";
    a.category = std::move(category);
    a.primaryModality = std::move(modality);
    return a;
}

// Static, because inputs keep just a pointer to the catalog and it must outlive them all. The last
// argument maps a category id to its label and lists "spreadsheets" alone.
const catalog::AppCatalog& testCatalog() {
    static const catalog::AppCatalog c(std::vector<catalog::CatalogApp>{app("spreadsheet")}, "1",
                                       {}, {{"spreadsheets", "Spreadsheets"}});
    return c;
}

// Starts with a key and a catalog but no detected app, verdict or note, so each test adds just the
// state it is about.
ViewInput input() {
    ViewInput in;
    in.catalog = &testCatalog();
    in.hasKey = true;
    return in;
}

// Flaws are numbered c0, c1 and so on, which lets a test see which of them were kept. The run id
// is set by default and has to be reset where its absence matters.
Verdict verdict(Band band, std::optional<double> score = std::nullopt, int flaws = 0) {
    Verdict v;
    v.band = band;
    v.score = score;
    v.runId = "run-9";
    for (int i = 0; i < flaws; ++i)
        v.flaws.push_back({"LOW", "c" + std::to_string(i), "d"});
    return v;
}

TEST(ViewState, NowSectionByMatch) {
    struct Case {
        detection::DetectedApp detected;
        bool matched;
        std::string title, subtitle;
    };
    // Values without a friendly name are shown as they are: "lab" is not in the catalog's labels
    // and "hologram" has no word of its own, whereas "ui_ux" reads as design. An unmatched app is
    // named in the subtitle if its name is known.
    const Case cases[] = {
        {{"", "", std::nullopt},
         false,
         "Bring a supported app to the front",
         "Varnhold works across 90+ apps"},
        {{"org.x.Y", "Scribble", std::nullopt},
         false,
         "Bring a supported app to the front",
         "Scribble isn't in the catalog yet"},
        {{"org.x.S", "Sheets", app("spreadsheet")},
         true,
         "You're in Sheets",
         "Spreadsheets · grades as a sheet"},
        {{"org.x.S", "Sheets", app("hologram", "lab")},
         true,
         "You're in Sheets",
         "lab · grades as hologram"},
        {{"org.x.S", "Sheets", app("ui_ux")},
         true,
         "You're in Sheets",
         "Spreadsheets · grades as design"},
    };
    for (const auto& c : cases) {
        auto in = input();
        in.detected = c.detected;
        auto s = describe(in);
        EXPECT_EQ(s.now.matched, c.matched);
        EXPECT_EQ(s.now.title, c.title);
        EXPECT_EQ(s.now.subtitle, c.subtitle);
        // With a key present and no grade running, a catalog match is all that grading still
        // needs.
        EXPECT_EQ(s.gradeEnabled, c.matched) << c.subtitle;
    }
}

TEST(ViewState, ScoresRoundHalfAwayFromZero) {
    struct Case {
        std::optional<double> score;
        std::optional<std::string> text;
    };
    // 0.875 is 87.5 percent and goes up to 88. The negative case fixes the direction: -0.5 becomes
    // -1, where adding a half and rounding down would give 0. Infinity and 1e300 fit no whole
    // number, so they give no text instead of a wrong one.
    const Case cases[] = {{0.875, "Quorvel 88"},
                          {0.874, "Quorvel 87"},
                          {0.0, "Quorvel 0"},
                          {1.0, "Quorvel 100"},
                          {-0.005, "Quorvel -1"},
                          {std::nullopt, std::nullopt},
                          {std::numeric_limits<double>::infinity(), std::nullopt},
                          {1e300, std::nullopt}};
    for (const auto& c : cases)
        EXPECT_EQ(cardFor(verdict(Band::ship, c.score)).score, c.text);
}

TEST(ViewState, VerdictCardRowsAndTexts) {
    // A card lists at most three flaws and counts the rest: five give three rows and "+2 more",
    // while exactly three give no such line.
    auto five = cardFor(verdict(Band::block, 0.2, 5));
    EXPECT_EQ(five.flaws.size(), 3u);
    EXPECT_EQ(five.more, "+2 more");
    EXPECT_EQ(five.flaws[0].text, "c0: d");
    auto three = cardFor(verdict(Band::block, 0.2, 3));
    EXPECT_EQ(three.flaws.size(), 3u);
    EXPECT_EQ(three.more, std::nullopt);

    // The two flaws are there to be hidden: once an error is set, its text becomes the message and
    // no rows are listed.
    auto failed = verdict(Band::unknown, std::nullopt, 2);
    failed.error = "could not reach the eval API";
    auto card = cardFor(failed);
    EXPECT_EQ(card.message, "could not reach the eval API");
    EXPECT_TRUE(card.flaws.empty());

    EXPECT_EQ(cardFor(verdict(Band::ship)).message, "Clears your bar — ready to ship.");
    for (Band b : {Band::route_to_fix, Band::quarantine, Band::block, Band::unknown})
        EXPECT_EQ(cardFor(verdict(b)).message, "Held below your bar. No itemised flaws returned.");
}

TEST(ViewState, FlawMarkersIgnoreCase) {
    struct Case {
        std::string severity, criterion;
        std::string marker;
        Tint colour;
        std::string text;
    };
    // Case is ignored when choosing the colour, but the marker keeps the spelling it came with. An
    // empty severity turns into a bullet, and an empty criterion drops the "x: " prefix.
    const Case cases[] = {
        {"high", "contrast", "high", Tint::red, "contrast: d"},
        {"Critical", "x", "Critical", Tint::red, "x: d"},
        {"MeDiUm", "x", "MeDiUm", Tint::orange, "x: d"},
        {"low", "x", "low", Tint::secondary, "x: d"},
        {"", "x", "•", Tint::secondary, "x: d"},
        {"HIGH", "", "HIGH", Tint::red, "d"},
    };
    for (const auto& c : cases) {
        Verdict v = verdict(Band::block);
        v.flaws = {{c.severity, c.criterion, "d"}};
        auto row = cardFor(v).flaws.at(0);
        EXPECT_EQ(row.marker, c.marker);
        EXPECT_EQ(row.markerColour, c.colour) << c.severity;
        EXPECT_EQ(row.text, c.text);
    }
}

// One input is carried through the states in turn, so each step also shows what outranks what is
// already set: a card beats the note, and a running grade beats both.
TEST(ViewState, VerdictSectionPrecedenceAndButtons) {
    auto in = input();
    in.detected = {"org.x.S", "Sheets", app("spreadsheet")};
    EXPECT_EQ(describe(in).verdictKind, VerdictKind::none);
    in.note = "a note";
    EXPECT_EQ(describe(in).verdictKind, VerdictKind::note);
    in.verdict = verdict(Band::ship);
    auto s = describe(in);
    EXPECT_EQ(s.verdictKind, VerdictKind::card);
    EXPECT_TRUE(s.gradeEnabled);
    EXPECT_TRUE(s.iterateEnabled);
    in.grading = true;
    s = describe(in);
    EXPECT_EQ(s.verdictKind, VerdictKind::grading); // even with a verdict held
    EXPECT_FALSE(s.gradeEnabled);
    EXPECT_FALSE(s.iterateEnabled);

    in.grading = false;
    // Iterating needs the run id of the verdict it builds on, so it is off here although a key, an
    // app and a verdict are all present.
    in.verdict->runId.reset();
    s = describe(in);
    EXPECT_FALSE(s.iterateEnabled);
    EXPECT_EQ(s.card->runId, std::nullopt); // no "Full report"

    // The verdict and the app stay in place, so losing the key is enough to stop grading and bring
    // up the key link.
    in.hasKey = false;
    s = describe(in);
    EXPECT_FALSE(s.gradeEnabled);
    EXPECT_TRUE(s.showKeyLink);
    EXPECT_EQ(s.header.dot, Tint::orange);
    EXPECT_EQ(s.header.dotTooltip, "Get a free key to start grading");
    in.hasKey = true;
    EXPECT_EQ(describe(in).header.dotTooltip, "Ready to grade");
    EXPECT_FALSE(describe(in).showKeyLink);
}

// The grading box's words stand whatever the service says; its report of a
// warming critic comes beside them.
TEST(ViewState, GradingBoxSaysTheCriticMayBeWarmingUp) {
    struct Case {
        const char* name;
        bool warming;
        bool withVerdict;
        std::optional<std::string> report;
    };
    const Case cases[] = {
        {"before_any_report", false, false, std::nullopt},
        {"service_reports_warming", true, false, "The service says its critic is warming up."},
        {"re_grade_with_a_verdict_held", false, true, std::nullopt},
    };
    // No app is detected in these inputs, so the grading flag alone brings up the box.
    for (const auto& c : cases) {
        auto in = input();
        in.grading = true;
        in.warming = c.warming;
        if (c.withVerdict) in.verdict = verdict(Band::ship);
        const auto s = describe(in);
        EXPECT_EQ(s.verdictKind, VerdictKind::grading) << c.name;
        EXPECT_EQ(s.gradingText, "Grading\u2026 the critic may be warming up") << c.name;
        EXPECT_EQ(s.warmingReport, c.report) << c.name;
    }
    auto idle = input();
    idle.warming = true; // a report left from a flow that ended shows nothing
    EXPECT_EQ(describe(idle).warmingReport, std::nullopt);
}

// The capture's note says what was graded (a screenshot instead of a
// selection, …): it stays on show through the grade and under the verdict.
TEST(ViewState, CaptureNoteStaysThroughGradeAndVerdict) {
    struct Case {
        const char* name;
        bool grading;
        bool withVerdict;
        VerdictKind kind;
    };
    const Case cases[] = {
        {"alone", false, false, VerdictKind::note},
        {"during_the_grade", true, false, VerdictKind::grading},
        {"during_a_re_grade", true, true, VerdictKind::grading},
        {"under_the_verdict", false, true, VerdictKind::card},
    };
    const std::string note = "No text selection found — graded a screenshot of the window.";
    for (const auto& c : cases) {
        auto in = input();
        in.detected = {"org.x.S", "Sheets", app("spreadsheet")};
        in.note = note;
        in.grading = c.grading;
        if (c.withVerdict) in.verdict = verdict(Band::ship);
        // The kind and the note are separate results: the kind says which box is shown, and the
        // note travels along in all four cases.
        const auto s = describe(in);
        EXPECT_EQ(s.verdictKind, c.kind) << c.name;
        EXPECT_EQ(s.note, note) << c.name;
        // Clearing the note on the same input must clear it in the result, so nothing is
        // remembered from the call before.
        in.note.reset();
        EXPECT_EQ(describe(in).note, std::nullopt) << c.name;
    }
}

TEST(ViewState, AgentChipsAndWorkflow) {
    struct Case {
        DetectedAgent agent;
        Tint dot;
        bool shield;
        std::string tooltip;
    };
    // The last value has three states: true adds "validation wired" and the shield, false adds
    // "not wired", and unset leaves wiring out of the tooltip.
    const Case cases[] = {
        {{"a", "A", AgentKind::codingHarness, true, true, true},
         Tint::green,
         true,
         "running · validation wired"},
        {{"b", "B", AgentKind::codingHarness, false, true, false},
         Tint::secondary,
         false,
         "installed · not wired"},
        {{"c", "C", AgentKind::localModel, true, true, std::nullopt},
         Tint::green,
         false,
         "running"},
        {{"d", "D", AgentKind::desktopAgent, false, false, std::nullopt},
         Tint::clear,
         false,
         "installed"},
    };
    for (const auto& c : cases) {
        auto chip = chipFor(c.agent);
        EXPECT_EQ(chip.dot, c.dot) << c.tooltip;
        EXPECT_EQ(chip.shield, c.shield);
        EXPECT_EQ(chip.tooltip, c.tooltip);
    }

    auto in = input();
    in.agents = {cases[3].agent};
    EXPECT_TRUE(describe(in).agentRows.empty()); // "No coding agents detected yet"
    in.agents = {cases[0].agent, cases[1].agent, cases[2].agent, cases[3].agent};
    // The desktop agent is left out again. The other three chips go two to a row, so the second
    // row holds one.
    auto rows = describe(in).agentRows;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].size(), 1u);

    // A single step is not a workflow. From the three steps below, the names are joined in order
    // and the modalities stay out of the text.
    in.workflow.pipeline = {{"Notes", "text"}};
    EXPECT_FALSE(describe(in).workflow);
    in.workflow.pipeline = {{"Notes", "text"}, {"Figma", "ui_ux"}, {"Code", "code"}};
    in.workflow.multiModal = true;
    EXPECT_EQ(describe(in).workflow, (WorkflowView{true, "Notes  →  Figma  →  Code"}));
}

TEST(ViewState, ChunkKeepsOrderAndRemainder) {
    using Rows = std::vector<std::vector<int>>;
    // Empty input gives no rows at all, not one empty row.
    EXPECT_EQ(chunk(std::vector<int>{}, 2), Rows{});
    EXPECT_EQ(chunk(std::vector<int>{1}, 2), (Rows{{1}}));
    // The outer parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(chunk(std::vector<int>{1, 2, 3, 4}, 2), (Rows{{1, 2}, {3, 4}}));
    EXPECT_EQ(chunk(std::vector<int>{1, 2, 3, 4, 5}, 2), (Rows{{1, 2}, {3, 4}, {5}}));
}

// Label colour and tint are checked as a pair where both matter: white on gray for unknown, black
// on yellow for route to fix.
TEST(ViewState, BandLooks) {
    EXPECT_EQ(bandLabel(Band::unknown), "\u2014");
    EXPECT_EQ(tint(Band::unknown), Tint::gray);
    EXPECT_EQ(bandLabelColour(Band::unknown), Tint::white);
    EXPECT_EQ(bandLabel(Band::route_to_fix), "ROUTE TO FIX");
    EXPECT_EQ(tint(Band::route_to_fix), Tint::yellow);
    EXPECT_EQ(bandLabelColour(Band::route_to_fix), Tint::black);
    EXPECT_EQ(tint(Band::ship), Tint::green);
    EXPECT_EQ(tint(Band::quarantine), Tint::orange);
    EXPECT_EQ(tint(Band::block), Tint::red);
}

} // namespace
