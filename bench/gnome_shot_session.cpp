// A headless GNOME Shell for bench/gnome_shot, as the tests run one: the
// companion's extension installed for SHOT, and mousepad maximised on PAGE.
//   gnome_shot_session WIDTHxHEIGHT PAGE SHOT
// Prints the session's environment (NAME=VALUE lines), then "ready" once
// the editor covers the screen; keeps the session up until its input ends
// or it is told to stop (TERM, INT, HUP), then stops everything it started.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <regex>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "support/gnome_shell_session.h"
#include "support/wait_for.h"

namespace {

namespace vt = varnhold::testing;
int g_wake[2] = {-1, -1};
std::atomic<bool> g_stop{false};

void onSignal(int) {
    g_stop = true;
    const char c = 0;
    (void)!::write(g_wake[1], &c, 1);
}

// Until stdin ends or a signal comes.
void holdOn() {
    pollfd fds[2] = {{0, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
    while (!g_stop) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (fds[0].revents) {
            char buf[256];
            if (::read(0, buf, sizeof buf) <= 0) return;
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    std::smatch size;
    const std::string sizeArg = argc == 4 ? argv[1] : "";
    if (!std::regex_match(sizeArg, size, std::regex(R"((\d{3,5})x(\d{3,5}))"))) {
        std::cerr << "usage: gnome_shot_session WIDTHxHEIGHT PAGE SHOT\n";
        return 2;
    }
    const int width = std::stoi(size[1]), height = std::stoi(size[2]);
    const std::string page = argv[2], shot = std::filesystem::absolute(argv[3]);
    if (::pipe2(g_wake, O_CLOEXEC) != 0) return 1;
    // A handler, not SIG_IGN: the programs started here get the default back.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE})
        ::sigaction(s, &sa, nullptr);

    vt::GnomeShellSession session(width, height);
    const auto fail = [&](const std::string& why) {
        std::cerr << "gnome_shot_session: " << why << "\n";
        return 1;
    };
    if (!session.ok()) return fail(session.whyNot());
    if (!session.setShellSetting("disable-user-extensions", "false"))
        return fail("the shell's settings cannot be written");
    if (auto installed = vt::installExtension(session, shot); !installed)
        return fail(installed.message());
    // The editor opens maximised, whatever the schema's default.
    if (session.run({"gsettings", "set", "org.xfce.mousepad.state.window", "maximized", "true"})
            .exitCode != 0)
        return fail("mousepad's settings cannot be written");
    if (g_stop) return 1;
    if (auto up = vt::startShellWithExtension(session); !up) return fail(up.message());
    if (g_stop) return 1;
    session.launch({"mousepad", page}, {{"GDK_BACKEND", "wayland"}});
    // Maximised: the whole width, the height below the top bar.
    std::string largest;
    const bool covers = vt::waitFor(
        60,
        [&] {
            if (g_stop) return true;
            largest = session.run({shot, "--largest"}).out;
            int w = 0, h = 0;
            return std::sscanf(largest.c_str(), "%dx%d", &w, &h) == 2 && w >= width &&
                   h >= height * 9 / 10;
        },
        std::chrono::milliseconds(100));
    if (g_stop) return 1;
    if (!covers) return fail("mousepad does not cover the screen; the largest window: " + largest);
    for (const auto& [name, value] : session.env())
        std::cout << name << '=' << value << '\n';
    std::cout << "ready" << std::endl;
    holdOn();
    return 0;
}
