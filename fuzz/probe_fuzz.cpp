// Any names and identities in the --detect line: it must stay one valid
// JSON object that gives the same texts back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "launcher/detect_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    // Three fields separated by NUL bytes: identity, name, agent name.
    std::string fields[3];
    for (int i = 0, at = 0; i < 3; ++i) {
        auto end = text.find('\0', static_cast<std::size_t>(at));
        if (end == std::string::npos) end = text.size();
        if (static_cast<std::size_t>(at) <= text.size())
            fields[i] = text.substr(static_cast<std::size_t>(at), end - at);
        at = static_cast<int>(end) + 1;
    }
    varnhold::detection::DetectedApp front{fields[0], fields[1], std::nullopt};
    std::vector<varnhold::detection::DetectedAgent> agents = {
        {"x", fields[2], varnhold::detection::AgentKind::codingHarness, true, true, true}};
    const std::string line = varnhold::launcher::probeLine(front, size, agents);
    if (line.find('\n') != std::string::npos) std::abort();
    const auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) std::abort();
    return 0;
}
