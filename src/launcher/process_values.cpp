/*
 * Keeps the command line and the environment in function-local statics and answers lookups over
 * them. setArgs() fills the list that args() and the one-parameter argValue() read, so it has to
 * run before them; until then the list is empty. The environment is copied on the first kEnv()
 * call, and both switches are worked out from that copy.
 */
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
    // The next element is taken as it stands, even when it looks like a flag: {"app", "--catalog",
    // "--detect"} gives "--detect" for "--catalog".
    if (it == args.end() || std::next(it) == args.end()) return std::nullopt;
    return *std::next(it);
}

std::optional<std::string> argValue(std::string_view name) {
    return argValue(args(), name);
}

bool hasFlag(const std::vector<std::string>& args, std::string_view flag) {
    return std::find(args.begin(), args.end(), flag) != args.end();
}

Environment environmentFrom(char** envp) {
    Environment env;
    for (char** p = envp; p && *p; ++p) {
        std::string_view entry(*p);
        // Splits at the first '=', so "A=b=c" gives A the value "b=c".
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
