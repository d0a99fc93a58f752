#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "eval/verdict.h"
#include "model/companion_model.h"
#include "util/translate.h"
#include "view/view_state.h"

// What the desktop notification and the tray icon say about a grade, decided
// from the model alone.
namespace varnhold::view {

// The band in words, as a summary begins: "Route to fix".
std::string bandName(eval::Band band);

struct Notice {
    std::string summary;              // "Route to fix · Quorvel 62"
    std::string body;                 // the first flaw, or why there is no verdict
    std::optional<std::string> runId; // offers "Open report" when present
    friend bool operator==(const Notice&, const Notice&) = default;
};

Notice noticeFor(const model::CompanionModel::FlowEnd& end);

// Why the grade shortcut cannot grade now, as a notice; nullopt when it can.
std::optional<Notice> shortcutRefusal(const model::CompanionModel& model);

// What the tray icon shows: a badge in the last verdict's colour, or motion.
struct TrayLook {
    bool grading = false;
    std::optional<Tint> badge;
    std::string tooltip;
    friend bool operator==(const TrayLook&, const TrayLook&) = default;
};

// Null-terminated: it is translated as it stands.
inline constexpr std::string_view kTrayTooltip =
    QT_TRANSLATE_NOOP("Tray", "Varnhold — grade your work in any app");

// `last` is the flow that ended most recently, if any since the last start;
// `gradingApp` the app of the running one.
TrayLook trayLook(const std::optional<model::CompanionModel::FlowEnd>& last,
                  const std::optional<std::string>& gradingApp);

// "1:05 / 7:00": the time a grade has taken and the most it may take.
std::string elapsedText(std::chrono::nanoseconds elapsed, double deadlineSec);

} // namespace varnhold::view
