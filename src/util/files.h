#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace varnhold::files {

// The whole content of a regular file (symbolic links followed); nullopt when
// it is missing, unreadable or not a regular file.
std::optional<std::string> readFile(const std::filesystem::path& path);

// True when something exists at `path`, following symbolic links. Never throws.
bool exists(const std::filesystem::path& path);

// A directory only this user can enter, for short-lived files:
// `runtimeDir`/varnhold when a usable runtime directory is given, else
// /tmp/varnhold-<uid>. Created 0700; refused when something else (a link,
// another user's directory) already sits there.
std::optional<std::filesystem::path> privateDirectory(const std::optional<std::string>& runtimeDir);

} // namespace varnhold::files
