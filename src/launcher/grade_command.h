#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/http_client.h"

namespace varnhold::launcher {

struct GradeCommandIo {
    const platform::EnvLookup& env;
    std::filesystem::path home;
    platform::HttpClient& http;
    platform::Clock& clock;
    std::ostream& out;
    std::ostream& err;
    bool showProgress; // progress lines on `err`, for a person at a terminal
    // Where verdicts are remembered; none keeps nothing.
    std::optional<std::filesystem::path> historyFile = std::nullopt;
    // Readable when the user wants to stop (Ctrl+C); -1 for none.
    int stopFd = -1;
};

// The modality a text file is graded as, by its extension ("text" when unknown).
std::string guessTextModality(const std::filesystem::path& file);
// The shared-mime-info type of a text file by its extension; nullopt when unknown.
std::optional<std::string> textMime(const std::filesystem::path& file);

// `--grade <file> [--modality M] [--intent TEXT]`: grades one file and prints
// one JSON line. Returns 0 for a verdict from a summary, 1 for a failure
// verdict, 2 for a usage error. With `--watch` it then iterates on every save
// of the file, one line per verdict, until `stopFd` is readable (0) or the
// file is removed (1).
int runGradeCommand(const std::vector<std::string>& args, const GradeCommandIo& io);

} // namespace varnhold::launcher
