// The HTTP part of varnhold: libcurl behind HttpClient, and the Base64
// encoder of what is sent. Loaded on first use (platform/net/http_loader.h,
// util/base64.h), so that the processes that never go online never map
// libcurl, its TLS stack and libcrypto.
#include <algorithm>
#include <new>

#include <curl/curl.h>
#include <openssl/evp.h>

#include "platform/net/curl_http_client.h"
#include "platform/net/url.h"

#define VARNHOLD_EXPORT extern "C" __attribute__((visibility("default")))

// A new client, owned by the caller; nullptr when out of memory.
VARNHOLD_EXPORT varnhold::platform::HttpClient* varnhold_http_client_new() {
    return new (std::nothrow) varnhold::net::CurlHttpClient();
}

// Encodes `size` bytes into `out` (room for 4 * ((size + 2) / 3) bytes);
// returns the number of bytes written.
VARNHOLD_EXPORT std::size_t varnhold_base64_encode(const char* bytes, std::size_t size, char* out) {
    // EVP_EncodeBlock takes an int length; encode in slices that fit.
    constexpr std::size_t kSlice = 3u << 20; // a multiple of 3, so no padding mid-way
    std::size_t written = 0;
    for (std::size_t pos = 0; pos < size; pos += kSlice) {
        const std::size_t n = std::min(kSlice, size - pos);
        written += static_cast<std::size_t>(EVP_EncodeBlock(
            reinterpret_cast<unsigned char*>(out + written),
            reinterpret_cast<const unsigned char*>(bytes + pos), static_cast<int>(n)));
    }
    return written;
}

// The scheme and host of an absolute URL, as libcurl reads it; false when
// it is not one.
VARNHOLD_EXPORT bool varnhold_parse_url(const std::string& url, varnhold::net::UrlParts& out) {
    return varnhold::net::curlParseUrl(url, out);
}
