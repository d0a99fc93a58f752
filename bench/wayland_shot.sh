#!/usr/bin/env bash
# A 3840x2160 window picture under headless sway: ours (bench/wayland_shot,
# the window as a grade takes it) beside `grim -g` of the same rectangle, in
# turns; then the peak memory of each. Then ours alone under headless KWin
# (its ScreenShot2 service; no other tool reads a window there), and under
# headless GNOME Shell (our extension takes it inside the shell; only the
# PNG reaches our process). Prints one
# "name value" line per figure (ms, kB, bytes); a figure whose command failed
# is FAILED.
# Usage: bench/wayland_shot.sh <build> [sway] [kwin] [gnome]   (all three when none is named)
set -euo pipefail
build="$(cd "$1" && pwd)"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="$(mktemp -d)"; chmod 755 "$work"
pids=()
cleanup() { for p in "${pids[@]}"; do kill -- "-$p" 2>/dev/null || kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
. "$root/bench/desktop.sh"
shot="$build/bench/wayland_shot"
fail() { for k in "$@"; do echo "$k FAILED"; done; }
median_rss_kb() {
  local n=$1; shift
  for _ in $(seq "$n"); do max_rss_kb "$@"; done | sort -n |
    awk '/FAILED/ {bad = 1} {a[NR]=$1} END {print bad ? "FAILED" : a[int((NR+1)/2)]}'
}
# The rows of one shot program, run as "$@" (an env and the program): its
# time (10 runs), peak memory (median of 3), the PNG's bytes and its size.
shot_rows() {
  local name=$1; shift
  echo "${name}_shot_ms $(python3 "$root/bench/interleaved_ms.py" 10 "$*")"
  echo "${name}_shot_kb $(median_rss_kb 3 "$@")"
  echo "${name}_shot_png_bytes $("$@" "$work/$name.png" || echo FAILED)"
  echo "${name}_shot_size $(python3 -c 'import struct, sys
d = open(sys.argv[1], "rb").read(24); print("%dx%d" % struct.unpack(">II", d[16:24]))' "$work/$name.png" 2>/dev/null || echo FAILED)"
}
# An editor page over the whole output, as in the X11 row.
for i in $(seq 3000); do echo "    auto value_$i = compute($((i * 37)), \"line of the benchmark document\"); // $((i * i))"; done >"$work/page.txt"
chmod 644 "$work/page.txt"

sway_rows() {
figures=(sway_shot_ms sway_grim_ms sway_shot_kb sway_grim_kb sway_shot_png_bytes sway_grim_png_bytes)
command -v sway >/dev/null && command -v grim >/dev/null && [ -x "$shot" ] || { fail "${figures[@]}"; return; }

# sway refuses root: run it as nobody in a runtime directory nobody owns.
rt="$work/rt"; mkdir -m 700 "$rt"
as=(); [ "$(id -u)" = 0 ] && { chown nobody "$rt"; as=(setpriv --reuid=nobody --regid=nogroup --clear-groups); }
printf 'output * resolution 3840x2160\nxwayland disable\ndefault_border none\n' > "$work/sway.conf"
chmod 644 "$work/sway.conf"
setsid env -i PATH=/usr/bin:/bin HOME="$work" XDG_RUNTIME_DIR="$rt" WLR_BACKENDS=headless \
  WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman "${as[@]}" sway -c "$work/sway.conf" >/dev/null 2>&1 & pids+=($!)
for _ in $(seq 200); do [ -e "$rt/wayland-1" ] && break; sleep 0.05; done
sock=$(ls "$rt"/sway-ipc.*.sock 2>/dev/null | head -1)
[ -n "$sock" ] || { fail "${figures[@]}"; return; }
senv=(env -u DISPLAY XDG_RUNTIME_DIR="$rt" WAYLAND_DISPLAY=wayland-1 SWAYSOCK="$sock" HOME="$work")

setsid "${senv[@]}" GDK_BACKEND=wayland mousepad "$work/page.txt" >/dev/null 2>&1 & pids+=($!)
rect=""
for _ in $(seq 100); do
  rect=$("${senv[@]}" swaymsg -t get_tree 2>/dev/null | python3 -c 'import json, sys
def walk(n):
    if n.get("app_id") in ("mousepad", "org.xfce.mousepad") and n["rect"]["width"] > 1000:
        r = n["rect"]; print("%d,%d %dx%d" % (r["x"], r["y"], r["width"], r["height"])); sys.exit()
    for c in n.get("nodes", []) + n.get("floating_nodes", []): walk(c)
walk(json.load(sys.stdin))' || true)
  [ -n "$rect" ] && break; sleep 0.1
done
[ -n "$rect" ] || { fail "${figures[@]}"; return; }
sleep 1 # until it has drawn at that size

read -r shot_ms grim_ms < <(python3 "$root/bench/interleaved_ms.py" 10 \
  "${senv[*]} $shot" "${senv[*]} grim -g '$rect' $work/grim.png" | paste -sd' ')
echo "sway_shot_ms $shot_ms"
echo "sway_grim_ms $grim_ms"
echo "sway_shot_kb $(median_rss_kb 3 "${senv[@]}" "$shot")"
echo "sway_grim_kb $(median_rss_kb 3 "${senv[@]}" grim -g "$rect" "$work/grim.png")"
echo "sway_shot_png_bytes $("${senv[@]}" "$shot" || echo FAILED)"
"${senv[@]}" grim -g "$rect" "$work/grim.png" && echo "sway_grim_png_bytes $(stat -c %s "$work/grim.png")" ||
  echo "sway_grim_png_bytes FAILED"
}

# KWin: a copy without the file capability, still named kwin_wayland, with
# a bus of its own; our program authorised through a desktop entry, and a
# window rule that maximises the editor.
kwin_rows() {
figures=(kwin_shot_ms kwin_shot_kb kwin_shot_png_bytes kwin_shot_size)
command -v kwin_wayland >/dev/null && command -v dbus-daemon >/dev/null && [ -x "$shot" ] ||
  { fail "${figures[@]}"; return; }
local krt="$work/kwin-rt"; mkdir -m 700 "$krt"; mkdir -p "$work/bin" "$work/data/applications" "$work/config"
cp /usr/bin/kwin_wayland "$work/bin/kwin_wayland"
printf '[Desktop Entry]\nType=Application\nName=Bench shot\nExec=%s\nX-KDE-Wayland-Interfaces=org_kde_plasma_window_management,org_kde_kwin_fake_input\nX-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2\n' \
  "$shot" > "$work/data/applications/varnhold-bench-shot.desktop"
printf '[General]\ncount=1\nrules=1\n\n[1]\nDescription=bench\nwmclass=mousepad\nwmclassmatch=2\nmaximizehoriz=true\nmaximizehorizrule=2\nmaximizevert=true\nmaximizevertrule=2\n' \
  > "$work/config/kwinrulesrc"
local bus="unix:path=$work/bus"
setsid dbus-daemon --session --nofork --nopidfile --address="$bus" >/dev/null 2>&1 & pids+=($!)
for _ in $(seq 100); do [ -e "$work/bus" ] && break; sleep 0.05; done
kenv=(env -u DISPLAY XDG_RUNTIME_DIR="$krt" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config"
  DBUS_SESSION_BUS_ADDRESS="$bus" WAYLAND_DISPLAY=bench HOME="$work")
setsid "${kenv[@]}" "$work/bin/kwin_wayland" --virtual --socket bench --width 3840 --height 2160 >/dev/null 2>&1 & pids+=($!)
for _ in $(seq 200); do [ -e "$krt/bench" ] && break; sleep 0.05; done
setsid "${kenv[@]}" GDK_BACKEND=wayland mousepad "$work/page.txt" >/dev/null 2>&1 & pids+=($!)
local ok=""
for _ in $(seq 100); do "${kenv[@]}" "$shot" "$work/kwin.png" >/dev/null 2>&1 && { ok=1; break; }; sleep 0.1; done
[ -n "$ok" ] || { fail "${figures[@]}"; return; }
sleep 1 # until it has drawn at that size
shot_rows kwin "${kenv[@]}" "$shot"
}

# GNOME: the tests' headless shell at 3840x2160, our extension installed
# for bench/gnome_shot, the editor maximised (3840x2128 below the top bar).
gnome_rows() {
figures=(gnome_shot_ms gnome_shot_kb gnome_shot_png_bytes gnome_shot_size)
local gshot="$build/bench/gnome_shot" holder="$build/bench/gnome_shot_session"
command -v gnome-shell >/dev/null && [ -x "$gshot" ] && [ -x "$holder" ] || { fail "${figures[@]}"; return; }
# It keeps the session up until its input ends, then stops all it started.
coproc GNOME_SESSION { exec "$holder" 3840x2160 "$work/page.txt" "$gshot" 2>"$work/gnome.log"; }
# (Bash drops the names of a coprocess it has reaped already.)
local holder_pid=${GNOME_SESSION_PID:-} from=${GNOME_SESSION[0]:-} to=${GNOME_SESSION[1]:-}
local line genv=(env -u DISPLAY) up=""
[ -n "$holder_pid" ] && pids+=("$holder_pid")
while [ -n "$from" ] && IFS= read -r -t 180 line <&"$from"; do
  [ "$line" = ready ] && { up=1; break; }
  genv+=("$line")
done
if [ -n "$up" ]; then
  sleep 1 # until it has drawn at that size
  shot_rows gnome "${genv[@]}" "$gshot"
else
  sed 's/^/gnome: /' "$work/gnome.log" >&2
  fail "${figures[@]}"
fi
[ -n "$to" ] && exec {to}>&- {from}<&-
[ -z "$holder_pid" ] || wait "$holder_pid" || true
}

parts=("${@:2}"); [ ${#parts[@]} -gt 0 ] || parts=(sway kwin gnome)
for part in "${parts[@]}"; do
  case $part in sway | kwin | gnome) "${part}_rows" ;; *) echo "wayland_shot.sh: no part $part" >&2; exit 2 ;; esac
done
