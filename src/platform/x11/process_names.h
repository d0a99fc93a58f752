#pragma once

#include <filesystem>
#include <string>
#include <unordered_map>

#include "platform/desktop.h"

namespace varnhold::x11 {

// Process names straight from /proc: each process's comm (cut at 15 bytes by
// the kernel) and, where readable, the base name of its executable, lower-cased.
class ProcProcessNames final : public platform::ProcessNames {
public:
    explicit ProcProcessNames(std::filesystem::path proc = "/proc") : m_proc(std::move(proc)) {}
    std::unordered_set<std::string> names() override;

private:
    // What each pid gave last time; a process whose comm is unchanged has
    // not exec'd, so its executable name is reused instead of read again.
    struct Seen {
        std::string comm;
        std::string exeName;
    };
    std::filesystem::path m_proc;
    std::unordered_map<long, Seen> m_seen;
};

// The set entry for one command text: its last path piece, trimmed and
// lower-cased; empty when nothing is left.
std::string processBaseName(std::string_view command);

} // namespace varnhold::x11
