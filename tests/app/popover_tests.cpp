#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>

#include "app/companion_window.h"
#include "app/popover.h"
#include "support/panel_model.h"
#include "view/style.h"

namespace {
using namespace varnhold;
namespace vt = varnhold::testing;

// Without a compositor the panel is shaped by a mask: each pixel the mask
// keeps, the edges included, must be the panel's own colour, at any scale.
TEST(Popover, MaskedEdgesArePanelColourAtEachScale) {
    vt::PanelModel m;
    app::Popover panel(*m.model, false);
    const QRegion mask = panel.mask();
    ASSERT_FALSE(mask.isEmpty());
    const QRgb want = view::style::panel().rgb();
    for (int scale : {1, 2}) {
        QImage image(panel.size() * scale, QImage::Format_RGB32);
        image.setDevicePixelRatio(scale);
        image.fill(Qt::white); // whatever shows through a soft edge
        // The panel alone: its content (dividers) may reach the edge on purpose.
        panel.render(&image, QPoint(), QRegion(), QWidget::DrawWindowBackground);
        // The outer band of three device pixels on every side.
        int checked = 0, wrong = 0;
        std::string first;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const bool band =
                    x < 3 || y < 3 || x >= image.width() - 3 || y >= image.height() - 3;
                if (!band || !mask.contains(QPoint(x / scale, y / scale))) continue;
                ++checked;
                if (image.pixel(x, y) != want && wrong++ == 0)
                    first = std::to_string(x) + "," + std::to_string(y) + " is #" +
                            QString::number(image.pixel(x, y) & 0xffffff, 16).toStdString();
            }
        EXPECT_GT(checked, 100) << "scale " << scale;
        EXPECT_EQ(wrong, 0) << "scale " << scale << ": " << first;
    }
}

// A grade that left the focus on the panel (text read from PRIMARY, a capture
// that failed at once) leaves it as it was: a click elsewhere closes it.
TEST(Popover, AfterAGradeThatKeptTheFocusAClickElsewhereClosesIt) {
    vt::PanelModel m;
    app::Popover panel(*m.model, true);
    panel.showAt(QRect(800, 0, 24, 24));
    QCoreApplication::processEvents();
    ASSERT_TRUE(panel.isActiveWindow());
    auto* grade = panel.findChild<QPushButton*>("grade");
    ASSERT_TRUE(grade && grade->isEnabled());
    grade->click();
    ASSERT_TRUE(m.model->grading());
    ASSERT_TRUE(m.main.runUntil([&] { return !m.model->grading(); }));

    QEvent deactivate(QEvent::WindowDeactivate);
    QApplication::sendEvent(&panel, &deactivate);
    EXPECT_FALSE(panel.isVisible());
}

// A panel taller than the screen's free area (a large scale, a long note)
// stays on the screen and scrolls its body, so that Settings can be reached.
TEST(Popover, TooTallForTheScreenItStaysOnItAndScrolls) {
    vt::PanelModel m;
    std::string note;
    for (int i = 0; i < 400; ++i)
        note += "A note long enough to need many lines. ";
    m.model->showNote(note);
    app::Popover panel(*m.model, true);
    panel.showAt(QRect(700, 0, 24, 24));
    QCoreApplication::processEvents();
    const QRect area = panel.screen()->availableGeometry();
    EXPECT_TRUE(area.contains(panel.geometry()))
        << panel.geometry().y() << "+" << panel.height() << " in " << area.height();
    auto* scroll = panel.findChild<QScrollArea*>();
    ASSERT_TRUE(scroll);
    EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0) << "the body does not scroll";

    m.model->showNote("Short.");
    QCoreApplication::processEvents();
    EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0) << "a short panel scrolls";
}

// The window that stands in for a missing tray says why it is there; the
// demo window does not.
TEST(CompanionWindow, StandInSaysWhy) {
    vt::PanelModel m;
    app::CompanionWindow standIn(*m.model, app::kNoTrayReason);
    standIn.show();
    auto* why = standIn.findChild<QLabel*>("reason");
    ASSERT_TRUE(why);
    EXPECT_TRUE(why->isVisible());
    EXPECT_EQ(why->text(), QString(app::kNoTrayReason));
    bool closed = false;
    standIn.onClosed = [&] { closed = true; };
    standIn.close();
    EXPECT_TRUE(closed);

    app::CompanionWindow demo(*m.model, QString());
    EXPECT_FALSE(demo.findChild<QLabel*>("reason"));
}

} // namespace
