#include "app/single_instance.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

// Plain Unix sockets: Qt's local sockets would map QtNetwork (and its
// Kerberos chain) into the tray for the sake of two short lines.
namespace varnhold::app {
namespace {

constexpr char kOpen[] = "open\n";
constexpr char kDone[] = "ok\n";
constexpr std::size_t kMaxLine = 64;
// A start says its line at once: more clients than this, or one that is
// still talking after the time below, is not a start (and each would hold a
// descriptor for as long as it liked).
constexpr std::size_t kMaxClients = 8;
constexpr int kClientMs = 2000;

// "instance-" and the display with only file-name-safe characters.
std::string instanceName(const std::string& display) {
    std::string name = "instance-";
    for (char c : display.substr(0, 64))
        name += std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ? c : '_';
    return name;
}

bool socketAddress(const std::filesystem::path& path, sockaddr_un& addr) {
    addr = {};
    addr.sun_family = AF_UNIX;
    const std::string p = path.string();
    if (p.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return true;
}

// Waits for `events` on `fd` until the deadline; true when they came.
bool waitFor(int fd, short events, const QDeadlineTimer& deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int r =
            ::poll(&p, 1, static_cast<int>(std::max<qint64>(0, deadline.remainingTime())));
        if (r > 0) return true;
        if (r == 0 || errno != EINTR) return false;
    }
}

// Asks the running instance to open its panel; true once it said it did.
bool askToOpen(const std::filesystem::path& path, QDeadlineTimer deadline) {
    sockaddr_un addr;
    if (!socketAddress(path, addr)) return false;
    while (!deadline.hasExpired()) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        bool answered = false;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
            // Anyone could bind a socket there only if the directory were not
            // ours; still, speak only to our own user.
            if (!peerIsUs(fd)) {
                ::close(fd);
                return false;
            }
            std::string reply;
            if (::send(fd, kOpen, sizeof kOpen - 1, MSG_NOSIGNAL) ==
                static_cast<ssize_t>(sizeof kOpen - 1))
                while (reply.size() < kMaxLine && reply.find('\n') == std::string::npos &&
                       waitFor(fd, POLLIN, deadline)) {
                    char buf[kMaxLine];
                    const ssize_t n = ::read(fd, buf, sizeof buf);
                    if (n <= 0) break;
                    reply.append(buf, static_cast<std::size_t>(n));
                }
            answered = reply == kDone;
        }
        ::close(fd);
        if (answered) return true;
        // Not listening yet (it is starting) or gone: look again shortly.
        QThread::msleep(100);
    }
    return false;
}

} // namespace

bool peerIsUs(long long socketDescriptor) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(static_cast<int>(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    return cred.uid == ::getuid();
}

SingleInstance::SingleInstance(std::filesystem::path dir, const std::string& display)
    : m_dir(std::move(dir)), m_name(instanceName(display)) {}

SingleInstance::~SingleInstance() {
    for (auto& [fd, client] : m_clients)
        ::close(fd);
    if (m_listener >= 0) {
        m_notifier.reset();
        ::close(m_listener);
        ::unlink(socketPath().c_str());
    }
    // The file stays: a later start may already have it open to wait on it.
    if (m_lockFd >= 0) ::close(m_lockFd);
}

// A lock the kernel holds for the process: a holder that crashed or was
// killed leaves nothing stale to be judged by the pid written in a file
// (which another process may have by now), and taking it costs no reads.
SingleInstance::Lock SingleInstance::tryLock() {
    if (m_lockFd < 0)
        m_lockFd =
            ::open(lockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (m_lockFd < 0) return Lock::failed;
    if (::flock(m_lockFd, LOCK_EX | LOCK_NB) == 0) return Lock::held;
    return errno == EWOULDBLOCK || errno == EINTR ? Lock::taken : Lock::failed;
}

SingleInstance::Role SingleInstance::claim(double answerSeconds) {
    QDeadlineTimer deadline(static_cast<qint64>(answerSeconds * 1000));
    for (;;) {
        const Lock lock = tryLock();
        if (lock == Lock::held) return listen() ? Role::primary : Role::unguarded;
        if (lock == Lock::failed) {
            m_error = "cannot create the lock file in " + m_dir.string();
            return Role::unguarded;
        }
        // The holder may be starting (not listening yet) or quitting (the
        // lock frees up): ask it, and take the lock if it went away.
        if (askToOpen(socketPath(),
                      QDeadlineTimer(std::min<qint64>(deadline.remainingTime(), 2000))))
            return Role::handedOver;
        if (deadline.hasExpired()) {
            m_error = "another Varnhold is running but does not answer";
            return Role::busy;
        }
    }
}

bool SingleInstance::listen() {
    const auto fail = [this](const std::string& why) {
        m_error = "cannot listen on " + socketPath().string() + ": " + why;
        if (m_listener >= 0) ::close(m_listener);
        m_listener = -1;
        return false;
    };
    sockaddr_un addr;
    if (!socketAddress(socketPath(), addr)) return fail("the path is too long");
    m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_listener < 0) return fail(std::strerror(errno));
    // We hold the lock: a socket file left there belongs to a dead instance.
    ::unlink(socketPath().c_str());
    if (::bind(m_listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(socketPath().c_str(), S_IRUSR | S_IWUSR) != 0 || ::listen(m_listener, 8) != 0)
        return fail(std::strerror(errno));
    m_notifier = std::make_unique<QSocketNotifier>(m_listener, QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(),
                     [this] { accept(); });
    return true;
}

void SingleInstance::accept() {
    for (;;) {
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // No descriptor to be had now: the listener stays readable, so
                // look again shortly instead of spinning on it.
                m_notifier->setEnabled(false);
                QTimer::singleShot(200, m_notifier.get(),
                                   [notifier = m_notifier.get()] { notifier->setEnabled(true); });
            }
            return;
        }
        if (!peerIsUs(fd)) {
            ::close(fd);
            continue;
        }
        // Full: the longest-waiting client goes, as the newest is likelier a
        // real start than one that has been silent the longest.
        if (m_clients.size() >= kMaxClients)
            drop(std::min_element(
                m_clients.begin(), m_clients.end(),
                [](const auto& a, const auto& b) { return a.second.serial < b.second.serial; }));
        const unsigned long long serial = ++m_accepted;
        auto& client = m_clients[fd];
        client.serial = serial;
        client.notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        QObject::connect(client.notifier.get(), &QSocketNotifier::activated, client.notifier.get(),
                         [this, fd] { read(fd); });
        QTimer::singleShot(kClientMs, m_notifier.get(), [this, fd, serial] {
            const auto it = m_clients.find(fd);
            if (it != m_clients.end() && it->second.serial == serial) drop(it);
        });
        // Its line is most likely there already: read it before a crowd of
        // later connections can push it out.
        read(fd);
    }
}

void SingleInstance::read(int fd) {
    auto it = m_clients.find(fd);
    if (it == m_clients.end()) return;
    auto& line = it->second.line;
    char buf[kMaxLine];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n > 0) line.append(buf, static_cast<std::size_t>(n));
    const bool complete = line.find('\n') != std::string::npos;
    if (n > 0 && !complete && line.size() <= kMaxLine) return;
    const bool open = line == kOpen;
    if (open) (void)::send(fd, kDone, sizeof kDone - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    drop(it);
    // After this handler: opening the panel may run an event loop.
    if (open) QTimer::singleShot(0, m_notifier.get(), [this] { onOpenRequest(); });
}

void SingleInstance::drop(Clients::iterator it) {
    // Deleted later: this may run inside the notifier's own signal. Off
    // first, so that it never watches the closed descriptor.
    QSocketNotifier* notifier = it->second.notifier.release();
    notifier->setEnabled(false);
    notifier->deleteLater();
    const int fd = it->first;
    m_clients.erase(it);
    ::close(fd);
}

} // namespace varnhold::app
