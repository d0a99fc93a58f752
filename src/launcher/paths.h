#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "launcher/process_values.h"

namespace varnhold::launcher {

// `HOME` from `env` when set and not empty (taken as it stands), else the
// password database's home directory of the current user, else "/".
std::filesystem::path homeFrom(const Environment& env);

// homeFrom(kEnv()).
std::filesystem::path home();

// Why the home of `env` cannot be used by a mode that writes into it or reads
// the user's files there: HOME is a relative path, or the directory is not
// there (it is never created). nullopt when it can be used.
std::optional<std::string> homeProblemFrom(const Environment& env);
std::optional<std::string> homeProblem();

// home()/.brindo; not created here.
std::filesystem::path brindoHome();

// Where downloaded data is cached: $XDG_CACHE_HOME/varnhold when that is an
// absolute path, else ~/.cache/varnhold; not created here.
std::filesystem::path catalogCacheDirFrom(const Environment& env);
std::filesystem::path catalogCacheDir();

// Runs `command` through `/bin/sh -lc`, inheriting standard streams and the
// environment; blocks until it ends. For our own fixed scripts only: nothing
// from outside goes into `command` unquoted. Returns its exit status, 128 + the
// signal number when a signal ended it (as the shell reports that), or -1 when
// the shell cannot be started.
int sh(const std::string& command);

bool hasPython3();

// The directory of the running executable (symbolic links resolved).
std::filesystem::path executableDir();

// The read-only resources: <prefix>/share/varnhold beside <prefix>/bin.
std::filesystem::path resourceDir();

} // namespace varnhold::launcher
