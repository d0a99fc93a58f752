/*
 * Checks the parts around the panel: storing a downloaded catalog, report links, the grade
 * shortcut's notations, notification text, and the socket and lock behind a single instance. The
 * first half is mostly tables of input and expected result. The second half runs a SingleInstance
 * on the test's own thread beside its clients, so the client helpers use non-blocking sockets and
 * pump Qt events between tries; a client that blocked would wait for a server that cannot run.
 * Each of those tests makes its own QCoreApplication on the stack, since Qt allows one at a time.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>

#include "app/app_delegate.h"
#include "app/global_shortcut.h"
#include "app/single_instance.h"
#include "launcher/catalog_download.h"
#include "platform/dbus/desktop_notifier.h"

#include "support/temp_dir.h"
#include "util/files.h"
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {
using namespace varnhold;
namespace vt = varnhold::testing;

// Answers every request with one body; remembers what was asked.
struct CannedHttp final : platform::HttpClient {
    // Empty stands for a request that got no response.
    std::optional<platform::HttpResponse> reply;
    std::vector<std::string> urls;
    std::optional<platform::HttpResponse> send(const platform::HttpRequest& r) override {
        urls.push_back(r.url);
        return reply;
    }
    // The download reads its address itself.
    std::optional<platform::UrlParts> parseUrl(const std::string&) override { return std::nullopt; }
};

// One app with one bundle id is enough to be stored; the NoApps row shows that an empty list is
// not.
const std::string kCatalog =
    R"({"version":"2","apps":[{"id":"a","name":"A","bundle_ids":["x.a"]}]})";

// Each case starts with a file already in place, so a refused download shows up as old content
// kept, not merely as a missing file.
TEST(CatalogDownload, StoresOnlyADecodableCatalogOverHttps) {
    struct Case {
        const char* name;
        std::string url;
        std::optional<platform::HttpResponse> reply;
        bool written;
    };
    // The rows with status 404, 500 and 206 carry a body that would be stored with status 200, so
    // only the status can refuse them. TooLarge adds spaces, which JSON permits at the end, so
    // only the size can. The length 8 in TrailingGarbageAfterANul is needed because a string built
    // from the bare literal would end at its first NUL.
    const Case cases[] = {
        {"Valid", "https://example.test/c.json", platform::HttpResponse{200, kCatalog}, true},
        {"HtmlErrorPage", "https://example.test/c.json",
         platform::HttpResponse{502, "<html>Bad gateway</html>"}, false},
        {"NoBody", "https://example.test/c.json", std::nullopt, false},
        {"PlainHttp", "http://example.test/c.json", platform::HttpResponse{200, kCatalog}, false},
        {"NotFoundWithACatalogBody", "https://example.test/c.json",
         platform::HttpResponse{404, kCatalog}, false},
        {"ServerErrorWithACatalogBody", "https://example.test/c.json",
         platform::HttpResponse{500, kCatalog}, false},
        {"PartialContent", "https://example.test/c.json", platform::HttpResponse{206, kCatalog},
         false},
        {"TrailingGarbageAfterANul", "https://example.test/c.json",
         platform::HttpResponse{200, kCatalog + std::string("\0\0<html>", 8)}, false},
        {"NoApps", "https://example.test/c.json",
         platform::HttpResponse{200, R"({"version":"3","apps":[]})"}, false},
        {"TooLarge", "https://example.test/c.json",
         platform::HttpResponse{200, kCatalog + std::string(launcher::kCatalogDownloadLimit, ' ')},
         false},
    };
    for (const auto& c : cases) {
        vt::TempDir dir;
        const auto target = dir.path() / ".brindo" / "app-catalog.json";
        std::filesystem::create_directories(target.parent_path());
        std::ofstream(target) << "previous";
        CannedHttp http;
        http.reply = c.reply;
        // The call gets the folder, not the file; app-catalog.json is the name it must write there
        // by itself.
        launcher::refreshRemoteCatalog(http, c.url, target.parent_path(), nullptr);
        EXPECT_EQ(files::readFile(target), c.written ? kCatalog : "previous") << c.name;
        // No temporary file is left behind.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target.parent_path()), {}), 1)
            << c.name;
    }
}

TEST(AppDelegate, ReportUrlEncodesTheRunId) {
    EXPECT_EQ(app::AppDelegate::reportUrl("run-1"), "https://varnhold.app/console?run=run-1");
    // Left bare, the & would end the run parameter and the # would start the fragment, so the
    // console would see a shortened id.
    EXPECT_EQ(app::AppDelegate::reportUrl("a b&c=d#e"),
              "https://varnhold.app/console?run=a%20b%26c%3Dd%23e");
}

TEST(GradeShortcut, ParsesWhatUsersWrite) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<app::KeyCombo> combo;
    };
    // The keysym is the lower-case one even for "G", because Shift is carried in the mask.
    // Mod1Mask stands for Alt and Mod4Mask for Super. A letter with no modifier, or with Shift
    // alone, is refused since a global grab would take it from every program; a function key may
    // stand alone.
    const Case cases[] = {
        {"Default", "Ctrl+Alt+G", app::KeyCombo{XK_g, ControlMask | Mod1Mask}},
        {"LowerCaseAndSpaces", "ctrl + alt + g", app::KeyCombo{XK_g, ControlMask | Mod1Mask}},
        {"SuperShiftDigit", "Super+Shift+5", app::KeyCombo{XK_5, Mod4Mask | ShiftMask}},
        {"ControlSpelledOut", "Control+F9", app::KeyCombo{XK_F9, ControlMask}},
        {"FunctionKeyAlone", "F8", app::KeyCombo{XK_F8, 0}},
        {"LowerFunctionKey", "alt+f10", app::KeyCombo{XK_F10, Mod1Mask}},
        {"NamedKey", "Ctrl+Alt+space", app::KeyCombo{XK_space, ControlMask | Mod1Mask}},
        {"PlainLetterWouldEatTyping", "G", std::nullopt},
        {"ShiftLetterWouldEatTyping", "Shift+G", std::nullopt},
        {"UnknownModifier", "Hyper+G", std::nullopt},
        {"UnknownKey", "Ctrl+Nokey", std::nullopt},
        {"TrailingPlus", "Ctrl+", std::nullopt},
        {"Empty", "", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(app::parseShortcut(c.text), c.combo) << c.name;
}

TEST(Notification, BodyIsEscapedForServersThatReadMarkup) {
    using varnhold::dbus::DesktopNotifier;
    // Holds an ampersand as well as tags: if & were escaped after <, the result would contain
    // &amp;lt; instead of &lt;.
    const QString flaw = "hierarchy: two <h1> & no <main> — fix it";
    EXPECT_EQ(DesktopNotifier::bodyFor(flaw, true),
              "hierarchy: two &lt;h1&gt; &amp; no &lt;main&gt; — fix it");
    // A server that shows plain text would print the entities as they are, so it gets the text
    // unchanged.
    EXPECT_EQ(DesktopNotifier::bodyFor(flaw, false), flaw);
}

TEST(GradeShortcut, PortalNotation) {
    // A mask has no order, so the modifiers come out in a fixed one: SHIFT precedes LOGO although
    // Mod4Mask is written first below.
    EXPECT_EQ(app::portalTrigger({XK_g, ControlMask | Mod1Mask}), "CTRL+ALT+g");
    EXPECT_EQ(app::portalTrigger({XK_F9, Mod4Mask | ShiftMask}), "SHIFT+LOGO+F9");
    EXPECT_EQ(app::portalTrigger({XK_space, ControlMask}), "CTRL+space");
}

TEST(GradeShortcut, SettingTurnsItOffWhenEmpty) {
    // Three states are kept apart: no setting gives the default, an empty or blank one turns the
    // shortcut off, and other text is trimmed and used.
    EXPECT_EQ(app::gradeShortcutText(std::nullopt), "Ctrl+Alt+G");
    EXPECT_EQ(app::gradeShortcutText(""), std::nullopt);
    EXPECT_EQ(app::gradeShortcutText("  "), std::nullopt);
    EXPECT_EQ(app::gradeShortcutText(" Super+G "), "Super+G");
}

} // namespace

namespace single_instance_test {
using namespace varnhold;
namespace vt = varnhold::testing;

// What a client gets back from the running companion for `sent`: its reply
// up to the hang-up.
std::string exchange(const std::filesystem::path& socket, const std::string& sent) {
    // Non-blocking, because the companion that must accept and answer runs on this same thread.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zeroed and its last byte is left out of the copy, so sun_path stays terminated.
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return "no connection";
    (void)::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR); // all it says
    std::string reply;
    // Bounds the wait: if the companion doesn't hang up within five seconds, the reply so far is
    // returned and the comparison fails instead of the test hanging.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
        // The companion accepts, reads and answers inside this call.
        QCoreApplication::processEvents();
        char buf[64];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // Zero bytes means the other end has closed. A negative result normally means nothing has
        // arrived yet, so the loop sleeps briefly and tries again.
        if (n == 0) break; // hung up
        if (n > 0)
            reply.append(buf, static_cast<std::size_t>(n));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(fd);
    return reply;
}

// The running companion opens its panel for a whole "open" line and nothing
// else; a line that never ends is cut off, not gathered.
TEST(SingleInstance, OpensOnlyForAWholeOpenLine) {
    // QCoreApplication keeps references to argc and argv, so they are declared before it and
    // outlive it.
    int argc = 1;
    char name[] = "app_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication qapp(argc, argv);
    // Qt says so when a notifier watches a descriptor that was closed under it.
    static std::vector<std::string> warnings;
    // The list is static because a lambda without captures is needed for the message handler, so
    // it has to be emptied in case the test is repeated in one process.
    warnings.clear();
    const auto previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) {
            warnings.push_back(m.toStdString());
        });
    vt::TempDir dir;
    app::SingleInstance running(dir.path(), ":7");
    ASSERT_EQ(running.claim(1), app::SingleInstance::Role::primary) << running.error();
    // The mode must be exactly 0600, so that no other user can connect.
    EXPECT_EQ(std::filesystem::status(running.socketPath()).permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    int opened = 0;
    running.onOpenRequest = [&] { ++opened; };
    // An empty reply means a hang-up without a word. The third case ends the stream without the
    // newline, and the fourth is a long line that never gets one.
    const struct {
        std::string sent, reply;
        int opens;
    } cases[] = {
        {"open\n", "ok\n", 1}, {"close\n", "", 0}, {"open", "", 0}, {std::string(200, 'o'), "", 0}};
    for (const auto& c : cases) {
        opened = 0;
        EXPECT_EQ(exchange(running.socketPath(), c.sent), c.reply) << c.sent.substr(0, 10);
        // The client may see its reply before the companion has finished, so a few more rounds let
        // a late or unwanted opening be counted.
        for (int i = 0; i < 10; ++i)
            QCoreApplication::processEvents();
        EXPECT_EQ(opened, c.opens) << c.sent.substr(0, 10);
    }
    // The handler is put back before the check, so later messages don't land in this list.
    qInstallMessageHandler(previous);
    // The failure text is built only when the check fails, so front() isn't called on an empty
    // list.
    EXPECT_TRUE(warnings.empty()) << warnings.front();
}

// The lock is the kernel's, held while its holder lives: a lock file left
// behind is taken at once, even when what it says names a living process (a
// killed companion's pid is soon another's), and one that a living process
// holds is not.
TEST(SingleInstance, LockFollowsTheHolderNotTheFile) {
    int argc = 1;
    char name[] = "app_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication qapp(argc, argv);
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    // The second case names this very process, which is certainly alive, so a check that believed
    // the text would wrongly answer busy.
    const struct {
        const char* what;
        std::string content;
        bool held;
        app::SingleInstance::Role role;
    } cases[] = {
        {"empty, left behind", "", false, app::SingleInstance::Role::primary},
        {"naming this process, left behind",
         std::to_string(::getpid()) + "\napp_tests\n" + host + "\n", false,
         app::SingleInstance::Role::primary},
        {"held by a living process", "", true, app::SingleInstance::Role::busy},
    };
    for (const auto& c : cases) {
        vt::TempDir dir;
        // Made first only to learn lockPath(); nothing is claimed until the file and its holder
        // have been set up.
        app::SingleInstance probe(dir.path(), ":7");
        { std::ofstream(probe.lockPath()) << c.content; }
        // Opened in every case, so the first two also show that an open descriptor without a lock
        // doesn't count as a holder.
        const int holder = ::open(probe.lockPath().c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(holder, 0) << c.what;
        if (c.held) {
            // flock belongs to the open file description, so a second open in the same process
            // conflicts as another process would.
            ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0) << c.what;
        }
        // Claimed while holder is still open; closing it first would release the lock and make the
        // last case pass as primary.
        EXPECT_EQ(probe.claim(0.3), c.role) << c.what << ": " << probe.error();
        ::close(holder);
    }
}

// A connection made without blocking (the companion runs on this thread):
// retried while the listener's queue is full.
int connectIdle(const std::filesystem::path& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
        // On success the caller owns the descriptor and must close it.
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
        // For a Unix socket EAGAIN says the queue of waiting connections is full; pumping events
        // lets the companion accept some before the next try. Other errors end the attempt.
        if (errno != EAGAIN) break;
        QCoreApplication::processEvents();
    }
    ::close(fd);
    return -1;
}

// Counts the descriptor that reads the directory too. It is there in each count, so it cancels out
// in a difference.
std::size_t openDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// Connections that say nothing neither use up the companion's descriptors
// nor keep a later start from being heard, and each is hung up on in time.
TEST(SingleInstance, IdleConnectionsAreCappedAndHungUpOn) {
    int argc = 1;
    char name[] = "app_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication qapp(argc, argv);
    vt::TempDir dir;
    app::SingleInstance running(dir.path(), ":7");
    ASSERT_EQ(running.claim(1), app::SingleInstance::Role::primary) << running.error();
    int opened = 0;
    running.onOpenRequest = [&] { ++opened; };

    // Taken after the claim, so the companion's lock and listening socket are already in the
    // baseline.
    const std::size_t before = openDescriptors();
    std::vector<int> idle;
    for (int i = 0; i < 300; ++i) {
        idle.push_back(connectIdle(running.socketPath()));
        ASSERT_GE(idle.back(), 0) << "connection " << i;
    }
    // Asked while our 300 ends are still open. Taking the baseline and those ends off the count
    // leaves what the companion keeps for its side, which may be eight at most.
    EXPECT_EQ(exchange(running.socketPath(), "open\n"), "ok\n");
    // What the companion holds beside our own ends of the connections.
    EXPECT_LE(openDescriptors() - before - idle.size(), 8u);

    std::size_t hungUp = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (hungUp < idle.size() && std::chrono::steady_clock::now() < until) {
        QCoreApplication::processEvents();
        // By reference, so that -1 marks a connection as counted; it is then neither read, counted
        // nor closed again.
        for (int& fd : idle) {
            char c;
            if (fd >= 0 && ::read(fd, &c, 1) == 0) {
                ::close(fd);
                fd = -1;
                ++hungUp;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(hungUp, idle.size());
    // Has work only when the ten seconds ran out with some connections still open.
    for (int fd : idle)
        if (fd >= 0) ::close(fd);

    EXPECT_EQ(exchange(running.socketPath(), "open\n"), "ok\n");
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents();
    // One opening for each of the two exchanges, and none for the idle connections.
    EXPECT_EQ(opened, 2);
}

} // namespace single_instance_test
