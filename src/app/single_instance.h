#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

class QSocketNotifier;

namespace varnhold::app {

// One tray companion per user session: the first start holds a lock on a
// file (the kernel lets go of it when the process ends, however it ends)
// and listens on a local socket beside it (both in a directory only this
// user can enter); a later start asks that one to open its panel and ends.
// The socket serves a few clients at a time, each for two seconds at most.
class SingleInstance {
  public:
    enum class Role {
        primary,    // we hold the lock and listen: run the companion
        handedOver, // the running one was told to open its panel: exit 0
        busy,       // one runs but did not answer in time: exit 1
        unguarded,  // no lock can be had here (error says why): run anyway
    };

    // `display` names the session (an X display): each has its own companion.
    SingleInstance(std::filesystem::path dir, const std::string& display);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Needs a QCoreApplication. Waits at most `answerSeconds` for a running
    // instance that is starting up or busy.
    Role claim(double answerSeconds = 10);
    const std::string& error() const { return m_error; }
    std::filesystem::path socketPath() const { return m_dir / (m_name + ".sock"); }
    std::filesystem::path lockPath() const { return m_dir / (m_name + ".lock"); }

    // Called on the main thread when a later start asks for the panel.
    std::function<void()> onOpenRequest = [] {};

  private:
    enum class Lock { held, taken, failed };
    Lock tryLock();
    bool listen();
    void accept();
    void read(int fd);

    struct Client {
        std::unique_ptr<QSocketNotifier> notifier;
        std::string line;
        unsigned long long serial = 0; // tells a reused descriptor from the one a timer was set for
    };
    using Clients = std::map<int, Client>;
    void drop(Clients::iterator it);

    std::filesystem::path m_dir;
    std::string m_name;
    int m_lockFd = -1;
    int m_listener = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
    Clients m_clients;
    unsigned long long m_accepted = 0;
    std::string m_error;
};

// Whether the peer of a connected local socket runs as our user.
bool peerIsUs(long long socketDescriptor);

} // namespace varnhold::app
