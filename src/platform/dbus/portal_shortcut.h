#pragma once

#include <functional>

#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QVariantMap>

namespace varnhold::dbus {

// One desktop-wide shortcut through the desktop portal's GlobalShortcuts
// interface: the way a Wayland desktop lets a program have one. The desktop
// may ask the user to confirm or change the keys.
class PortalShortcut final : public QObject {
    Q_OBJECT
  public:
    // Whether the session's desktop portal offers global shortcuts.
    static bool available();

    // `trigger` in the portal's notation ("CTRL+ALT+g").
    PortalShortcut(QString id, QString description, QString trigger,
                   std::function<void()> activated, QObject* parent = nullptr);

    // Opens the session and binds the shortcut; returns at once. False when
    // there is no session bus to ask.
    bool start();

  private slots:
    void onSessionCreated(uint response, const QVariantMap& results);
    void onBound(uint response, const QVariantMap& results);
    void onActivated(const QDBusMessage& signal);

  private:
    // The request object the portal will answer on for `token`; Response is
    // connected before the call so the answer cannot come first.
    QString expectResponse(const QString& token, const char* slot);

    QString m_id, m_description, m_trigger;
    std::function<void()> m_activated;
    QString m_session;
};

} // namespace varnhold::dbus
