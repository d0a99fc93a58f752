#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <QIcon>
#include <QObject>
#include <QTimer>

#include "model/companion_model.h"
#include "view/notice.h"

class QSystemTrayIcon;

namespace varnhold::dbus {
class DesktopNotifier;
}

namespace varnhold::app {

// Brings a grade's outcome to the user wherever they are: a desktop
// notification when a flow ends (not when it was cancelled), and the tray
// icon's badge, motion and tooltip.
class GradeFeedback final : public QObject {
  public:
    // `logo` draws the plain tray icon at a height in pixels.
    // `resources` holds the bundled picture a notification shows when the icon
    // theme has none of ours.
    GradeFeedback(model::CompanionModel& model, std::function<QIcon(int)> logo,
                  const std::filesystem::path& resources, QObject* parent = nullptr);
    ~GradeFeedback() override;

    void attachTray(QSystemTrayIcon* tray);
    // A notification outside a flow (the shortcut could not grade).
    void tell(const view::Notice& notice);
    const view::TrayLook& look() const { return m_look; }
    // Asked when a flow ends for a line the notification carries above its
    // body (what changed since the last verdict); answers on the main thread.
    std::function<void(const model::CompanionModel::FlowEnd&,
                       std::function<void(std::optional<std::string>)>)>
        annotate;

    // The tray icon for `look` at `height` pixels; `frame` turns the motion.
    static QIcon drawIcon(const QIcon& logo, const view::TrayLook& look, int height, int frame);

  private:
    void flowEnded(const model::CompanionModel::FlowEnd& end);
    void updateTray();
    int trayHeight() const;
    // The plain icon at the tray's height, drawn once per height.
    const QIcon& logo();

    model::CompanionModel& m_model;
    std::function<QIcon(int)> m_logo;
    std::unique_ptr<dbus::DesktopNotifier> m_notifier;
    QSystemTrayIcon* m_tray = nullptr;
    std::optional<model::CompanionModel::FlowEnd> m_last;
    view::TrayLook m_look{false, std::nullopt, std::string(view::kTrayTooltip)};
    QTimer m_spin;
    int m_frame = 0;
    QIcon m_logoIcon;
    int m_logoHeight = 0;
    bool m_pending = false;
};

} // namespace varnhold::app
