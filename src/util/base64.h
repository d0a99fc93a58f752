#pragma once

#include <string>
#include <string_view>

namespace varnhold::text {

// Standard Base64 (RFC 4648) with padding, no line breaks.
std::string base64Encode(std::string_view bytes);

} // namespace varnhold::text
