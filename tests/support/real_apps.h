#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace varnhold::testing {

// A real application the desktop tests drive, as Debian installs it.
struct RealApp {
    std::string program;      // the command that starts it
    std::string package;      // the package it comes from
    std::string desktopEntry; // its desktop entry, without ".desktop"
};

// The app started by `program`; one with only that command (its own
// package and entry names) when the table does not know it.
RealApp realApp(std::string_view program);

// Whether it is installed: its package where dpkg knows packages, else its
// desktop entry in a data directory. Never its command on PATH: Debian's
// alternatives give one app's name to another (gnome-text-editor may be gedit).
bool installed(const RealApp& app);

// What a started app works on: files below `home` (its profile too), the
// text and the page it opens, and for a terminal what it runs and its size.
struct AppWork {
    const TempDir& home;
    std::string textFile, pageFile;
    std::vector<std::string> terminalCommand;
    std::string terminalSize = "80x24";
};

// The command line that starts `program` on its work, with what it needs to
// open straight to it (no first-run dialog, no tip of the day).
std::vector<std::string> startCommand(const std::string& program, const AppWork& work);

} // namespace varnhold::testing
