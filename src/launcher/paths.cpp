/*
 * Works out the directories the launcher uses and runs shell commands for it. The functions ending
 * in From take the environment as an argument, and their short forms pass kEnv(), so each rule is
 * written once. Both the home check and the cache path build on homeFrom.
 */
#include "launcher/paths.h"

#include <pwd.h>
#include <unistd.h>

#include "util/files.h"
#include "util/process.h"

namespace varnhold::launcher {

std::filesystem::path homeFrom(const Environment& env) {
    if (auto it = env.find("HOME"); it != env.end() && !it->second.empty()) return it->second;
    // The entry points into storage owned by the C library; returning it as a path copies the
    // text.
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return pw->pw_dir;
    return "/";
}

std::filesystem::path home() {
    return homeFrom(kEnv());
}

std::optional<std::string> homeProblemFrom(const Environment& env) {
    // Only a relative HOME is rejected here. An empty one passes on to homeFrom, which falls back
    // to the password database.
    if (auto it = env.find("HOME");
        it != env.end() && !it->second.empty() && it->second.front() != '/')
        return "HOME is not an absolute path (\"" + it->second +
               "\"); set it to your home directory";
    const auto dir = homeFrom(env);
    // The error_code overloads report a failed lookup as false instead of throwing.
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return std::nullopt;
    const bool there = std::filesystem::exists(dir, ec);
    return "the home directory " + dir.string() +
           (there ? " is not a directory" : " does not exist") +
           "; set HOME to your home directory";
}

std::optional<std::string> homeProblem() {
    return homeProblemFrom(kEnv());
}

std::filesystem::path brindoHome() {
    return home() / ".brindo";
}

std::filesystem::path catalogCacheDirFrom(const Environment& env) {
    const auto it = env.find("XDG_CACHE_HOME");
    return files::xdgBaseDir(it == env.end() ? nullptr : it->second.c_str(), homeFrom(env),
                             ".cache") /
           "varnhold";
}

std::filesystem::path catalogCacheDir() {
    return catalogCacheDirFrom(kEnv());
}

int sh(const std::string& command) {
    const auto r = process::run({"/bin/sh", "-lc", command});
    switch (r.ending) {
    case process::Ending::exited:
        return r.code;
    // A command ended by SIGKILL (9) gives 137.
    case process::Ending::killed:
        return 128 + r.code;
    default:
        return -1;
    }
}

bool hasPython3() {
    return sh("command -v python3 >/dev/null 2>&1") == 0;
}

std::filesystem::path executableDir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path(ec);
    return exe.parent_path();
}

std::filesystem::path resourceDir() {
    // Goes one level up from the executable's directory: /usr/bin gives /usr/share/varnhold.
    return (executableDir().parent_path() / "share" / "varnhold").lexically_normal();
}

} // namespace varnhold::launcher
