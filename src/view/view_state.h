#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detection/agent_scan.h"
#include "eval/verdict.h"
#include "model/companion_model.h"

// What the popover shows, decided from the model alone. The widgets only
// draw this; comparing two states tells whether anything needs redrawing.
namespace varnhold::view {

enum class Tint { primary, secondary, clear, green, orange, yellow, red, gray, blue, white, black };

Tint tint(eval::Band band);
std::string bandLabel(eval::Band band);
Tint bandLabelColour(eval::Band band);
// The phrase after " · grades as "; an unknown modality as it stands.
std::string modalityPhrase(const std::string& modality);
// score × 100 rounded half away from zero; nullopt when it cannot be shown.
std::optional<long long> scorePercent(double score);

template <class T>
std::vector<std::vector<T>> chunk(const std::vector<T>& items, std::size_t perRow) {
    std::vector<std::vector<T>> rows;
    if (perRow == 0) return rows;
    for (std::size_t i = 0; i < items.size(); i += perRow)
        rows.emplace_back(items.begin() + static_cast<std::ptrdiff_t>(i),
                          items.begin() +
                              static_cast<std::ptrdiff_t>(std::min(i + perRow, items.size())));
    return rows;
}

struct HeaderState {
    Tint dot;
    std::string dotTooltip;
    friend bool operator==(const HeaderState&, const HeaderState&) = default;
};

struct NowState {
    bool matched;
    std::string bundleId; // for the app icon
    std::string title;
    std::string subtitle;
    friend bool operator==(const NowState&, const NowState&) = default;
};

struct FlawRow {
    std::string marker;
    Tint markerColour;
    std::string text;
    friend bool operator==(const FlawRow&, const FlawRow&) = default;
};

struct CardState {
    eval::Band band;
    std::optional<std::string> score;   // "Quorvel 88"
    std::optional<std::string> runId;   // "Full report" when present
    std::optional<std::string> message; // error or empty-flaws text
    std::vector<FlawRow> flaws;
    std::optional<std::string> more; // "+2 more"
    friend bool operator==(const CardState&, const CardState&) = default;
};

enum class VerdictKind { none, grading, card, note };

struct ChipState {
    std::string id;
    std::string name;
    Tint dot;
    bool shield;
    std::string tooltip;
    friend bool operator==(const ChipState&, const ChipState&) = default;
};

struct WorkflowView {
    bool multiModal;
    std::string names; // joined by "  →  "
    friend bool operator==(const WorkflowView&, const WorkflowView&) = default;
};

// One verdict in the score line under the card.
struct TrendPoint {
    int score;        // the whole percentage
    eval::Band band;  // the dot's colour
    std::string when; // "Sat 11:42", for the tooltip
    friend bool operator==(const TrendPoint&, const TrendPoint&) = default;
};

// What the history adds to the panel; kept beside the model, not in it.
struct HistoryView {
    // Under the flaws: "2 fixed · 1 new · score +9", or that the history is unavailable.
    std::optional<std::string> changeLine;
    std::vector<TrendPoint> trend; // oldest first; empty hides the line
    friend bool operator==(const HistoryView&, const HistoryView&) = default;
};

// "Score over the last 7 grades: 48, 55, 62, …" for a screen reader.
std::string trendDescription(const std::vector<TrendPoint>& trend);

struct ViewState {
    HeaderState header;
    NowState now;
    VerdictKind verdictKind = VerdictKind::none;
    std::optional<CardState> card;
    // The capture's word (why a screenshot was graded, …): shown alone, or
    // under the grading box and the verdict card.
    std::optional<std::string> note;
    bool gradeEnabled = false;
    bool iterateEnabled = false;
    bool showKeyLink = false;
    std::string gradingText; // while grading
    // While grading, once the service reports its critic warming up.
    std::optional<std::string> warmingReport;
    std::vector<std::vector<ChipState>> agentRows; // empty: "No coding agents detected yet"
    std::optional<WorkflowView> workflow;
    HistoryView history; // filled by the view, never by describe()
    friend bool operator==(const ViewState&, const ViewState&) = default;
};

// The model's fields the popover reads.
struct ViewInput {
    detection::DetectedApp detected;
    std::vector<detection::DetectedAgent> agents;
    detection::WorkflowState workflow;
    std::optional<eval::Verdict> verdict;
    bool grading = false;
    std::optional<std::string> note;
    bool hasKey = false;
    const catalog::AppCatalog* catalog = nullptr; // for category labels
    bool warming = false;
};

ChipState chipFor(const detection::DetectedAgent& agent);
CardState cardFor(const eval::Verdict& verdict);
ViewState describe(const ViewInput& in);
ViewState describe(const model::CompanionModel& model);

} // namespace varnhold::view
