#include "util/base64.h"

#include <openssl/evp.h>

namespace varnhold::text {

std::string base64Encode(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    // EVP_EncodeBlock takes an int length; encode in slices that fit.
    constexpr std::size_t kSlice = 3u << 20; // a multiple of 3, so no padding mid-way
    std::size_t written = 0;
    for (std::size_t pos = 0; pos < bytes.size(); pos += kSlice) {
        const std::size_t n = std::min(kSlice, bytes.size() - pos);
        written += static_cast<std::size_t>(
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                            reinterpret_cast<const unsigned char*>(bytes.data() + pos),
                            static_cast<int>(n)));
    }
    out.resize(written);
    return out;
}

} // namespace varnhold::text
