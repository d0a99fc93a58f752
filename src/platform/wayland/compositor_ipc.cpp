/*
 * Queries sway and Hyprland over their Unix sockets and turns both kinds of JSON reply into the
 * same list of SwayView. Each request opens its own connection and closes it afterwards. Sway's
 * messages are framed with a length, and its reply is a tree that is walked recursively; Hyprland
 * takes plain text and its flat list is read until the stream ends. Parsing is kept apart from the
 * socket work, so the parsers also accept text obtained elsewhere. A socket that does not answer
 * and text that is not JSON give nullopt or false.
 */
#include "platform/wayland/compositor_ipc.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace varnhold::wayland {
namespace {

// There is no terminating zero, so code using this passes the length 6 explicitly.
constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
constexpr std::uint32_t kRunCommand = 0, kGetTree = 4;
// Limits each wait for data, not the whole exchange: every chunk that arrives starts a new second.
constexpr int kTimeoutMs = 1000;
// 32 MiB, or 33,554,432 bytes. A sway reply is checked against it before its body is allocated, a
// Hyprland reply after each chunk.
constexpr std::size_t kReplyLimit = 32u << 20;

// A missing key and a value of another type both give the fallback, and so does a floating-point
// number such as 3.0.
int intOr(const nlohmann::json& j, const char* key, int fallback = 0) {
    auto it = j.find(key);
    return it != j.end() && it->is_number_integer() ? it->get<int>() : fallback;
}

std::string textOr(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Rect rectOf(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_object()) return {};
    return {intOr(*it, "x"), intOr(*it, "y"), intOr(*it, "width"), intOr(*it, "height")};
}

// Appends windows in pre-order, a node before its children. The root has depth 0; nodes deeper
// than 64 are dropped silently, which bounds the recursion.
void walk(const nlohmann::json& node, std::vector<SwayView>& out, int depth) {
    if (!node.is_object() || depth > 64) return;
    auto pid = node.find("pid");
    // A positive pid is what marks a node as a window. Other nodes add nothing themselves, but
    // their children are still visited.
    if (pid != node.end() && pid->is_number_integer() && pid->get<int>() > 0) {
        SwayView v;
        v.pid = pid->get<int>();
        v.title = textOr(node, "name");
        v.xwayland = textOr(node, "shell") == "xwayland";
        v.appId = textOr(node, "app_id");
        // The X11 class only fills in for an XWayland window without an app_id; it does not
        // replace one.
        if (auto props = node.find("window_properties");
            v.xwayland && props != node.end() && props->is_object())
            if (v.appId.empty()) v.appId = textOr(*props, "class");
        if (auto w = node.find("window"); w != node.end() && w->is_number_unsigned())
            v.xWindow = w->get<unsigned long>();
        if (auto f = node.find("focused"); f != node.end() && f->is_boolean())
            v.focused = f->get<bool>();
        if (auto vis = node.find("visible"); vis != node.end() && vis->is_boolean())
            v.visible = vis->get<bool>();
        // The inner rectangle is relative to the outer one, so the origins are added while the
        // size comes from the inner alone. With rect at (100, 50) and window_rect (2, 26, 796,
        // 572), the content is 796 by 572 at (102, 76).
        const Rect outer = rectOf(node, "rect"), inner = rectOf(node, "window_rect");
        v.content = {outer.x + inner.x, outer.y + inner.y, inner.width, inner.height};
        out.push_back(std::move(v));
    }
    for (const char* children : {"nodes", "floating_nodes"})
        if (auto it = node.find(children); it != node.end() && it->is_array())
            for (const auto& child : *it)
                walk(child, out, depth + 1);
}

bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a peer that
        // has hung up into an error return instead of a SIGPIPE, which by default ends the
        // process.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Succeeds only with exactly `size` bytes; a stream that ends earlier counts as failure. A size of
// 0 succeeds without waiting, so an empty reply body is accepted.
bool readAll(int fd, char* data, std::size_t size) {
    while (size > 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kTimeoutMs) <= 0) return false;
        const ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A Unix socket connected to `path`; -1 when it cannot be.
int connectTo(const std::string& path) {
    sockaddr_un addr{};
    // A path as long as sun_path is refused too: the copy below adds no terminator and relies on
    // one of the zeros from `addr{}` remaining after it.
    if (path.empty() || path.size() >= sizeof addr.sun_path) return -1;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// `i` must be 0 or 1: the array is required to have exactly two elements before it is indexed.
std::optional<int> pairElement(const nlohmann::json& j, const char* key, std::size_t i) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_array() || it->size() != 2 || !(*it)[i].is_number_integer())
        return std::nullopt;
    return (*it)[i].get<int>();
}

} // namespace

std::optional<std::vector<SwayView>> parseSwayTree(std::string_view json) {
    // The last argument turns off exceptions, so malformed text yields a discarded value to test
    // for.
    const auto tree = nlohmann::json::parse(json, nullptr, false);
    if (tree.is_discarded() || !tree.is_object()) return std::nullopt;
    std::vector<SwayView> out;
    walk(tree, out, 0);
    return out;
}

namespace {

// One request to sway and its reply's body; nullopt when it does not answer.
std::optional<std::string> swayRequest(const std::string& socketPath, std::uint32_t type,
                                       const std::string& payload) {
    const int fd = connectTo(socketPath);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> result;
    std::string message(kMagic, 6);
    // The header is 14 bytes: 6 of magic, then the payload length and the type, 4 bytes each in
    // the machine's own byte order. A get_tree request has no payload, so its whole message is
    // these 14 bytes.
    const std::uint32_t request[2] = {static_cast<std::uint32_t>(payload.size()), type};
    message.append(reinterpret_cast<const char*>(request), 8);
    message += payload;
    char header[14];
    if (sendAll(fd, message.data(), message.size()) && readAll(fd, header, sizeof header) &&
        std::memcmp(header, kMagic, 6) == 0) {
        std::uint32_t reply[2];
        // Copied rather than cast, because offset 6 is not aligned for a 32-bit integer.
        std::memcpy(reply, header + 6, 8);
        // The length comes from the peer, so it is checked before it decides the size of the
        // allocation below.
        if (reply[1] == type && reply[0] <= kReplyLimit) {
            std::string body(reply[0], '\0');
            if (readAll(fd, body.data(), body.size())) result = std::move(body);
        }
    }
    ::close(fd);
    return result;
}

// Depth-first search with the same depth limit as walk, stopping at the first match. A node with
// the right window but no integer id does not match, and the search goes on below it.
std::optional<long long> containerIn(const nlohmann::json& node, unsigned long xWindow, int depth) {
    if (!node.is_object() || depth > 64) return std::nullopt;
    auto w = node.find("window");
    auto id = node.find("id");
    if (w != node.end() && w->is_number_unsigned() && w->get<unsigned long>() == xWindow &&
        id != node.end() && id->is_number_integer())
        return id->get<long long>();
    for (const char* children : {"nodes", "floating_nodes"})
        if (auto it = node.find(children); it != node.end() && it->is_array())
            for (const auto& child : *it)
                if (auto found = containerIn(child, xWindow, depth + 1)) return found;
    return std::nullopt;
}

} // namespace

std::optional<std::vector<SwayView>> swayTree(const std::string& socketPath) {
    const auto body = swayRequest(socketPath, kGetTree, {});
    if (!body) return std::nullopt;
    return parseSwayTree(*body);
}

std::optional<long long> swayContainerOf(std::string_view tree, unsigned long xWindow) {
    const auto j = nlohmann::json::parse(tree, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return containerIn(j, xWindow, 0);
}

// Takes two exchanges: the first finds sway's container id for the X window, the second addresses
// the command to it. For container 12 and the point (40, -10) the command is "[con_id=12] move
// absolute position 40 px -10 px".
bool swayMoveXWindow(const std::string& socketPath, unsigned long xWindow, int x, int y) {
    const auto tree = swayRequest(socketPath, kGetTree, {});
    const auto id = tree ? swayContainerOf(*tree, xWindow) : std::nullopt;
    if (!id) return false;
    const auto reply = swayRequest(socketPath, kRunCommand,
                                   "[con_id=" + std::to_string(*id) + "] move absolute position " +
                                       std::to_string(x) + " px " + std::to_string(y) + " px");
    if (!reply) return false;
    const auto r = nlohmann::json::parse(*reply, nullptr, false);
    // The reply is a list with one result per command. Only one was sent, so the first entry
    // decides, and an entry without "success" counts as refused.
    return r.is_array() && !r.empty() && r[0].is_object() && r[0].value("success", false);
}

// Entries that are not objects are skipped without giving up the rest of the list. `xWindow` stays
// unset for these views, even for XWayland windows.
std::optional<std::vector<SwayView>> parseHyprClients(std::string_view json) {
    const auto list = nlohmann::json::parse(json, nullptr, false);
    if (list.is_discarded() || !list.is_array()) return std::nullopt;
    std::vector<SwayView> out;
    for (const auto& c : list) {
        if (!c.is_object()) continue;
        const auto flag = [&](const char* key) {
            auto it = c.find(key);
            return it != c.end() && it->is_boolean() && it->get<bool>();
        };
        if (!flag("mapped")) continue;
        SwayView v;
        // Unlike in sway's tree, a window without a positive pid is still listed, with `pid` left
        // empty.
        if (const int pid = intOr(c, "pid", -1); pid > 0) v.pid = pid;
        v.appId = textOr(c, "class");
        v.title = textOr(c, "title");
        v.xwayland = flag("xwayland");
        // The window last focused is the one with focus now.
        v.focused = intOr(c, "focusHistoryID", -1) == 0;
        v.visible = !flag("hidden");
        // The rectangle is set only if all four numbers are present: "at" [10, 20] with "size"
        // [800, 600] gives {10, 20, 800, 600}, while a bad "size" leaves the default and discards
        // the position too.
        const auto x = pairElement(c, "at", 0), y = pairElement(c, "at", 1),
                   w = pairElement(c, "size", 0), h = pairElement(c, "size", 1);
        if (x && y && w && h) v.content = {*x, *y, *w, *h};
        out.push_back(std::move(v));
    }
    return out;
}

std::string hyprSocket(const std::string& runtimeDir, const std::string& signature) {
    // The signature names a directory: nothing that leaves it.
    if (signature.empty() || signature.find('/') != std::string::npos || signature == "." ||
        signature == "..")
        return {};
    for (const std::string& base :
         {runtimeDir.empty() ? std::string() : runtimeDir + "/hypr", std::string("/tmp/hypr")}) {
        if (base.empty()) continue;
        const std::string path = base + "/" + signature + "/.socket.sock";
        // Tests only that the path exists, not that anybody listens there; a leftover socket file
        // is returned as well, and it is the later connect that fails.
        if (::access(path.c_str(), F_OK) == 0) return path;
    }
    return {};
}

std::optional<std::vector<SwayView>> hyprClients(const std::string& socketPath) {
    const int fd = connectTo(socketPath);
    if (fd < 0) return std::nullopt;
    static constexpr char kRequest[] = "j/clients";
    std::optional<std::vector<SwayView>> result;
    // The terminating zero of the literal is not sent.
    if (sendAll(fd, kRequest, sizeof kRequest - 1)) {
        // Hyprland answers and closes.
        std::string body;
        char buf[65536];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            // A timeout leaves `result` empty, and whatever part of the body had arrived is thrown
            // away.
            if (::poll(&p, 1, kTimeoutMs) <= 0) break;
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // A body cut short lacks its closing bracket, so the parser turns it into nullopt
                // rather than a partial list.
                result = parseHyprClients(body);
                break;
            }
            body.append(buf, static_cast<std::size_t>(n));
            if (body.size() > kReplyLimit) break;
        }
    }
    ::close(fd);
    return result;
}

} // namespace varnhold::wayland
