#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "build_config.h"

// Process-wide values: set once at start-up, read everywhere.
namespace varnhold::launcher {

using config::kBundleID;
using config::kCatalogURL;
using config::kConnectURL;
using config::kVersion;

using Environment = std::map<std::string, std::string, std::less<>>;

// Stores the command line; called first thing in main.
void setArgs(int argc, char** argv);

// The command line as given, the program path at index 0.
const std::vector<std::string>& args();

// The element after the first one equal to `name`; nullopt when `name` is
// absent or last.
std::optional<std::string> argValue(const std::vector<std::string>& args, std::string_view name);
std::optional<std::string> argValue(std::string_view name);

// True when some element equals `flag` exactly.
bool hasFlag(const std::vector<std::string>& args, std::string_view flag);

// The environment as it was at first use; later changes are not seen.
const Environment& kEnv();

// The variable is set, whatever its value (an empty value counts).
bool kNoPersist();
bool kNoOpen();

// Builds an Environment from an envp-style array.
Environment environmentFrom(char** envp);

} // namespace varnhold::launcher
