#pragma once

#include <filesystem>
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
};

// `--grade <file> [--modality M] [--intent TEXT]`: grades one file and prints
// one JSON line. Returns 0 for a verdict from a summary, 1 for a failure
// verdict, 2 for a usage error.
int runGradeCommand(const std::vector<std::string>& args, const GradeCommandIo& io);

} // namespace varnhold::launcher
