#!/usr/bin/env bash
# Configures and builds (pass extra CMake options as arguments):
#   build.sh [OPTIONS]            every target into build/ (RelWithDebInfo, tests included)
#   build.sh --release [OPTIONS]  the program and its modules into build-release/
#                                 (Release, stripped, no tests: what start.sh runs)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ "${1:-}" = "--release" ]; then
  shift
  dir="${VARNHOLD_RELEASE_DIR:-$root/build-release}"
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVARNHOLD_BUILD_TESTS=OFF -DVARNHOLD_BUILD_BENCH=OFF "$@" >/dev/null
  cmake --build "$dir" --target varnhold
else
  cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$root/build"
fi
