#include <gtest/gtest.h>

#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QtTest/QTest>

#include "support/offscreen_app.h"
#include "support/panel_model.h"
#include "view/companion_view.h"

namespace {
using namespace varnhold;
namespace vt = varnhold::testing;
using view::CompanionView;

// The view on a model whose front app the test switches.
struct Panel : vt::PanelModel {
    std::unique_ptr<CompanionView> view;

    Panel() {
        view = std::make_unique<CompanionView>(*model);
        view->show();
        view->update();
    }
    ~Panel() { view.reset(); }
    QPushButton* button(const QString& text) {
        for (auto* b : view->findChildren<QPushButton*>())
            if (b->text() == text && b->isVisible()) return b;
        return nullptr;
    }
};

// Clicks Settings and, once its menu is up, the item `text`, as a user does:
// the menu runs in the button's own event loop.
QObject* clickSettingsItem(Panel& p, const QString& text) {
    auto* settings = p.view->findChild<QToolButton*>("settings");
    if (!settings || !settings->menu()) return nullptr;
    QMenu* menu = settings->menu();
    auto find = [text](QMenu* m) -> QAction* {
        for (auto* a : m->actions())
            if (a->text() == text) return a;
        return nullptr;
    };
    if (!find(menu)) return nullptr;
    auto* poll = new QTimer;
    // The menu fills itself again as it opens: find the item once it shows.
    QObject::connect(poll, &QTimer::timeout, [poll, menu = QPointer<QMenu>(menu), find] {
        if (!menu || !menu->isVisible()) return;
        poll->deleteLater();
        // Chosen as from the keyboard: Qt 6.8 closes a menu clicked on at
        // once by a synthetic click without triggering the item.
        if (QAction* item = find(menu)) {
            menu->setActiveAction(item);
            QTest::keyClick(menu, Qt::Key_Return);
        }
    });
    poll->start(5);
    QTest::mouseClick(settings, Qt::LeftButton);
    return menu;
}

QObject* clickButton(Panel& p, const QString& text) {
    QPushButton* b = p.button(text);
    if (!b) return nullptr;
    QTest::mouseClick(b, Qt::LeftButton);
    return b;
}

// The controls whose handlers may open a modal alert (the installer's).
struct AlertCase {
    const char* name;
    std::function<void(model::CompanionModel&, std::function<void()>)> wire;
    QString control;
    bool inSettings;
};

void PrintTo(const AlertCase& c, std::ostream* os) {
    *os << c.name;
}

class AlertDuringRefresh : public ::testing::TestWithParam<AlertCase> {};

// While the alert is up the panel changes (a refresh sees another app); the
// control the handler runs from must outlive the handler, and the panel
// catches up once the handler returns.
TEST_P(AlertDuringRefresh, KeepsTheRunningControlAlive) {
    const auto& c = GetParam();
    Panel p;
    const int before = p.view->rebuilds();
    QPointer<QObject> control;
    bool alertShown = false, aliveThroughout = true;
    c.wire(*p.model, [&] {
        QMessageBox box(QMessageBox::Warning, "Uninstall Varnhold?", "Remove everything?",
                        QMessageBox::Cancel);
        QTimer tick;
        int turns = 0;
        bool changed = false;
        QDeadlineTimer deadline(5000);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            alertShown = true;
            if (!changed) {
                p.front("org.example.b", "App b");
                changed = true;
                return;
            }
            aliveThroughout = aliveThroughout && !control.isNull();
            // A few turns of the alert's loop after the change was held.
            if (control.isNull() || (p.view->rebuildHeld() && ++turns > 5) || deadline.hasExpired())
                box.done(0);
        });
        tick.start(5);
        box.exec();
    });
    // The handler runs inside the click: name the control before clicking.
    if (c.inSettings) {
        control = p.view->findChild<QToolButton*>("settings")->menu();
        ASSERT_TRUE(clickSettingsItem(p, c.control)) << c.name;
    } else {
        control = p.button(c.control);
        ASSERT_TRUE(control) << c.name;
        ASSERT_TRUE(clickButton(p, c.control)) << c.name;
    }
    EXPECT_TRUE(alertShown) << c.name;
    EXPECT_TRUE(aliveThroughout) << c.name << ": redrawn under its own handler";
    EXPECT_TRUE(vt::processUntil([&] { return p.view->shown().now.title == "You're in App b"; }))
        << c.name << ": the held change was never shown";
    EXPECT_GT(p.view->rebuilds(), before);
    EXPECT_FALSE(p.view->rebuildHeld());
}

INSTANTIATE_TEST_SUITE_P(
    Controls, AlertDuringRefresh,
    ::testing::Values(
        AlertCase{"uninstall", [](auto& m, auto f) { m.onUninstall = f; }, "&Uninstall Varnhold…",
                  true},
        AlertCase{"get_key", [](auto& m, auto f) { m.onGetKey = f; }, "Get a free &key…", true},
        AlertCase{"quit", [](auto& m, auto f) { m.onQuit = f; }, "&Quit", true},
        AlertCase{"wire", [](auto& m, auto f) { m.onWire = f; }, "Wire my tools", false},
        AlertCase{"full_report",
                  [](auto& m, auto f) { m.onOpenReport = [f](const std::string&) { f(); }; },
                  "Full report", false}),
    [](const auto& info) { return std::string(info.param.name); });

// An open Settings menu is not torn down under the user by a refresh; the
// change shows once it closes.
TEST(CompanionView, OpenSettingsMenuSurvivesAChange) {
    Panel p;
    auto* settings = p.view->findChild<QToolButton*>("settings");
    ASSERT_TRUE(settings);
    QPointer<QMenu> menu = settings->menu();
    bool sawHeld = false;
    auto* poll = new QTimer;
    bool changed = false;
    QObject::connect(poll, &QTimer::timeout, [&, poll] {
        if (!menu || !menu->isVisible()) return;
        if (!changed) {
            p.front("org.example.b", "App b");
            changed = true;
            return;
        }
        if (p.view->rebuildHeld()) {
            sawHeld = true;
            poll->deleteLater();
            menu->hide();
        }
    });
    poll->start(5);
    QTest::mouseClick(settings, Qt::LeftButton);
    EXPECT_TRUE(sawHeld);
    EXPECT_TRUE(menu) << "the open menu was deleted by a redraw";
    EXPECT_TRUE(vt::processUntil([&] { return p.view->shown().now.title == "You're in App b"; }));
}

} // namespace
