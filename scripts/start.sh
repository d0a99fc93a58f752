#!/usr/bin/env bash
# Sets up, builds and starts the companion; arguments go to varnhold.
# Installs only what building and running need, and builds the program alone
# (no tests), in Release and stripped, into build-release/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh" --run
"$root/scripts/build.sh" --release
exec "$root/build-release/bin/varnhold" "$@"
