/*
 * Reports which of four tools have configuration under the home directory, and which of those
 * files mention the Quorvel entry. present() only tests that paths exist, while wired() reads the
 * files and searches their text without parsing it. Nothing is cached, so each call looks at the
 * disk again.
 */
#include "detection/harness_config.h"

#include "util/files.h"
#include "util/unicode.h"

namespace varnhold::detection::HarnessConfig {
namespace {

// Far beyond any real configuration file; read on every refresh.
constexpr std::size_t kConfigReadLimit = 16u << 20;

// Missing, unreadable, directory or non-UTF-8 files read as empty text.
std::string textOf(const std::filesystem::path& path) {
    auto bytes = files::readFile(path, kConfigReadLimit);
    if (!bytes || !text::isValidUtf8(*bytes)) return {};
    return std::move(*bytes);
}

// Empty text holds none of the markers, so a file textOf() could not read counts as not wired.
bool has(const std::string& text, const char* marker) {
    return text.find(marker) != std::string::npos;
}

} // namespace

std::filesystem::path codexHome(const std::filesystem::path& home, const platform::EnvLookup& env) {
    if (auto dir = env("CODEX_HOME"); dir && !dir->empty()) return *dir;
    return home / ".codex";
}

StringSet present(const std::filesystem::path& home, const platform::EnvLookup& env) {
    StringSet keys;
    if (files::exists(home / ".claude") || files::exists(home / ".claude.json"))
        keys.insert("claude");
    if (files::exists(codexHome(home, env))) keys.insert("codex");
    if (files::exists(home / ".openclaw")) keys.insert("openclaw");
    if (files::exists(home / ".cursor")) keys.insert("cursor");
    return keys;
}

StringSet wired(const std::filesystem::path& home, const platform::EnvLookup& env) {
    StringSet keys;
    const std::string claude = textOf(home / ".claude/settings.json");
    // The two markers in settings.json count only together, though they may be anywhere in it;
    // .mcp.json is enough by itself.
    if ((has(claude, "validate.py") && has(claude, "--harness claude")) ||
        has(textOf(home / ".mcp.json"), "quorvel"))
        keys.insert("claude");
    // The closing bracket is part of the marker, so a sub-table such as [mcp_servers.quorvel.env]
    // alone does not match.
    if (has(textOf(codexHome(home, env) / "config.toml"), "[mcp_servers.quorvel]"))
        keys.insert("codex");
    if (has(textOf(home / ".openclaw/openclaw.json"), "quorvel")) keys.insert("openclaw");
    if (has(textOf(home / ".cursor/mcp.json"), "quorvel")) keys.insert("cursor");
    return keys;
}

} // namespace varnhold::detection::HarnessConfig
