#pragma once

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace varnhold::platform {

// Reads one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// The live process environment, read at each call.
inline EnvLookup liveEnvironment() {
    return [](const std::string& name) -> std::optional<std::string> {
        if (const char* v = std::getenv(name.c_str())) return std::string(v);
        return std::nullopt;
    };
}

} // namespace varnhold::platform
