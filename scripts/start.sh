#!/usr/bin/env bash
# Sets up, builds and starts the companion; arguments go to varnhold.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
exec "$root/build/bin/varnhold" "$@"
