#!/usr/bin/env bash
# cmake --install into a fresh prefix; the installed tree must run on its own.
set -euo pipefail
build="$1"
modules="$2"   # the private module directory, relative to the prefix
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/varnhold "$modules/libvarnhold_gui.so" share/varnhold/app-catalog.json share/varnhold/brindo.png \
         share/varnhold/kit/validate.py share/varnhold/kit/brindo_install.py share/varnhold/kit/standing/policy.md \
         share/applications/app.varnhold.Companion.desktop; do
  [ -e "$prefix/$f" ] || { echo "missing $f"; exit 1; }
done
[ -x "$prefix/share/varnhold/kit/validate.py" ] || { echo "validate.py is not executable"; exit 1; }
HOME="$prefix" "$prefix/bin/varnhold" --selftest >/dev/null
out="$(cd "$prefix" && env -u DISPLAY HOME="$prefix" "$prefix/bin/varnhold" --render r.png)"
case "$out" in "rendered -> r.png (720x"*) ;; *) echo "render from the installed tree: $out"; exit 1 ;; esac
echo "installed tree passes"
