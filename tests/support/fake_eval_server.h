#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace varnhold::testing {

// An HTTP server on 127.0.0.1 that plays the eval API from a script.
class FakeEvalServer {
  public:
    struct Request {
        std::string method, path, body;
        std::string target; // the path as sent, before percent-decoding
        std::multimap<std::string, std::string> headers; // names lower-cased
        std::string header(const std::string& lowerName) const;
    };
    struct Reply {
        int status = 200;
        std::string body = "{}";
        std::string contentType = "application/json";
    };
    using Route = std::function<Reply(const Request&)>;

    explicit FakeEvalServer(Route route);
    ~FakeEvalServer();

    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::vector<Request> requests() const;

  private:
    std::unique_ptr<httplib::Server> m_server;
    Route m_route;
    int m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<Request> m_requests;
};

// A bare TCP listener on 127.0.0.1: records what arrives byte for byte and
// answers with `reply` once a whole request is in, or never when it is empty.
class RawServer {
  public:
    explicit RawServer(std::string reply);
    ~RawServer();
    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::string received() const;

  private:
    int m_listen = -1;
    int m_port = 0;
    std::string m_reply;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::string m_received;
    int m_wake[2] = {-1, -1};
};

} // namespace varnhold::testing
