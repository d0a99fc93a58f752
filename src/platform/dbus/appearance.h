#pragma once

#include <functional>
#include <optional>

#include <QDBusVariant>
#include <QObject>

namespace varnhold::dbus {

// The desktop portal's org.freedesktop.appearance color-scheme: 0 no
// preference, 1 dark, 2 light; nullopt when no portal answers in time.
std::optional<unsigned> portalColorScheme();

// Calls `changed` with the new color-scheme whenever the portal announces one.
class AppearanceWatcher final : public QObject {
    Q_OBJECT
  public:
    explicit AppearanceWatcher(std::function<void(unsigned)> changed, QObject* parent = nullptr);

  private slots:
    void onSettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

  private:
    std::function<void(unsigned)> m_changed;
};

} // namespace varnhold::dbus
