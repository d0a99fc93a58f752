#!/usr/bin/env bash
# Builds the Debian package of this release (its dependencies from
# dpkg-shlibdeps here) into build/ (or $VARNHOLD_BUILD_DIR) and, with --check,
# lints it (lintian, appstreamcli, desktop-file-validate), installs it on this
# machine, runs the installed `varnhold --selftest` and removes it again.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${VARNHOLD_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" --program
# The version changes with every commit: only this build's package stays.
rm -f "$dir"/varnhold_*_amd64.deb "$dir"/varnhold-dbgsym_*_amd64.ddeb
(cd "$dir" && cpack -G DEB >/dev/null)
deb="$(ls "$dir"/varnhold_*_amd64.deb)"
echo "built $deb ($(. /etc/os-release && echo "$PRETTY_NAME"))"
dpkg-deb -f "$deb" Depends | sed 's/^/  Depends: /'
if [ "${1:-}" = "--check" ]; then
  # No error and no warning from lintian.
  lintian --fail-on error,warning "$deb" || { echo "lintian found problems in $deb"; exit 1; }
  appstreamcli validate --no-net --explain "$root/resources/app.varnhold.Companion.metainfo.xml"
  desktop-file-validate "$root/resources/app.varnhold.Companion.desktop"
  sudo_cmd=(); [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  if dpkg-query -W -f='${Status}' varnhold 2>/dev/null | grep -q 'install ok installed'; then
    echo "varnhold is already installed here; not replacing it (package check skipped)"; exit 0
  fi
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y "$deb" >/dev/null
  trap 'DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get purge -y varnhold >/dev/null' EXIT
  /usr/bin/varnhold --selftest
  # The version apt compares is the one the program and its changelog show.
  version="$(dpkg-query -W -f='${Version}' varnhold)"
  [ "$(/usr/bin/varnhold --version)" = "varnhold $version" ] ||
    { echo "package $version, but: $(/usr/bin/varnhold --version)"; exit 1; }
  zcat /usr/share/doc/varnhold/changelog.gz | sed -n 1p | grep -qF "varnhold ($version)" ||
    { echo "the changelog has no entry for $version"; exit 1; }
  [ -f /usr/share/applications/app.varnhold.Companion.desktop ]
  [ -f /usr/share/icons/hicolor/256x256/apps/app.varnhold.Companion.png ]
  module="$(dpkg -L varnhold | grep '/libvarnhold_gui\.so$')"
  case "$module" in /usr/lib/*/varnhold/libvarnhold_gui.so) [ -f "$module" ] ;; *) echo "desktop module at '$module'"; exit 1 ;; esac
  [ -f "$(dirname "$module")/libvarnhold_http.so" ]
  [ -f /usr/share/icons/hicolor/scalable/apps/app.varnhold.Companion.svg ]
  [ -f /usr/share/metainfo/app.varnhold.Companion.metainfo.xml ]
  man -l /usr/share/man/man1/varnhold.1.gz >/dev/null
  env -u DISPLAY /usr/bin/varnhold --render /tmp/varnhold-package-check.png
  rm -f /tmp/varnhold-package-check.png
  echo "installed package passes its self-test"
fi
