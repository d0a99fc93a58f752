#include "util/base64.h"

namespace varnhold::text {

std::string base64Encode(std::string_view bytes) {
    // Our own table: the C library's encoder lives in libresolv, one more
    // library for every start to map for a few lines of code.
    static constexpr char kTable[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out(4 * ((bytes.size() + 2) / 3), '=');
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    char* o = out.data();
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3, o += 4) {
        const unsigned v = p[i] << 16 | p[i + 1] << 8 | p[i + 2];
        o[0] = kTable[v >> 18];
        o[1] = kTable[v >> 12 & 63];
        o[2] = kTable[v >> 6 & 63];
        o[3] = kTable[v & 63];
    }
    if (const std::size_t rest = bytes.size() - i) { // the '=' are there already
        const unsigned v = p[i] << 16 | (rest == 2 ? p[i + 1] << 8 : 0);
        o[0] = kTable[v >> 18];
        o[1] = kTable[v >> 12 & 63];
        if (rest == 2) o[2] = kTable[v >> 6 & 63];
    }
    return out;
}

} // namespace varnhold::text
