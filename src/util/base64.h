#pragma once

#include <string>
#include <string_view>

namespace varnhold::text {

// Standard Base64 (RFC 4648) with padding, no line breaks. The encoder lives
// in the HTTP module (whatever is encoded here is about to be sent), which is
// loaded on the first call; empty, with one line on standard error, when that
// module cannot be loaded.
std::string base64Encode(std::string_view bytes);

} // namespace varnhold::text
