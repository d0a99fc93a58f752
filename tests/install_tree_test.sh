#!/usr/bin/env bash
# cmake --install into a fresh prefix; the installed tree must run on its own.
set -euo pipefail
build="$1"
modules="$2"   # the private module directory, relative to the prefix
prefix="$(mktemp -d)"
fake=""
trap '[ -z "$fake" ] || kill "$fake" 2>/dev/null; rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/varnhold "$modules/libvarnhold_gui.so" "$modules/libvarnhold_http.so" "$modules/libvarnhold_probe.so" \
         "$modules/libvarnhold_x11_probe.so" "$modules/libvarnhold_gnome_probe.so" share/varnhold/app-catalog.json \
         share/varnhold/brindo.png share/varnhold/kit/validate.py share/varnhold/kit/brindo_install.py \
         share/varnhold/kit/standing/policy.md \
         share/applications/app.varnhold.Companion.desktop; do
  [ -e "$prefix/$f" ] || { echo "missing $f"; exit 1; }
done
[ -x "$prefix/share/varnhold/kit/validate.py" ] || { echo "validate.py is not executable"; exit 1; }
# KWin authorises by the entry's Exec being the program's full path.
grep -qx "Exec=$prefix/bin/varnhold" "$prefix/share/applications/app.varnhold.Companion.desktop" ||
  { echo "the menu entry does not start $prefix/bin/varnhold"; exit 1; }
HOME="$prefix" "$prefix/bin/varnhold" --selftest >/dev/null
out="$(cd "$prefix" && env -u DISPLAY HOME="$prefix" "$prefix/bin/varnhold" --render r.png)"
case "$out" in "rendered -> r.png (720x"*) ;; *) echo "render from the installed tree: $out"; exit 1 ;; esac
# A grade loads the HTTP module through the executable's run path.
src="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
python3 "$src/fake_eval_service.py" >"$prefix/port" 2>/dev/null &
fake=$!
for _ in $(seq 200); do [ -s "$prefix/port" ] && break; sleep 0.05; done
port="$(head -1 "$prefix/port")"
echo "notes" > "$prefix/notes.md"
line="$(HOME="$prefix" BRINDO_API_BASE="http://127.0.0.1:$port" BRINDO_API_KEY=k \
  "$prefix/bin/varnhold" --grade "$prefix/notes.md")" || { echo "grade from the installed tree: $line"; exit 1; }
case "$line" in '{"band":"route_to_fix"'*) ;; *) echo "grade from the installed tree: $line"; exit 1 ;; esac
echo "installed tree passes"
