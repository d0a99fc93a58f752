/*
 * Checks how past grades reach the user, from stored records to the line and trend drawn in the
 * panel. The panel tests hand a ready-made history to the view and read back its child widgets
 * after an update. The feedback tests pass finished flows to a HistoryFeedback over a database in
 * the fixture's home directory, then run the main queue until the answer arrives. What it shows
 * depends on the app in front and, when one is reported, the document.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QPointer>

#include "app/history_feedback.h"
#include "history/history_store.h"
#include "support/offscreen_app.h"
#include "support/panel_model.h"
#include "view/companion_view.h"
#include "view/trend_view.h"

namespace {
using namespace varnhold;
namespace vt = varnhold::testing;
using eval::Band;
using view::TrendPoint;

// Band and time are the same for every point and stay out of the text, which holds just the count
// and the scores in the order given.
TEST(TrendText, NamesEveryScoreForAScreenReader) {
    struct Case {
        std::vector<int> scores;
        std::string text;
    };
    for (const auto& c :
         std::vector<Case>{{{48, 55, 62}, "Score over the last 3 grades: 48, 55, 62"},
                           {{70}, "Score over the last 1 grades: 70"},
                           {{10, 20, 30, 40, 50, 60, 70},
                            "Score over the last 7 grades: 10, 20, 30, 40, 50, 60, 70"}}) {
        std::vector<TrendPoint> points;
        for (int s : c.scores)
            points.push_back({s, Band::route_to_fix, "Mon 09:00"});
        EXPECT_EQ(view::trendDescription(points), c.text);
    }
}

struct Panel : vt::PanelModel {
    std::unique_ptr<view::CompanionView> view;
    Panel() {
        view = std::make_unique<view::CompanionView>(*model);
        view->show();
        view->update();
    }
    // The view was built on the base's model, so it is destroyed here, before the base tears that
    // model down.
    ~Panel() { view.reset(); }
    // Looked up by object name on each call: null means the label is absent, and no pointer is
    // kept across an update that replaces the content.
    QLabel* change() { return view->findChild<QLabel*>("change"); }
    view::TrendView* trend() { return view->findChild<view::TrendView*>("trend"); }
};

// The points run from oldest to newest. The +9 is not a difference between any two of these scores
// (those are 7 and 14), so the panel has to show the line as given instead of working it out from
// the trend.
const view::HistoryView kHistory{"2 fixed \u00B7 1 new \u00B7 score +9",
                                 {{48, Band::quarantine, "Mon 09:12"},
                                  {55, Band::route_to_fix, "Mon 10:40"},
                                  {62, Band::route_to_fix, "Tue 08:05"}}};

TEST(HistoryInPanel, ChangeLineOnTheCardAndTrendUnderIt) {
    Panel p;
    EXPECT_FALSE(p.change());
    EXPECT_FALSE(p.trend()); // hidden without history
    p.view->setHistory(kHistory);
    p.view->update();
    ASSERT_TRUE(p.change());
    EXPECT_EQ(p.change()->text().toStdString(), "2 fixed \u00B7 1 new \u00B7 score +9");
    ASSERT_TRUE(p.trend());
    EXPECT_EQ(p.trend()->accessibleName().toStdString(),
              "Score over the last 3 grades: 48, 55, 62");
    EXPECT_EQ(p.trend()->points(), kHistory.trend);

    p.view->setHistory({});
    p.view->update();
    // Widgets released with deleteLater stay children of the view until this event is delivered,
    // and no event loop is running here to do it. Without this call the lookups below could still
    // find the old ones.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); // the old content
    EXPECT_FALSE(p.change());
    EXPECT_FALSE(p.trend());
}

TEST(HistoryInPanel, HoveringAPointNamesItsTimeAndBand) {
    Panel p;
    p.view->setHistory(kHistory);
    p.view->update();
    auto* t = p.trend();
    ASSERT_TRUE(t);
    // A set size comes first, so that all the positions asked for below belong to the same
    // geometry.
    t->resize(328, view::TrendView::kHeight);
    // Rounding to whole pixels can move the position slightly off the point, and the tip must
    // still be found there.
    const QPoint last = t->pointAt(2).toPoint();
    EXPECT_EQ(t->tipAt(last).toStdString(), "Tue 08:05 \u00B7 Route to fix \u00B7 62");
    EXPECT_EQ(t->tipAt(t->pointAt(0).toPoint()).toStdString(),
              "Mon 09:12 \u00B7 Quarantine \u00B7 48");
    // Between two points far apart, nothing is named.
    const int between = (t->pointAt(0).toPoint().x() + t->pointAt(1).toPoint().x()) / 2;
    EXPECT_TRUE(t->tipAt(QPoint(between, 10)).isEmpty());
    // Higher scores sit higher.
    EXPECT_LT(t->pointAt(2).y(), t->pointAt(0).y());
}

// Builds a finished flow for app "a" with a verdict. The score is a fraction, so 0.5 is shown as
// 50. Band and run id are fixed, which leaves the flaws and the score as the differences between
// two calls.
model::CompanionModel::FlowEnd ended(bool iterate, std::vector<eval::Flaw> flaws, double score) {
    eval::Verdict v;
    v.band = Band::route_to_fix;
    v.score = score;
    v.runId = "run-7";
    v.flaws = std::move(flaws);
    model::CompanionModel::FlowEnd end;
    end.iterate = iterate;
    end.appName = "App a";
    end.appId = "a";
    end.modality = "text";
    end.verdict = v;
    return end;
}

TEST(HistoryFeedback, TellsWhatChangedAndKeepsTheTrend) {
    vt::PanelModel pm;
    app::HistoryFeedback feedback(*pm.model, pm.home.path() / "h.sqlite3", pm.background, pm.main);
    int changes = 0;
    feedback.onChanged = [&](const view::HistoryView&) { ++changes; };

    // Two layers: the outer optional tells whether the callback has run, the inner one is the line
    // it received. A callback that brings no line is thus distinct from one still pending.
    std::optional<std::optional<std::string>> told;
    feedback.remember(ended(false, {{"HIGH", "a", ""}, {"LOW", "b", ""}}, 0.5),
                      [&](std::optional<std::string> line) { told = line; });
    ASSERT_TRUE(pm.main.runUntil([&] { return told.has_value(); }));
    EXPECT_EQ(*told, std::nullopt); // the first verdict has nothing to compare with
    EXPECT_EQ(feedback.shown().trend.size(), 1u);

    told.reset();
    // Flaw "a" is gone and "b" remains, which gives "1 fixed"; with no new flaw that part is left
    // out. The score goes from 0.5 to 0.6, hence +10.
    feedback.remember(ended(true, {{"LOW", "b", ""}}, 0.6),
                      [&](std::optional<std::string> line) { told = line; });
    ASSERT_TRUE(pm.main.runUntil([&] { return told.has_value(); }));
    EXPECT_EQ(*told, "1 fixed \u00B7 score +10");
    EXPECT_EQ(feedback.shown().changeLine, "1 fixed \u00B7 score +10");
    ASSERT_EQ(feedback.shown().trend.size(), 2u);
    EXPECT_EQ(feedback.shown().trend[0].score, 50);
    EXPECT_EQ(feedback.shown().trend[1].score, 60);
    // A lower bound, because one remembered grade may announce more than one change.
    EXPECT_GE(changes, 2);

    // A flow that ended without a verdict stores nothing and answers at once.
    told.reset();
    model::CompanionModel::FlowEnd failed;
    feedback.remember(failed, [&](std::optional<std::string> line) { told = line; });
    // The main queue is not run before this check, so the callback has to fire inside remember
    // itself.
    ASSERT_TRUE(told.has_value());
    EXPECT_FALSE(told->has_value());
}

TEST(HistoryFeedback, AStoreThatCannotBeWrittenSaysSoOnTheCard) {
    vt::PanelModel pm;
    // A plain file stands where the database's directory should be, so the store cannot be created
    // under it.
    pm.home.write("blocker", "not a directory");
    app::HistoryFeedback feedback(*pm.model, pm.home.path() / "blocker" / "h.sqlite3",
                                  pm.background, pm.main);
    std::optional<std::optional<std::string>> told;
    feedback.remember(ended(false, {}, 0.5), [&](std::optional<std::string> line) { told = line; });
    ASSERT_TRUE(pm.main.runUntil([&] { return told.has_value(); }));
    EXPECT_EQ(*told, std::nullopt); // the notification goes out as ever
    EXPECT_EQ(feedback.shown().changeLine, "history unavailable");
}

TEST(HistoryFeedback, TheTrendFollowsTheAppInFront) {
    vt::PanelModel pm;
    {
        // The inner block destroys this store before the feedback object is given the same file.
        history::Store store(pm.home.path() / "h.sqlite3");
        for (double s : {0.3, 0.4}) {
            history::Record r;
            r.appId = "b";
            r.appName = "App b";
            r.modality = "text";
            r.band = Band::quarantine;
            r.score = s;
            // Both rows carry the same time, so the checks below rely on how many points come back
            // and not on their order.
            r.timeMs = 1'700'000'000'000;
            ASSERT_TRUE(store.add(r));
        }
    }
    app::HistoryFeedback feedback(*pm.model, pm.home.path() / "h.sqlite3", pm.background, pm.main);
    pm.front("org.example.b", "App b");
    ASSERT_TRUE(pm.main.runUntil([&] { return feedback.shown().trend.size() == 2; }));
    pm.front("org.example.a", "App a");
    ASSERT_TRUE(pm.main.runUntil([&] { return feedback.shown().trend.empty(); }));

    // With a document in front, the trend is that document's, and a grade is kept under it.
    std::optional<std::string> doc = "x.md";
    feedback.documentInFront = [&] { return doc; };
    pm.front("org.example.b", "App b");
    ASSERT_TRUE(pm.main.runUntil([&] { return feedback.shown().trend.empty(); }));
    auto end = ended(false, {}, 0.8);
    // The id alone is changed and the name stays "App a": the grade is filed by id, as the query
    // for "b" at the end confirms.
    end.appId = "b";
    bool told = false;
    feedback.remember(end, [&](std::optional<std::string>) { told = true; });
    ASSERT_TRUE(pm.main.runUntil([&] { return told; }));
    // One point and not three: the two rows seeded without a document do not count towards the
    // document's trend.
    ASSERT_EQ(feedback.shown().trend.size(), 1u);
    EXPECT_EQ(feedback.shown().trend[0].score, 80);
    // A second store on the same file shows that the grade was written out, and not just held by
    // the feedback object.
    history::Store store(pm.home.path() / "h.sqlite3");
    auto rows = store.latest("b", "x.md", 5);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 1u);
}

} // namespace
