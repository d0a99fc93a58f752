#include "app/single_instance.h"

#include <cctype>
#include <sys/socket.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>

namespace varnhold::app {
namespace {

constexpr char kOpen[] = "open\n";
constexpr char kDone[] = "ok\n";

QString qpath(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

// "instance-" and the display with only file-name-safe characters.
std::string instanceName(const std::string& display) {
    std::string name = "instance-";
    for (char c : display.substr(0, 64))
        name += std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ? c : '_';
    return name;
}

// Asks the running instance to open its panel; true once it said it did.
bool askToOpen(const QString& socket, QDeadlineTimer deadline) {
    while (!deadline.hasExpired()) {
        QLocalSocket s;
        s.connectToServer(socket);
        if (s.waitForConnected(static_cast<int>(std::min<qint64>(deadline.remainingTime(), 1000)))) {
            // Anyone could bind a socket there only if the directory were not
            // ours; still, speak only to our own user.
            if (!peerIsUs(s.socketDescriptor())) return false;
            s.write(kOpen);
            s.flush();
            while (!deadline.hasExpired() && !s.canReadLine())
                if (!s.waitForReadyRead(static_cast<int>(std::min<qint64>(deadline.remainingTime(), 500))) &&
                    s.state() != QLocalSocket::ConnectedState)
                    break;
            if (s.canReadLine() && s.readLine() == kDone) return true;
        }
        // Not listening yet (it is starting) or gone: look again shortly.
        QThread::msleep(100);
    }
    return false;
}

} // namespace

bool peerIsUs(long long socketDescriptor) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(static_cast<int>(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == ::getuid();
}

SingleInstance::SingleInstance(std::filesystem::path dir, const std::string& display)
    : m_dir(std::move(dir)), m_name(instanceName(display)), m_lock(qpath(m_dir / (m_name + ".lock"))) {
    // A companion runs for days: only a dead holder makes the lock stale.
    m_lock.setStaleLockTime(0);
}

SingleInstance::~SingleInstance() {
    if (m_server) {
        m_server->close();
        QLocalServer::removeServer(qpath(socketPath()));
    }
}

SingleInstance::Role SingleInstance::claim(double answerSeconds) {
    QDeadlineTimer deadline(static_cast<qint64>(answerSeconds * 1000));
    for (;;) {
        if (m_lock.tryLock(0)) return listen() ? Role::primary : Role::unguarded;
        if (m_lock.error() != QLockFile::LockFailedError) {
            m_error = "cannot create the lock file in " + m_dir.string();
            return Role::unguarded;
        }
        // The holder may be starting (not listening yet) or quitting (the
        // lock frees up): ask it, and take the lock if it went away.
        if (askToOpen(qpath(socketPath()), QDeadlineTimer(std::min<qint64>(deadline.remainingTime(), 2000))))
            return Role::handedOver;
        if (deadline.hasExpired()) {
            m_error = "another Varnhold is running but does not answer";
            return Role::busy;
        }
    }
}

bool SingleInstance::listen() {
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // We hold the lock: a socket file left there belongs to a dead instance.
    QLocalServer::removeServer(qpath(socketPath()));
    if (!m_server->listen(qpath(socketPath()))) {
        m_error = "cannot listen on " + socketPath().string() + ": " + m_server->errorString().toStdString();
        m_server.reset();
        return false;
    }
    QObject::connect(m_server.get(), &QLocalServer::newConnection, m_server.get(), [this] { accept(); });
    return true;
}

void SingleInstance::accept() {
    while (QLocalSocket* s = m_server->nextPendingConnection()) {
        QObject::connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
        if (!peerIsUs(s->socketDescriptor())) {
            s->abort();
            continue;
        }
        QObject::connect(s, &QLocalSocket::readyRead, s, [this, s] {
            if (!s->canReadLine()) {
                if (s->bytesAvailable() > 64) s->abort();
                return;
            }
            if (s->readLine() != kOpen) {
                s->abort();
                return;
            }
            s->write(kDone);
            s->flush();
            s->disconnectFromServer();
            // After this handler: opening the panel may run an event loop.
            QTimer::singleShot(0, m_server.get(), [this] { onOpenRequest(); });
        });
    }
}

} // namespace varnhold::app
