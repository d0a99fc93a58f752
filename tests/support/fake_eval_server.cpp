/*
 * Two loopback servers for tests of HTTP clients. `FakeEvalServer` records each GET or POST and
 * lets a callback choose the reply, while `RawServer` works on plain sockets and keeps the bytes
 * as they came. Both take a port the system picks, serve from a thread started in the constructor,
 * guard what they record with a mutex, and join the thread in the destructor.
 */
#include "support/fake_eval_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include "util/unicode.h"

namespace varnhold::testing {

// `lowerName` must already be lower-case, as the stored keys are. A header that is absent looks
// the same as an empty one.
std::string FakeEvalServer::Request::header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? "" : it->second;
}

FakeEvalServer::FakeEvalServer(Route route)
    : m_server(std::make_unique<httplib::Server>()), m_route(std::move(route)) {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
        Request r{req.method, req.path, req.body, req.target, {}};
        for (const auto& [k, v] : req.headers)
            r.headers.emplace(text::toLower(k), v);
        {
            // The lock covers only the recording, so the route runs without it and may call
            // `requests()`, which then already includes this request.
            std::lock_guard lock(m_mutex);
            m_requests.push_back(r);
        }
        Reply reply = m_route(r);
        res.status = reply.status;
        res.set_content(reply.body, reply.contentType.c_str());
    };
    m_server->set_keep_alive_max_count(1); // no lingering connection at stop()
    m_server->set_tcp_nodelay(true);
    m_server->Get(".*", handle);
    m_server->Post(".*", handle);
    // Bound before the thread starts, so `base()` has its port as soon as the constructor returns.
    m_port = m_server->bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // Waits for the accept loop, so a `stop()` soon after construction finds it running.
    while (!m_server->is_running())
        std::this_thread::yield();
}

FakeEvalServer::~FakeEvalServer() {
    m_server->stop();
    m_thread.join();
}

std::vector<FakeEvalServer::Request> FakeEvalServer::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

RawServer::RawServer(std::string reply) : m_reply(std::move(reply)) {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(m_listen, 4);
    // The zeroed address asked for port 0, meaning any free one; `getsockname` reads back which it
    // was.
    socklen_t len = sizeof addr;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    ::pipe(m_wake);
    m_thread = std::thread([this] {
        std::vector<int> clients;
        for (;;) {
            // Rebuilt each round: the wake pipe at 0, the listener at 1, clients from 2 on. A
            // client accepted in this round is first polled in the next.
            std::vector<pollfd> fds = {{m_wake[0], POLLIN, 0}, {m_listen, POLLIN, 0}};
            for (int c : clients)
                fds.push_back({c, POLLIN, 0});
            ::poll(fds.data(), fds.size(), -1);
            if (fds[0].revents) break;
            if (fds[1].revents & POLLIN) clients.push_back(::accept(m_listen, nullptr, nullptr));
            for (std::size_t i = 2; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
                char buf[65536];
                ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) continue;
                std::lock_guard lock(m_mutex);
                m_received.append(buf, static_cast<std::size_t>(n));
                auto headerEnd = m_received.find("\r\n\r\n");
                if (headerEnd == std::string::npos || m_reply.empty()) continue;
                std::size_t length = 0;
                auto cl = m_received.find("Content-Length: ");
                // 16 is the length of "Content-Length: ". With the blank line found at 100 and a
                // length of 20, the reply goes out once 100 + 4 + 20 = 124 bytes are in. Without
                // the header the length stays 0.
                if (cl != std::string::npos) length = std::stoul(m_received.substr(cl + 16));
                if (m_received.size() >= headerEnd + 4 + length)
                    ::write(fds[i].fd, m_reply.data(), m_reply.size());
            }
        }
        for (int c : clients)
            ::close(c);
    });
}

// The byte wakes a poll that has no timeout. The descriptors are closed only after the join,
// because the thread uses them until then.
RawServer::~RawServer() {
    ::write(m_wake[1], "x", 1);
    m_thread.join();
    ::close(m_listen);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

std::string RawServer::received() const {
    std::lock_guard lock(m_mutex);
    return m_received;
}

} // namespace varnhold::testing
