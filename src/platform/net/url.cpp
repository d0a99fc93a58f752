#include "platform/net/url.h"

#include "util/modules.h"

namespace varnhold::net {

std::optional<UrlParts> parseUrl(const std::string& url) {
    // libcurl's parser, so that we read a URL as the client that sends it does.
    using Parse = bool (*)(const std::string&, UrlParts&);
    static const auto parse =
        reinterpret_cast<Parse>(modules::symbol(modules::kHttpModule, "varnhold_parse_url"));
    UrlParts parts;
    if (!parse || !parse(url, parts)) return std::nullopt;
    return parts;
}

} // namespace varnhold::net
