// Any bytes as a .desktop file.
#include <cstdint>
#include <string_view>

#include "platform/linux/desktop_entries.h"

// Parses the input as an entry against a locale list built once, then splits its first 64 bytes as
// a locale; results are dropped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static const std::vector<std::string> locales =
        varnhold::xdg::localeCandidates("de_AT.UTF-8@euro");
    (void)varnhold::xdg::parseDesktopEntry(text, "fuzz", locales);
    (void)varnhold::xdg::localeCandidates(std::string(text.substr(0, 64)));
    return 0;
}
