#pragma once

#include <functional>
#include <optional>

#include <QObject>
#include <QString>

namespace varnhold::dbus {

// Desktop notifications through org.freedesktop.Notifications. Each one
// replaces the one shown before. Calls never wait: without a session bus or
// a notification server nothing is shown and nothing fails.
class DesktopNotifier final : public QObject {
    Q_OBJECT
  public:
    struct Action {
        QString label;
        std::function<void()> run;
    };

    // `icon` is a file path or an icon-theme name; `desktopEntry` the desktop
    // file's name without ".desktop".
    DesktopNotifier(QString appName, QString icon, QString desktopEntry, QObject* parent = nullptr);

    void show(const QString& summary, const QString& body,
              std::optional<Action> action = std::nullopt);

    // `body` as the server will read it: servers that take markup in the
    // body would eat "<h1>" or stop at a bare "&", so those are escaped.
    static QString bodyFor(const QString& body, bool serverTakesMarkup);

  private slots:
    void onActionInvoked(uint id, const QString& key);
    void onClosed(uint id, uint reason);

  private:
    struct Pending {
        QString summary, body;
        std::optional<Action> action;
    };
    void send(Pending n);

    QString m_appName, m_icon, m_desktopEntry;
    std::optional<bool> m_markup; // the server's body-markup capability, once asked
    bool m_asking = false;
    std::optional<Pending> m_waiting; // the newest one while the capabilities are asked
    uint m_shown = 0;                 // the server's id of our last notification, 0 for none
    std::optional<Action> m_action;
    bool m_listening = false;
};

} // namespace varnhold::dbus
