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

} // namespace varnhold::files
