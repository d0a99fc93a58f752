#pragma once

#include <memory>

#include "session/session.h"

namespace varnhold::launcher {

using DesktopFactory = std::unique_ptr<session::Desktop> (*)(const session::Options&);

// --detect with the desktop `open` builds: prints the line and exits.
int runProbe(int argc, char** argv, DesktopFactory open);

} // namespace varnhold::launcher
