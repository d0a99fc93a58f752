#include "util/base64.h"

#include <resolv.h>

namespace varnhold::text {

std::string base64Encode(std::string_view bytes) {
    // The C library's resolver encoder: no table of our own, and nothing to
    // load for it.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = b64_ntop(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                           out.data(), out.size());
    if (n < 0) return {};
    out.resize(static_cast<std::size_t>(n));
    return out;
}

} // namespace varnhold::text
