#include "view/view_state.h"

#include <cmath>
#include <limits>
#include <map>

#include "util/unicode.h"

namespace varnhold::view {

using eval::Band;

Tint tint(Band band) {
    switch (band) {
    case Band::ship: return Tint::green;
    case Band::route_to_fix: return Tint::yellow;
    case Band::quarantine: return Tint::orange;
    case Band::block: return Tint::red;
    case Band::unknown: break;
    }
    return Tint::gray;
}

std::string_view bandLabel(Band band) {
    switch (band) {
    case Band::ship: return "SHIP";
    case Band::route_to_fix: return "ROUTE TO FIX";
    case Band::quarantine: return "QUARANTINE";
    case Band::block: return "BLOCK";
    case Band::unknown: break;
    }
    return "\u2014";
}

Tint bandLabelColour(Band band) { return band == Band::route_to_fix ? Tint::black : Tint::white; }

std::string modalityPhrase(const std::string& modality) {
    static const std::map<std::string, std::string> phrases = {
        {"ui_ux", "design"},    {"video_transcript", "transcript"}, {"outcome_metric", "metrics"},
        {"deck", "a deck"},     {"code", "code"},                   {"image", "an image"},
        {"video", "video"},     {"audio", "audio"},                 {"spreadsheet", "a sheet"},
        {"document", "a doc"},  {"text", "text"}};
    auto it = phrases.find(modality);
    return it == phrases.end() ? modality : it->second;
}

std::optional<long long> scorePercent(double score) {
    const double percent = std::round(score * 100); // halves away from zero
    // Past 2^63 the double cannot become a 64-bit integer.
    if (!std::isfinite(percent) || percent >= 9.2233720368547758e18 || percent < -9.2233720368547758e18)
        return std::nullopt;
    return static_cast<long long>(percent);
}

ChipState chipFor(const detection::DetectedAgent& agent) {
    std::string tooltip = agent.running ? "running" : "installed";
    if (agent.wired == true) tooltip += " · validation wired";
    else if (agent.wired == false) tooltip += " · not wired";
    const Tint dot = agent.running ? Tint::green : agent.present ? Tint::secondary : Tint::clear;
    return {agent.id, agent.name, dot, agent.wired == true, tooltip};
}

CardState cardFor(const eval::Verdict& v) {
    CardState card{v.band, std::nullopt, v.runId, std::nullopt, {}, std::nullopt};
    if (v.score)
        if (auto p = scorePercent(*v.score)) card.score = "Quorvel " + std::to_string(*p);
    if (v.error) {
        card.message = *v.error;
    } else if (v.flaws.empty()) {
        card.message = eval::BandOps::clears(v.band) ? "Clears your bar — ready to ship."
                                                     : "Held below your bar. No itemised flaws returned.";
    } else {
        for (std::size_t i = 0; i < v.flaws.size() && i < 3; ++i) {
            const auto& f = v.flaws[i];
            const std::string upper = text::toUpper(f.severity);
            const Tint colour = upper == "HIGH" || upper == "CRITICAL" ? Tint::red
                                : upper == "MEDIUM"                    ? Tint::orange
                                                                       : Tint::secondary;
            card.flaws.push_back({f.severity.empty() ? "•" : f.severity, colour,
                                  (f.criterion.empty() ? "" : f.criterion + ": ") + f.detail});
        }
        if (v.flaws.size() > 3) card.more = "+" + std::to_string(v.flaws.size() - 3) + " more";
    }
    return card;
}

ViewState describe(const model::CompanionModel& m) {
    return describe(ViewInput{m.detected(), m.agents(), m.workflow(), m.verdict(), m.grading(), m.note(),
                              m.hasKey(), &m.catalog(), m.warming()});
}

ViewState describe(const ViewInput& in) {
    ViewState s;
    s.header = in.hasKey ? HeaderState{Tint::green, "Ready to grade"}
                          : HeaderState{Tint::orange, "Get a free key to start grading"};

    const auto& d = in.detected;
    if (d.app) {
        s.now = {true, d.rawBundleId, "You're in " + d.app->name,
                 (in.catalog ? in.catalog->category(d.app->category) : d.app->category) + " · grades as " +
                     modalityPhrase(d.app->primaryModality)};
    } else {
        s.now = {false, d.rawBundleId, "Bring a supported app to the front",
                 d.rawName.empty() ? "Varnhold works across 90+ apps"
                                   : d.rawName + " isn't in the catalog yet"};
    }

    if (in.grading) {
        s.verdictKind = VerdictKind::grading;
        s.gradingText = in.warming ? "Grading… the critic is warming up" : "Grading…";
    } else if (in.verdict) {
        s.verdictKind = VerdictKind::card;
        s.card = cardFor(*in.verdict);
    } else if (in.note) {
        s.verdictKind = VerdictKind::note;
    }
    s.note = in.note;

    s.gradeEnabled = d.supported() && !in.grading && in.hasKey;
    s.iterateEnabled = in.verdict && in.verdict->runId && !in.grading;
    s.showKeyLink = !in.hasKey;

    std::vector<ChipState> chips;
    for (const auto& a : in.agents)
        if (a.present) chips.push_back(chipFor(a));
    s.agentRows = chunk(chips, 2);

    const auto& w = in.workflow;
    if (w.pipeline.size() >= 2) {
        std::string names;
        for (const auto& step : w.pipeline) names += (names.empty() ? "" : "  →  ") + step.name;
        s.workflow = WorkflowView{w.multiModal, names};
    }
    return s;
}

} // namespace varnhold::view
