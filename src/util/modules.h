#pragma once

#include <string>

namespace varnhold::modules {

// The part of the program that speaks HTTP (libcurl and its TLS stack) and
// encodes Base64 (libcrypto, which that stack maps anyway). Kept out of the
// executable so that processes that never go online never load them.
inline constexpr const char* kHttpModule = "libvarnhold_http.so";

// `symbol` of the module `file`, loaded on first call and kept for the life
// of the process. `file` is found through the caller's run path (the
// program's private module directory). nullptr when the module or the symbol
// is missing; `error`, when given, then says why.
void* symbol(const char* file, const char* name, std::string* error = nullptr);

} // namespace varnhold::modules
