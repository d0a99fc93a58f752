#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace varnhold::launcher {

struct HistoryCommandIo {
    std::filesystem::path file; // the history database
    std::ostream& out;
    std::ostream& err;
    bool terminal; // `out` is a terminal: a table instead of JSON lines
};

// `--history [--app ID] [--limit N] [--json]` prints the newest verdicts,
// oldest of them first; `--history --csv FILE` writes them to FILE. Returns
// 0, 1 when the history cannot be read or FILE written, 2 for a usage error.
int runHistoryCommand(const std::vector<std::string>& args, const HistoryCommandIo& io);

} // namespace varnhold::launcher
