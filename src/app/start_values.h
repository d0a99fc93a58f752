#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/environment.h"

namespace varnhold::app {

// What the desktop part was started with, read once at its entry and handed
// to what needs it.
struct StartValues {
    // The environment as it was at start (later changes are not seen), and
    // the live one, read at each call.
    platform::EnvLookup env;
    platform::EnvLookup liveEnv;
    std::filesystem::path home;
    std::filesystem::path resources; // the read-only resources (share/varnhold)
    std::filesystem::path brindoHome;
    std::optional<std::string> catalogPath; // --catalog
    std::optional<std::string> renderPath;  // --render
    bool demo = false;                      // --demo
    // The command line after the program's name, for a copy started in our place.
    std::vector<std::string> arguments;
};

} // namespace varnhold::app
