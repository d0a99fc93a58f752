// The HTTP part of varnhold: libcurl behind HttpClient, and its URL parser.
// Loaded on first use (platform/net/http_loader.h, platform/net/url.h), so
// that the processes that never go online never map libcurl, its TLS stack
// and libcrypto.
#include <new>

#include <curl/curl.h>

#include "platform/net/curl_http_client.h"
#include "platform/net/url.h"

#define VARNHOLD_EXPORT extern "C" __attribute__((visibility("default")))

// A new client, owned by the caller; nullptr when out of memory.
VARNHOLD_EXPORT varnhold::platform::HttpClient* varnhold_http_client_new() {
    return new (std::nothrow) varnhold::net::CurlHttpClient();
}

// The scheme and host of an absolute URL, as libcurl reads it; false when
// it is not one.
VARNHOLD_EXPORT bool varnhold_parse_url(const std::string& url, varnhold::net::UrlParts& out) {
    return varnhold::net::curlParseUrl(url, out);
}
