#!/usr/bin/env bash
# Configures and builds (pass extra CMake options as arguments):
#   build.sh [OPTIONS]            every target into build/ (RelWithDebInfo, tests included)
#   build.sh --program [OPTIONS]  into build/ only what the package holds (src/ and
#                                 resources/): what scripts/package.sh packs
#   build.sh --release [OPTIONS]  the program and its modules into build-release/
#                                 (Release, stripped, no tests: what start.sh runs)
# VARNHOLD_BUILD_DIR names another directory than build/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${VARNHOLD_BUILD_DIR:-$root/build}"
case "${1:-}" in
  --release)
    shift
    dir="${VARNHOLD_RELEASE_DIR:-$root/build-release}"
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DVARNHOLD_BUILD_TESTS=OFF -DVARNHOLD_BUILD_BENCH=OFF "$@" >/dev/null
    cmake --build "$dir" --target varnhold
    ;;
  --program)
    shift
    # The install (and so cpack) then packs what is built instead of building
    # every test first.
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON "$@" >/dev/null
    cmake --build "$dir" --target src/all resources/all
    ;;
  *)
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    cmake --build "$dir"
    ;;
esac
