/*
 * Shows how a grade is going and how it ended, through the tray icon and desktop notifications.
 * Changes to the model's grading state lead to updateTray(), which works out the look, starts or
 * stops the animation timer and redraws the icon. The end of a flow goes through flowEnded(),
 * which refreshes the tray at once and then sends the notification, after waiting for annotate
 * when that is set. m_last holds the latest outcome for the badge until the next grade starts.
 */
#include "app/grade_feedback.h"

#include <QCoreApplication>
#include <QPainter>
#include <QSystemTrayIcon>

#include "build_config.h"
#include "platform/dbus/desktop_notifier.h"
#include "view/style.h"

namespace varnhold::app {
namespace {

// Twelve frames of 90 ms make one turn in 1080 ms.
constexpr int kFrames = 12;
constexpr int kFrameMs = 90;

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// The installed icon by its theme name (the server can pick the size it
// needs), else our bundled picture by its path.
QString notificationIcon(const std::filesystem::path& resources) {
    const QString themed = QString::fromUtf8(config::kBundleID);
    if (QIcon::hasThemeIcon(themed)) return themed;
    return qs((resources / "brindo.png").string());
}

} // namespace

GradeFeedback::GradeFeedback(model::CompanionModel& model, std::function<QIcon(int)> logo,
                             const std::filesystem::path& resources, QObject* parent)
    : QObject(parent), m_model(model), m_logo(std::move(logo)),
      m_notifier(std::make_unique<dbus::DesktopNotifier>("Varnhold", notificationIcon(resources),
                                                         config::kBundleID)) {
    m_model.onFlowEnded = [this](const model::CompanionModel::FlowEnd& end) { flowEnded(end); };
    m_model.observe([this](model::Field f) {
        // m_pending folds several notices into one look at the model, and is cleared when that
        // look begins.
        if (f != model::Field::grading || m_pending) return;
        // Told before the change: look once it is done.
        m_pending = true;
        QTimer::singleShot(0, this, [this] {
            m_pending = false;
            if (m_model.grading()) m_last.reset(); // the badge lasts until the next grade starts
            updateTray();
        });
    });
    // The timer only advances the frame; updateTray() decides when it runs.
    m_spin.setInterval(kFrameMs);
    connect(&m_spin, &QTimer::timeout, this, [this] {
        m_frame = (m_frame + 1) % kFrames;
        if (m_tray) m_tray->setIcon(drawIcon(this->logo(), m_look, trayHeight(), m_frame));
    });
}

// Defined here because the header only declares DesktopNotifier, and the unique_ptr needs the full
// type to delete it.
GradeFeedback::~GradeFeedback() = default;

void GradeFeedback::attachTray(QSystemTrayIcon* tray) {
    m_tray = tray;
    updateTray();
}

void GradeFeedback::tell(const view::Notice& notice) {
    std::optional<dbus::DesktopNotifier::Action> action;
    if (notice.runId)
        action =
            dbus::DesktopNotifier::Action{QCoreApplication::translate("Notice", "Open report"),
                                          [this, id = *notice.runId] { m_model.onOpenReport(id); }};
    m_notifier->show(qs(notice.summary), qs(notice.body), std::move(action));
}

void GradeFeedback::flowEnded(const model::CompanionModel::FlowEnd& end) {
    m_last = end;
    updateTray();
    if (!annotate) {
        tell(view::noticeFor(end));
        return;
    }
    // The end is captured by value because the answer may come after flowEnded() has returned.
    annotate(end, [this, end](std::optional<std::string> line) {
        view::Notice notice = view::noticeFor(end);
        // The newline goes in only when there is a body to set apart from the line.
        if (line) notice.body = *line + (notice.body.empty() ? "" : "\n" + notice.body);
        tell(notice);
    });
}

const QIcon& GradeFeedback::logo() {
    // A null icon is asked for again, even at an unchanged height.
    if (const int h = trayHeight(); h != m_logoHeight || m_logoIcon.isNull()) {
        m_logoIcon = m_logo(h);
        m_logoHeight = h;
    }
    return m_logoIcon;
}

int GradeFeedback::trayHeight() const {
    // Without a tray, or while its geometry reports no height, 22 pixels stands in.
    const int h = m_tray ? m_tray->geometry().height() : 0;
    return h > 0 ? h : 22;
}

void GradeFeedback::updateTray() {
    std::optional<std::string> gradingApp;
    if (m_model.grading()) {
        const auto& d = m_model.detected();
        gradingApp = d.app ? d.app->name : d.rawName;
    }
    // While grading, the last outcome is withheld, so the old badge does not show beside the
    // motion.
    view::TrayLook look = view::trayLook(m_model.grading() ? std::nullopt : m_last, gradingApp);
    // The tooltip is read back from the tray itself, so a newly attached tray without it is still
    // set up although the look is unchanged.
    if (look == m_look && m_tray && m_tray->toolTip() == qs(look.tooltip)) return;
    m_look = std::move(look);
    if (m_look.grading) {
        // Starting a running QTimer would restart its interval and hold up the next frame.
        if (!m_spin.isActive()) m_spin.start();
    } else {
        m_spin.stop();
        m_frame = 0;
    }
    if (!m_tray) return;
    m_tray->setToolTip(qs(m_look.tooltip));
    m_tray->setIcon(drawIcon(logo(), m_look, trayHeight(), m_frame));
}

QIcon GradeFeedback::drawIcon(const QIcon& logo, const view::TrayLook& look, int height,
                              int frame) {
    if (!look.grading && !look.badge) return logo;
    QIcon out;
    // Draws the icon at normal and double size, such as 22 and 44 pixels high, so that
    // high-density screens get a sharp one.
    for (int scale : {1, 2}) {
        const int h = height * scale;
        // The box is four times as wide as high, so a logo up to that shape can use the full
        // height.
        QPixmap base =
            logo.isNull() ? QPixmap() : logo.pixmap(QSize(h * 4, h)); // keeps the logo's aspect
        const int w = base.isNull()
                          ? h
                          : std::max(h, static_cast<int>(base.width() / base.devicePixelRatio()));
        QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        if (!base.isNull()) {
            p.setOpacity(look.grading ? 0.55
                                      : 1.0); // grading: the logo steps back behind the motion
            p.drawPixmap(QRect(0, 0, w, h), base);
            p.setOpacity(1.0);
        }
        // Bottom right, where desktops put their own emblems.
        const double d = h * 0.5;
        const QRectF spot(w - d - h * 0.02, h - d - h * 0.02, d, d);
        const QColor ring = view::style::panel();
        if (look.grading) {
            p.setPen(Qt::NoPen);
            p.setBrush(ring);
            p.drawEllipse(spot);
            QPen arc(view::style::colour(view::Tint::blue), std::max(1.5, d * 0.2), Qt::SolidLine,
                     Qt::RoundCap);
            p.setPen(arc);
            p.setBrush(Qt::NoBrush);
            const QRectF inner = spot.adjusted(d * 0.2, d * 0.2, -d * 0.2, -d * 0.2);
            // Qt counts angles in sixteenths of a degree, anticlockwise. Each frame turns the
            // start by 30 degrees, and the minus makes it clockwise: frame 3 starts at -90
            // degrees. The arc spans 270.
            p.drawArc(inner, -frame * (360 / kFrames) * 16, 270 * 16);
        } else {
            p.setPen(QPen(ring, std::max(1.0, d * 0.14)));
            p.setBrush(view::style::colour(*look.badge));
            // The inset is half the ring's pen width, so the stroke's outer edge meets the spot's
            // edge: 0.77 for a 1.54 pen when d is 11.
            p.drawEllipse(spot.adjusted(d * 0.07, d * 0.07, -d * 0.07, -d * 0.07));
        }
        // Painting has to be finished before the image is turned into a pixmap.
        p.end();
        out.addPixmap(QPixmap::fromImage(img));
    }
    return out;
}

} // namespace varnhold::app
