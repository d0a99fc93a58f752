/*
 * Keeps the view's history up to date: the trend for the work in front and a line on what the
 * latest verdict changed. Model changes are put off to the main queue and end in changed(), which
 * asks the recorder for a trend when the app or document differs. remember() records a finished
 * flow and answers with the change line. Both publish through show(), and m_trendKey says which
 * app and document the trend belongs to.
 */
#include "app/history_feedback.h"

#include <ctime>

#include "history/change.h"
#include "util/translate.h"

namespace varnhold::app {
namespace {

std::string shortTime(std::int64_t ms) {
    const std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%a %H:%M", &tm);
    return buf;
}

std::string appIdOf(const detection::DetectedApp& d) {
    return d.app ? d.app->id : d.rawBundleId;
}

} // namespace

HistoryFeedback::HistoryFeedback(model::CompanionModel& model, std::filesystem::path file,
                                 model::Background& background, model::MainQueue& main)
    : m_model(model), m_main(main),
      m_recorder(
          std::move(file), [&background](std::function<void()> t) { background.run(std::move(t)); },
          [&main](std::function<void()> t) { main.post(std::move(t)); }) {
    // The lambda holds its own copy of m_life, so it can tell that this object is gone without
    // touching it; the posted task does the same.
    m_model.observe([this, life = m_life](model::Field f) {
        if (!*life || (f != model::Field::detected && f != model::Field::grading)) return;
        if (m_pending) return;
        // Told before the change: look once it is done.
        m_pending = true;
        m_main.post([this, life = m_life] {
            if (!*life) return;
            m_pending = false;
            changed();
        });
    });
}

HistoryFeedback::~HistoryFeedback() {
    *m_life = false;
}

void HistoryFeedback::changed() {
    if (m_model.grading() && m_shown.changeLine) {
        // A new verdict is on its way: the line spoke of the old one.
        show(view::HistoryView{std::nullopt, m_shown.trend});
    }
    const std::string app = appIdOf(m_model.detected());
    if (app.empty()) return;
    const std::string document = documentInFront().value_or("");
    // The zero character keeps the parts apart: without it, "ab" with "c" and "a" with "bc" would
    // give the same key.
    const std::string key = app + '\0' + document;
    if (key == m_trendKey) return;
    // Set before the request, so further changes for the same work do not ask again and the reply
    // can be checked against it.
    m_trendKey = key;
    m_recorder.trend(app, document, [this, key](const history::Recorder::Outcome& out) {
        if (key != m_trendKey) return; // other work came to the front meanwhile
        show(view::HistoryView{m_shown.changeLine, trendOf(out.trend)});
    });
}

std::vector<view::TrendPoint> HistoryFeedback::trendOf(const std::vector<history::Record>& rows) {
    std::vector<view::TrendPoint> points;
    // Walks the records from last to first and leaves out those with an error or without a
    // percentage: C, B (error), A becomes A, C.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
        if (auto p = history::percent(it->score); p && !it->error)
            points.push_back({*p, it->band, shortTime(it->timeMs)});
    return points;
}

void HistoryFeedback::show(view::HistoryView v) {
    // An unchanged view is not announced again.
    if (v == m_shown) return;
    m_shown = std::move(v);
    onChanged(m_shown);
}

void HistoryFeedback::remember(const model::CompanionModel::FlowEnd& end,
                               std::function<void(std::optional<std::string>)> told) {
    // A flow without a verdict is not recorded, but the caller still gets its answer.
    if (!end.verdict) {
        told(std::nullopt);
        return;
    }
    history::Record r = history::recordFor(*end.verdict);
    r.appId = end.appId;
    r.appName = end.appName;
    r.modality = end.modality;
    r.iterate = end.iterate;
    r.elapsedSec = end.elapsedSec;
    // The document is known for the app in front only; another app's is not ours to guess.
    if (appIdOf(m_model.detected()) == r.appId) r.document = documentInFront();
    // Built before r is moved into the recorder, as its strings cannot be relied on afterwards.
    const std::string key = r.appId + '\0' + r.document.value_or("");
    m_recorder.record(std::move(r),
                      [this, key, told = std::move(told)](const history::Recorder::Outcome& out) {
                          view::HistoryView v;
                          std::optional<std::string> line;
                          if (!out.stored) {
                              // Only the view says this; line stays empty, so the caller gets no
                              // text to pass on.
                              v.changeLine = i18n::translate("History", "history unavailable");
                          } else if (out.change) {
                              line = history::changeLine(*out.change);
                              v.changeLine = line;
                          }
                          v.trend = trendOf(out.trend);
                          // Claims the trend for this work, so a late reply for a different key is
                          // dropped in changed().
                          m_trendKey = key;
                          show(std::move(v));
                          told(line);
                      });
}

} // namespace varnhold::app
