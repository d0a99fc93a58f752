#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varnhold::files {

// The whole content of a regular file (symbolic links followed); nullopt when
// it is missing, unreadable or not a regular file.
std::optional<std::string> readFile(const std::filesystem::path& path);

// True when something exists at `path`, following symbolic links. Never throws.
bool exists(const std::filesystem::path& path);

// Writes `bytes` to a temporary file beside `target` and moves it over
// `target` with `mode`, so a reader sees the old file or the whole new one.
// False (and nothing left behind) when any step fails.
bool writeAtomically(const std::filesystem::path& target, std::string_view bytes, unsigned mode);

// A directory only this user can enter, for short-lived files:
// `runtimeDir`/varnhold when a usable runtime directory is given, else
// /tmp/varnhold-<uid>. Created 0700; refused when something else (a link,
// another user's directory) already sits there.
std::optional<std::filesystem::path> privateDirectory(const std::optional<std::string>& runtimeDir);

} // namespace varnhold::files
