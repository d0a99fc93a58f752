#include "util/base64.h"

#include <iostream>

#include "util/modules.h"

namespace varnhold::text {
namespace {

// Writes the encoding of `size` bytes to `out`, which holds 4 * ((size + 2) / 3)
// bytes; returns the number written.
using Encoder = std::size_t (*)(const char* bytes, std::size_t size, char* out);

Encoder encoder() {
    static const Encoder loaded = [] {
        std::string why;
        auto fn = reinterpret_cast<Encoder>(
            modules::symbol(modules::kHttpModule, "varnhold_base64_encode", &why));
        if (!fn) std::cerr << "varnhold: cannot load the HTTP part: " << why << '\n';
        return fn;
    }();
    return loaded;
}

} // namespace

std::string base64Encode(std::string_view bytes) {
    const Encoder encode = encoder();
    if (!encode) return {};
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    out.resize(encode(bytes.data(), bytes.size(), out.data()));
    return out;
}

} // namespace varnhold::text
