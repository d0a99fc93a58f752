/*
 * Turns the end of a grading flow, or the reason a new one cannot start, into translated text for
 * the desktop notification and the tray icon. An ended flow either has no verdict, or has one that
 * may itself carry an error, and the notice and the tray tooltip word these cases separately. Both
 * take a normal verdict's wording from one helper, so they agree on band and score. The functions
 * keep no state: the result follows from the arguments and the current translation.
 */
#include "view/notice.h"

#include "util/translate.h"

namespace varnhold::view {

using eval::Band;

// The unknown band leaves the switch and shares the last return, so a value outside the listed
// bands gets words too. There is no default case, which lets a compiler warn when a new band is
// not handled here.
std::string bandName(Band band) {
    switch (band) {
    case Band::ship:
        return i18n::translate("Band", "Ship");
    case Band::route_to_fix:
        return i18n::translate("Band", "Route to fix");
    case Band::quarantine:
        return i18n::translate("Band", "Quarantine");
    case Band::block:
        return i18n::translate("Band", "Block");
    case Band::unknown:
        break;
    }
    return i18n::translate("Band", "No verdict");
}

namespace {

// Without a score the band stands alone, as in "Block", with no dangling separator.
std::string verdictLine(const eval::Verdict& v) {
    const std::string band = bandName(v.band);
    if (const auto card = cardFor(v); card.score)
        return i18n::fill(i18n::translate("Notice", "%1 · %2", "band · score"),
                          {band, *card.score});
    return band;
}

} // namespace

Notice noticeFor(const model::CompanionModel::FlowEnd& end) {
    Notice n;
    if (!end.verdict) {
        n.summary = i18n::fill(i18n::translate("Notice", "Nothing graded in %1"), {end.appName});
        n.body =
            end.note ? *end.note : i18n::translate("Notice", "Couldn't capture anything to grade.");
        return n;
    }
    const eval::Verdict& v = *end.verdict;
    n.summary = v.error ? i18n::fill(i18n::translate("Notice", "No verdict for %1"), {end.appName})
                        : verdictLine(v);
    // The card's message wins over the flaws, and of the flaws just the first is shown. With
    // neither, the body stays empty.
    const CardState card = cardFor(v);
    if (card.message)
        n.body = *card.message;
    else if (!card.flaws.empty())
        n.body = card.flaws.front().text;
    // Set on this path alone: a flow without a verdict returned earlier, so its notice offers no
    // report.
    n.runId = v.runId;
    return n;
}

// The checks run in order and the first that applies is the one reported: a running grade, then no
// supported app, then no key. A user lacking both app and key hears about the app first.
std::optional<Notice> shortcutRefusal(const model::CompanionModel& model) {
    if (model.grading())
        return Notice{i18n::translate("Notice", "Already grading"),
                      i18n::translate("Notice", "Varnhold is grading — the verdict comes here."),
                      {}};
    const auto& d = model.detected();
    if (!d.app) {
        return Notice{i18n::translate("Notice", "Nothing to grade"),
                      d.rawName.empty()
                          ? i18n::translate("Notice", "Bring a supported app to the front.")
                          : i18n::fill(i18n::translate("Notice", "%1 isn't in the catalog yet."),
                                       {d.rawName}),
                      {}};
    }
    if (!model.hasKey()) {
        return Notice{
            i18n::translate("Notice", "No key yet"),
            i18n::translate(
                "Notice",
                "Get a free key to start grading, then choose Settings ▸ Enter key… in the panel."),
            {}};
    }
    return std::nullopt;
}

// A running grade outranks the last result, so the badge stays unset while one is under way.
TrayLook trayLook(const std::optional<model::CompanionModel::FlowEnd>& last,
                  const std::optional<std::string>& gradingApp) {
    TrayLook look;
    if (gradingApp) {
        look.grading = true;
        look.tooltip = i18n::fill(i18n::translate("Tray", "Varnhold — grading %1…"), {*gradingApp});
        return look;
    }
    if (!last) {
        look.tooltip = i18n::translate("Tray", kTrayTooltip.data());
        return look;
    }
    if (!last->verdict) {
        look.tooltip =
            i18n::fill(i18n::translate("Tray", "Varnhold — nothing graded in %1"), {last->appName});
        return look;
    }
    const eval::Verdict& v = *last->verdict;
    // Set before the error check below, so a verdict with an error gets its band's badge as well.
    look.badge = tint(v.band);
    look.tooltip =
        v.error
            ? i18n::fill(i18n::translate("Tray", "Varnhold — no verdict for %1"), {last->appName})
            : i18n::fill(i18n::translate("Tray", "Varnhold — %1 for %2", "verdict, app"),
                         {verdictLine(v), last->appName});
    return look;
}

// Fractions of a second are cut off and negative times count as zero. 65.9 s becomes 65, which is
// 1 minute and 5 seconds, padded to "1:05". Minutes do not roll over into hours: 3600 s reads
// "60:00".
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
