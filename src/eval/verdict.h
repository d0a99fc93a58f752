#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnhold::eval {

enum class Band { ship, route_to_fix, quarantine, block, unknown };

namespace BandOps {
// The band whose raw value equals the lower-cased text; `unknown` otherwise.
Band parse(const std::optional<std::string>& text);
std::string_view rawValue(Band band);
// Only `ship` clears the bar.
bool clears(Band band);
// block 0, quarantine 1, route_to_fix 2, ship 3, unknown -1.
int rank(Band band);
} // namespace BandOps

struct Flaw {
    std::string severity; // upper case
    std::string criterion;
    std::string detail;
    friend bool operator==(const Flaw&, const Flaw&) = default;
};

// The outcome of one grade or iteration; `error` is set on every failure.
struct Verdict {
    Band band = Band::unknown;
    std::optional<double> score;
    std::vector<Flaw> flaws;
    std::optional<std::string> runId;
    bool warming = false;
    std::optional<std::string> error;

    static Verdict failure(std::string text) {
        Verdict v;
        v.error = std::move(text);
        return v;
    }
    friend bool operator==(const Verdict&, const Verdict&) = default;
};

} // namespace varnhold::eval
