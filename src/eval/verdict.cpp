/*
 * Maps bands to their stored texts, to a pass or fail answer and to a sort order. parse compares
 * against rawValue, so each spelling lives in one place, but a new band must also join the list in
 * parse, or its own text would read as unknown.
 */
#include "eval/verdict.h"

#include "util/unicode.h"

namespace varnhold::eval::BandOps {

// "SHIP" gives ship; absent, empty or unlisted text gives unknown, which does not clear.
Band parse(const std::optional<std::string>& text) {
    if (!text) return Band::unknown;
    const std::string lower = text::toLower(*text);
    for (Band b : {Band::ship, Band::route_to_fix, Band::quarantine, Band::block})
        if (lower == rawValue(b)) return b;
    return Band::unknown;
}

std::string_view rawValue(Band band) {
    switch (band) {
    case Band::ship:
        return "ship";
    case Band::route_to_fix:
        return "route_to_fix";
    case Band::quarantine:
        return "quarantine";
    case Band::block:
        return "block";
    case Band::unknown:
        return "unknown";
    }
    return "unknown";
}

bool clears(Band band) {
    return band == Band::ship;
}

int rank(Band band) {
    switch (band) {
    case Band::block:
        return 0;
    case Band::quarantine:
        return 1;
    case Band::route_to_fix:
        return 2;
    case Band::ship:
        return 3;
    case Band::unknown:
        return -1;
    }
    return -1;
}

} // namespace varnhold::eval::BandOps
