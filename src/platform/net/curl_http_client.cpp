/*
 * Sends HTTP requests through libcurl's easy interface and splits URLs with its URL parser. A send
 * resets the calling thread's handle, sets every option anew and blocks in the transfer, while
 * libcurl calls back into onData and onProgress. Both callbacks share the Transfer on the sender's
 * stack, which gathers the body and can end the transfer early. A transfer that fails or is ended
 * yields nullopt, but an HTTP error status is still a response.
 */
#include "platform/net/curl_http_client.h"

#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "platform/net/url.h"

namespace varnhold::net {
namespace {

struct Transfer {
    std::string body;
    bool tooLarge = false;
    const platform::StopSignal* stop = nullptr;
};

// The size is checked before appending, so the body never grows past kMaxBodyBytes; a body of
// exactly that size still passes.
size_t onData(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->body.size() + n > CurlHttpClient::kMaxBodyBytes) {
        t->tooLarge = true;
        return 0; // aborts the transfer
    }
    t->body.append(data, n);
    return n;
}

// A nonzero return aborts the transfer. libcurl also calls this while no data arrives, so a stop
// request ends a stalled transfer too.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    return t->stop && t->stop->stopRequested() ? 1 : 0;
}

struct HandleDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

// The global setup runs once per process, before the first handle is made. Each thread then keeps
// its own handle until it exits, since an easy handle must not be used by two threads at once.
CURL* threadHandle() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    thread_local std::unique_ptr<CURL, HandleDeleter> handle(curl_easy_init());
    return handle.get();
}

} // namespace

std::optional<platform::HttpResponse> CurlHttpClient::send(const platform::HttpRequest& request) {
    CURL* h = threadHandle();
    if (!h) return std::nullopt;
    // Drops the options of the last request, whose callback pointers led to a Transfer that is
    // gone, but keeps open connections for reuse.
    curl_easy_reset(h);

    Transfer transfer;
    transfer.stop = request.stop;
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers)
        headers = curl_slist_append(headers, (name + ": " + value).c_str());
    // No "Expect: 100-continue" round trip before large bodies.
    headers = curl_slist_append(headers, "Expect:");

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A loopback address is reached directly, never through a proxy from the
    // environment: plain http is allowed there only because it stays on this machine.
    if (UrlParts parts; curlParseUrl(request.url, parts) && isLoopbackHost(parts.host))
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    // Keeps libcurl from using signals for its timeouts, which would not work with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    // Without this libcurl never calls onProgress, and a stop request would go unnoticed.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    static const std::string kNoBody;
    if (request.method == "POST") {
        // libcurl keeps only the pointer to the body, so the text must live until the transfer
        // ends; hence the static empty string. The size is given separately, so a body may hold
        // NUL bytes.
        const std::string& body = request.body ? *request.body : kNoBody;
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else if (request.method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The list must outlive the transfer, which reads it, so it is freed only here.
    curl_slist_free_all(headers);
    if (rc != CURLE_OK || transfer.tooLarge) return std::nullopt;
    return platform::HttpResponse{status, std::move(transfer.body)};
}

std::optional<platform::UrlParts> CurlHttpClient::parseUrl(const std::string& url) {
    UrlParts parts;
    if (!curlParseUrl(url, parts)) return std::nullopt;
    return parts;
}

bool curlParseUrl(const std::string& url, UrlParts& out) {
    CURLU* h = curl_url();
    if (!h) return false;
    bool ok = false;
    // The flag lets schemes that libcurl cannot fetch parse too, so the caller sees the scheme and
    // can judge it.
    if (curl_url_set(h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        if (curl_url_get(h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(h, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
            std::string hostText(host);
            // An IPv6 host comes in brackets: "[::1]" becomes "::1".
            if (hostText.size() >= 2 && hostText.front() == '[' && hostText.back() == ']')
                hostText = hostText.substr(1, hostText.size() - 2);
            out = {scheme, hostText};
            ok = true;
        }
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(h);
    return ok;
}

} // namespace varnhold::net
