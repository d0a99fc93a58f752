#!/usr/bin/env bash
# Installs the larger set of real applications (Debian 12), builds and runs
# the app matrix over every installed one, then prints the table it wrote to
# build/app-matrix.md. Needs root for apt-get; pass --no-install to skip it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
apps=(kate konsole emacs abiword gnumeric krita featherpad libreoffice-writer firefox-esr
  chromium gimp inkscape thunderbird)
if [[ "${1:-}" != "--no-install" ]]; then
  sudo=""
  [[ "$(id -u)" -eq 0 ]] || sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${apps[@]}"
fi
"$root/scripts/build.sh" -DVARNHOLD_WERROR=ON
cd "$root/build"
rm -rf app-matrix.d app-matrix.md
status=0
ctest --output-on-failure -R '^Apps/AppMatrix\.' || status=$?
cat app-matrix.md
exit "$status"
