#pragma once

#include <filesystem>
#include <string>

#include "platform/http_client.h"

namespace varnhold::launcher {

inline constexpr std::size_t kCatalogDownloadLimit = 8u << 20;

// Fetches the published catalog and, when the answer is an HTTP 200 whose
// whole body decodes and lists at least one app, stores it as
// `dir`/app-catalog.json for the next launch. Only https addresses are
// fetched; bodies over 8 MiB are dropped; the file is replaced atomically.
// Failures leave the previous file alone and are not reported. Blocking.
void refreshRemoteCatalog(platform::HttpClient& http, const std::string& url,
                          const std::filesystem::path& dir, const platform::StopSignal* stop);

// The argument that makes the program do that download and exit.
inline constexpr const char* kFetchCatalogFlag = "--fetch-catalog";

// Runs `program` with kFetchCatalogFlag (no shell, our environment) and
// waits for it: the tray's download goes through a process of its own, so
// the tray itself loads the HTTP part only for a grade. A stop ends the
// child and the wait. False when the child could not be started. Blocking.
bool refreshRemoteCatalogInChild(const std::filesystem::path& program,
                                 const platform::StopSignal* stop);

} // namespace varnhold::launcher
