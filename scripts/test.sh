#!/usr/bin/env bash
# Sets up, builds with warnings as errors and runs every test.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" -DVARNHOLD_WERROR=ON
cd "$root/build"
ctest --output-on-failure --no-tests=error -j "$(nproc)"
# The suite under ThreadSanitizer (threaded parts) and ASan + UBSan (all of it).
"$root/scripts/sanitize.sh"
# The Debian package: built, installed, its self-test run, removed.
"$root/scripts/package.sh" --check
