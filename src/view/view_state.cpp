/*
 * Turns the model's plain fields into the finished strings, tints and flags that a popover draws,
 * without touching a widget. describe() on a model copies its fields into a ViewInput; describe()
 * on that input builds the whole ViewState, using cardFor for a verdict and chipFor for each agent
 * that is present. Words for the user are translated during the call, so a ViewState holds text in
 * the language of that moment. Apart from one constant phrase table nothing is kept between calls,
 * so equal input in the same language gives an equal state.
 */
#include "view/view_state.h"

#include <cmath>
#include <limits>
#include <map>

#include "util/translate.h"
#include "util/unicode.h"

namespace varnhold::view {

using eval::Band;

// There is no default label, so a compiler that warns about unhandled enumerators points here when
// a Band is added. Band::unknown, and a value outside the enum, falls through to gray.
Tint tint(Band band) {
    switch (band) {
    case Band::ship:
        return Tint::green;
    case Band::route_to_fix:
        return Tint::yellow;
    case Band::quarantine:
        return Tint::orange;
    case Band::block:
        return Tint::red;
    case Band::unknown:
        break;
    }
    return Tint::gray;
}

std::string bandLabel(Band band) {
    switch (band) {
    case Band::ship:
        return i18n::translate("Band", "SHIP");
    case Band::route_to_fix:
        return i18n::translate("Band", "ROUTE TO FIX");
    case Band::quarantine:
        return i18n::translate("Band", "QUARANTINE");
    case Band::block:
        return i18n::translate("Band", "BLOCK");
    case Band::unknown:
        break;
    }
    // A lone dash for Band::unknown; it is the same in every language, so it isn't sent through
    // translate.
    return "\u2014";
}

// Goes with tint(): route_to_fix is the one yellow band, and white has little contrast on yellow.
// Each other band, unknown included, gets white.
Tint bandLabelColour(Band band) {
    return band == Band::route_to_fix ? Tint::black : Tint::white;
}

std::string modalityPhrase(const std::string& modality) {
    // Built once, on the first call. It holds the untranslated source words, because
    // QT_TRANSLATE_NOOP only marks them for lupdate; the translation is looked up on each call
    // below.
    static const std::map<std::string, const char*> phrases = {
        {"ui_ux", QT_TRANSLATE_NOOP("Modality", "design")},
        {"video_transcript", QT_TRANSLATE_NOOP("Modality", "transcript")},
        {"outcome_metric", QT_TRANSLATE_NOOP("Modality", "metrics")},
        {"deck", QT_TRANSLATE_NOOP("Modality", "a deck")},
        {"code", QT_TRANSLATE_NOOP("Modality", "code")},
        {"image", QT_TRANSLATE_NOOP("Modality", "an image")},
        {"video", QT_TRANSLATE_NOOP("Modality", "video")},
        {"audio", QT_TRANSLATE_NOOP("Modality", "audio")},
        {"spreadsheet", QT_TRANSLATE_NOOP("Modality", "a sheet")},
        {"document", QT_TRANSLATE_NOOP("Modality", "a doc")},
        {"text", QT_TRANSLATE_NOOP("Modality", "text")}};
    auto it = phrases.find(modality);
    return it == phrases.end() ? modality : i18n::translate("Modality", it->second);
}

namespace {

// The shipped catalog's category labels; a label from elsewhere stays as it is.
[[maybe_unused]] constexpr const char* kCategoryLabels[] = {
    QT_TRANSLATE_NOOP("Category", "Design"),        QT_TRANSLATE_NOOP("Category", "Docs"),
    QT_TRANSLATE_NOOP("Category", "Engineering"),   QT_TRANSLATE_NOOP("Category", "Spreadsheets"),
    QT_TRANSLATE_NOOP("Category", "Presentations"), QT_TRANSLATE_NOOP("Category", "Video"),
    QT_TRANSLATE_NOOP("Category", "Audio"),         QT_TRANSLATE_NOOP("Category", "Browsers"),
    QT_TRANSLATE_NOOP("Category", "Notes"),         QT_TRANSLATE_NOOP("Category", "Terminals"),
    QT_TRANSLATE_NOOP("Category", "Chat & mail"),   QT_TRANSLATE_NOOP("Category", "Operations"),
    QT_TRANSLATE_NOOP("Category", "Data")};

// lupdate cannot extract a string known only at run time, so a new catalog category also needs an
// entry in the marked list above.
std::string categoryLabel(const std::string& label) {
    return i18n::translate("Category", label.c_str());
}

} // namespace

std::optional<long long> scorePercent(double score) {
    // 0.875 becomes 87.5 and then 88. The upper bound below is exclusive and the lower one
    // inclusive because a 64-bit integer holds -2^63 but not 2^63; converting a NaN or a value out
    // of range would be undefined.
    const double percent = std::round(score * 100); // halves away from zero
    // Past 2^63 the double cannot become a 64-bit integer.
    if (!std::isfinite(percent) || percent >= 9.2233720368547758e18 ||
        percent < -9.2233720368547758e18)
        return std::nullopt;
    return static_cast<long long>(percent);
}

// wired can be true, false or neither. In the third case the tooltip says only whether the agent
// runs or is installed, and makes no claim about validation.
ChipState chipFor(const detection::DetectedAgent& agent) {
    std::string tooltip;
    if (agent.wired == true)
        tooltip = agent.running ? i18n::translate("Agent", "running · validation wired")
                                : i18n::translate("Agent", "installed · validation wired");
    else if (agent.wired == false)
        tooltip = agent.running ? i18n::translate("Agent", "running · not wired")
                                : i18n::translate("Agent", "installed · not wired");
    else
        tooltip = agent.running ? i18n::translate("Agent", "running")
                                : i18n::translate("Agent", "installed");
    // Running outranks present. describe() passes in present agents only, so there the dot is
    // green or secondary, not clear.
    const Tint dot = agent.running ? Tint::green : agent.present ? Tint::secondary : Tint::clear;
    // The shield needs wired to be known and true; an unknown state shows none.
    return {agent.id, agent.name, dot, agent.wired == true, tooltip};
}

// Fills either message or flaws, not both: an error comes first and hides any flaws, and an empty
// flaw list gets a sentence instead of rows.
CardState cardFor(const eval::Verdict& v) {
    CardState card{v.band, std::nullopt, v.runId, std::nullopt, {}, std::nullopt};
    // A score of 0.88 reads "Quorvel 88". When scorePercent gives nothing, the card has no score
    // line at all.
    if (v.score)
        if (auto p = scorePercent(*v.score))
            card.score = i18n::fill(i18n::translate("Verdict", "Quorvel %1"), {std::to_string(*p)});
    if (v.error) {
        card.message = *v.error;
    } else if (v.flaws.empty()) {
        card.message =
            eval::BandOps::clears(v.band)
                ? i18n::translate("Verdict", "Clears your bar — ready to ship.")
                : i18n::translate("Verdict", "Held below your bar. No itemised flaws returned.");
    } else {
        // The first three flaws in the order the verdict lists them; they are not sorted by
        // severity here.
        for (std::size_t i = 0; i < v.flaws.size() && i < 3; ++i) {
            const auto& f = v.flaws[i];
            // Upper case serves the comparison only, so "high" and "HIGH" get the same colour
            // while the row shows the severity as it was sent.
            const std::string upper = text::toUpper(f.severity);
            const Tint colour = upper == "HIGH" || upper == "CRITICAL" ? Tint::red
                                : upper == "MEDIUM"                    ? Tint::orange
                                                                       : Tint::secondary;
            card.flaws.push_back(
                {f.severity.empty() ? "•" : f.severity, colour,
                 f.criterion.empty()
                     ? f.detail
                     : i18n::fill(i18n::translate("Verdict", "%1: %2", "criterion: detail"),
                                  {f.criterion, f.detail})});
        }
        // Five flaws give three rows and "+2 more".
        if (v.flaws.size() > 3) {
            const int hidden = static_cast<int>(v.flaws.size() -
                                                3); // a cast inside the call hides it from lupdate
            card.more = i18n::translate("Verdict", "+%n more", "flaws not shown", hidden);
        }
    }
    return card;
}

// Works in two steps: translate puts the count in for %n and picks the plural form, then fill
// replaces %1 with the joined scores. Scores 48 and 55 give "Score over the last 2 grades: 48,
// 55".
std::string trendDescription(const std::vector<TrendPoint>& trend) {
    std::string scores;
    for (const auto& p : trend)
        scores += (scores.empty() ? "" : ", ") + std::to_string(p.score);
    const int n = static_cast<int>(trend.size());
    const std::string text =
        i18n::translate("History", "Score over the last %n grades: %1", nullptr, n);
    return i18n::fill(text, {scores});
}

// ViewInput is filled by position, so a field added there must be added here at the same place.
// The catalog goes in as a pointer and is read only during this call.
ViewState describe(const model::CompanionModel& m) {
    return describe(ViewInput{m.detected(), m.agents(), m.workflow(), m.verdict(), m.grading(),
                              m.note(), m.hasKey(), &m.catalog(), m.warming()});
}

ViewState describe(const ViewInput& in) {
    ViewState s;
    s.header = in.hasKey ? HeaderState{Tint::green, i18n::translate("Panel", "Ready to grade")}
                         : HeaderState{Tint::orange,
                                       i18n::translate("Panel", "Get a free key to start grading")};

    const auto& d = in.detected;
    if (d.app) {
        // Without a catalog the app's raw category id takes the place of its label.
        const std::string category =
            in.catalog ? in.catalog->category(d.app->category) : d.app->category;
        s.now = {true, d.rawBundleId,
                 i18n::fill(i18n::translate("Panel", "You're in %1"), {d.app->name}),
                 i18n::fill(i18n::translate("Panel", "%1 · grades as %2", "category, modality"),
                            {categoryLabel(category), modalityPhrase(d.app->primaryModality)})};
    } else {
        // The raw bundle id is passed on even without a match. The subtitle names the app when its
        // name is known and otherwise gives a general hint.
        s.now = {
            false, d.rawBundleId, i18n::translate("Panel", "Bring a supported app to the front"),
            d.rawName.empty()
                ? i18n::translate("Panel", "Varnhold works across 90+ apps")
                : i18n::fill(i18n::translate("Panel", "%1 isn't in the catalog yet"), {d.rawName})};
    }

    // The order decides what is shown: a running grade hides the previous verdict, and a verdict
    // outranks a note.
    if (in.grading) {
        s.verdictKind = VerdictKind::grading;
        s.gradingText = i18n::translate("Panel", "Grading… the critic may be warming up");
        if (in.warming)
            s.warmingReport =
                i18n::translate("Panel", "The service says its critic is warming up.");
    } else if (in.verdict) {
        s.verdictKind = VerdictKind::card;
        s.card = cardFor(*in.verdict);
    } else if (in.note) {
        s.verdictKind = VerdictKind::note;
    }
    // Set whatever the kind, since a note can also stand under the grading box or the card;
    // VerdictKind::note means that it stands alone.
    s.note = in.note;

    s.gradeEnabled = d.supported() && !in.grading && in.hasKey;
    // Iterating builds on an earlier run, so a verdict without a run id, such as one that carries
    // only an error, leaves it off.
    s.iterateEnabled = in.verdict && in.verdict->runId && !in.grading;
    s.showKeyLink = !in.hasKey;

    std::vector<ChipState> chips;
    // Absent agents are dropped before the split into rows, so they leave no gaps: three present
    // agents make a row of two and a row of one.
    for (const auto& a : in.agents)
        if (a.present) chips.push_back(chipFor(a));
    s.agentRows = chunk(chips, 2);

    const auto& w = in.workflow;
    // A single step is no chain, so workflow stays empty below two.
    if (w.pipeline.size() >= 2) {
        std::string names;
        for (const auto& step : w.pipeline)
            names += (names.empty() ? "" : "  →  ") + step.name;
        s.workflow = WorkflowView{w.multiModal, names};
    }
    return s;
}

} // namespace varnhold::view
