#include "view/notice.h"

namespace varnhold::view {

using eval::Band;

std::string_view bandName(Band band) {
    switch (band) {
    case Band::ship: return "Ship";
    case Band::route_to_fix: return "Route to fix";
    case Band::quarantine: return "Quarantine";
    case Band::block: return "Block";
    case Band::unknown: break;
    }
    return "No verdict";
}

namespace {

std::string verdictLine(const eval::Verdict& v) {
    std::string line(bandName(v.band));
    if (const auto card = cardFor(v); card.score) line += " · " + *card.score;
    return line;
}

} // namespace

Notice noticeFor(const model::CompanionModel::FlowEnd& end) {
    Notice n;
    if (!end.verdict) {
        n.summary = "Nothing graded in " + end.appName;
        n.body = end.note.value_or("Couldn't capture anything to grade.");
        return n;
    }
    const eval::Verdict& v = *end.verdict;
    n.summary = v.error ? "No verdict for " + end.appName : verdictLine(v);
    const CardState card = cardFor(v);
    if (card.message)
        n.body = *card.message;
    else if (!card.flaws.empty())
        n.body = card.flaws.front().text;
    n.runId = v.runId;
    return n;
}

std::optional<Notice> shortcutRefusal(const model::CompanionModel& model) {
    if (model.grading()) return Notice{"Already grading", "Varnhold is grading — the verdict comes here.", {}};
    const auto& d = model.detected();
    if (!d.app) {
        return Notice{"Nothing to grade",
                      d.rawName.empty() ? "Bring a supported app to the front." : d.rawName + " isn't in the catalog yet.",
                      {}};
    }
    if (!model.hasKey()) {
        return Notice{"No key yet",
                      "Get a free key to start grading, then choose Settings ▸ Enter key… in the panel.", {}};
    }
    return std::nullopt;
}

TrayLook trayLook(const std::optional<model::CompanionModel::FlowEnd>& last,
                  const std::optional<std::string>& gradingApp) {
    TrayLook look;
    if (gradingApp) {
        look.grading = true;
        look.tooltip = "Varnhold — grading " + *gradingApp + "…";
        return look;
    }
    if (!last) {
        look.tooltip = std::string(kTrayTooltip);
        return look;
    }
    if (!last->verdict) {
        look.tooltip = "Varnhold — nothing graded in " + last->appName;
        return look;
    }
    const eval::Verdict& v = *last->verdict;
    look.badge = tint(v.band);
    look.tooltip = "Varnhold — " + (v.error ? std::string("no verdict") : verdictLine(v)) + " for " + last->appName;
    return look;
}

std::string elapsedText(std::chrono::nanoseconds elapsed, double deadlineSec) {
    const auto clock = [](long long sec) {
        sec = std::max(0LL, sec);
        std::string ss = std::to_string(sec % 60);
        return std::to_string(sec / 60) + ":" + (ss.size() < 2 ? "0" : "") + ss;
    };
    return clock(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()) + " / " +
           clock(static_cast<long long>(deadlineSec));
}

} // namespace varnhold::view
