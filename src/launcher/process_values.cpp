#include "launcher/process_values.h"

#include <algorithm>

extern char** environ;

namespace varnhold::launcher {
namespace {
std::vector<std::string>& storedArgs() {
    static std::vector<std::string> stored;
    return stored;
}
} // namespace

void setArgs(int argc, char** argv) {
    storedArgs().assign(argv, argv + argc);
}

const std::vector<std::string>& args() {
    return storedArgs();
}

std::optional<std::string> argValue(const std::vector<std::string>& args, std::string_view name) {
    auto it = std::find(args.begin(), args.end(), name);
    if (it == args.end() || std::next(it) == args.end()) return std::nullopt;
    return *std::next(it);
}

std::optional<std::string> argValue(std::string_view name) {
    return argValue(args(), name);
}

std::optional<std::string> usageError(const std::vector<std::string>& args) {
    // "--fetch-catalog" is the tray's own child doing the catalog download.
    static constexpr std::string_view kFlags[] = {
        "--selftest", "--detect", "--demo", "--version", "--help", "--fetch-catalog", "-h"};
    // "-session" is what Qt adds when a session manager restarts the tray.
    static constexpr std::string_view kWithValue[] = {"--catalog",  "--render", "--grade",
                                                      "--modality", "--intent", "-session"};
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (std::find(std::begin(kFlags), std::end(kFlags), a) != std::end(kFlags)) continue;
        if (std::find(std::begin(kWithValue), std::end(kWithValue), a) != std::end(kWithValue)) {
            if (i + 1 == args.size()) return "varnhold: option " + a + " needs a value";
            ++i; // a value is whatever follows, even when it starts with "--"
            continue;
        }
        if (a.starts_with("-")) return "varnhold: unknown option '" + a + "'";
        return "varnhold: unexpected argument '" + a + "'";
    }
    return std::nullopt;
}

bool hasFlag(const std::vector<std::string>& args, std::string_view flag) {
    return std::find(args.begin(), args.end(), flag) != args.end();
}

Environment environmentFrom(char** envp) {
    Environment env;
    for (char** p = envp; p && *p; ++p) {
        std::string_view entry(*p);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        // The first definition of a name wins, as getenv() sees it.
        env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return env;
}

const Environment& kEnv() {
    static const Environment snapshot = environmentFrom(environ);
    return snapshot;
}

bool kNoPersist() {
    static const bool value = kEnv().contains("BRINDO_APP_NO_PERSIST");
    return value;
}

bool kNoOpen() {
    static const bool value = kEnv().contains("BRINDO_APP_NO_OPEN");
    return value;
}

} // namespace varnhold::launcher
