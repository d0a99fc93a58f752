#!/usr/bin/env bash
# --detect with a native window in front under Xvfb/openbox (X11), headless
# sway and headless KWin, all three up at once and taken in turns; then the
# main-thread cost of a refresh tick under sway and under KWin.
# Usage: bench/wayland.sh <build>/bin/varnhold
set -euo pipefail
bin="$1"
build="$(cd "$(dirname "$bin")/.." && pwd)"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="$(mktemp -d)"; chmod 755 "$work"
pids=()
cleanup() { for p in "${pids[@]}"; do kill -- "-$p" 2>/dev/null || kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
. "$root/bench/desktop.sh"
wait_for() { for _ in $(seq 200); do [ -e "$1" ] && return 0; sleep 0.05; done; return 1; }
row() { printf '%-60s %12s %10s   %s\n' "$1" "$2" "$3" "${4:-}"; }
shown() { "$@" --detect 2>/dev/null | grep -q '"frontmost_bundle":"org.xfce.mousepad"'; }
until_shown() { for _ in $(seq 100); do shown "$@" && return 0; sleep 0.1; done; return 1; }

# The program as the package installs it (stripped: its debug info goes to
# the -dbgsym package). KWin hashes the whole executable of a client it
# authorises when that client connects, so the unstripped build binary
# (tens of MB) pays for its size there; it gets a row of its own.
inst="$work/inst"
if cmake --install "$build" --prefix "$inst" --strip >/dev/null 2>&1 && [ -x "$inst/bin/varnhold" ]; then
  prog="$inst/bin/varnhold"
else
  prog="$bin"
fi
size_mb() { awk -v b="$(stat -c %s "$1")" 'BEGIN {printf "%.1f MB", b / 1048576}'; }

names=(); cmds=()
add() { names+=("$1"); shift; cmds+=("$*"); }

# X11: Xvfb with openbox and mousepad, the reference row.
if command -v Xvfb >/dev/null && command -v openbox >/dev/null; then
  start_xvfb 1280x800x24
  xenv=(env -u WAYLAND_DISPLAY DISPLAY="$XVFB_DISPLAY" HOME="$work")
  setsid "${xenv[@]}" openbox --sm-disable >/dev/null 2>&1 & pids+=($!)
  setsid "${xenv[@]}" GDK_BACKEND=x11 mousepad >/dev/null 2>&1 & pids+=($!)
  until_shown "${xenv[@]}" "$prog" && add "X11 (Xvfb, openbox)" "${xenv[@]}" "$prog" --detect
fi

# sway refuses root: run it as nobody in a runtime directory nobody owns.
if command -v sway >/dev/null; then
  rt="$work/sway-rt"; mkdir -m 700 "$rt"
  as=(); [ "$(id -u)" = 0 ] && { chown nobody "$rt"; as=(setpriv --reuid=nobody --regid=nogroup --clear-groups); }
  printf 'output * resolution 1280x800\nxwayland disable\n' > "$work/sway.conf"; chmod 644 "$work/sway.conf"
  setsid env -i PATH=/usr/bin:/bin HOME="$work" XDG_RUNTIME_DIR="$rt" WLR_BACKENDS=headless \
    WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman "${as[@]}" sway -c "$work/sway.conf" >/dev/null 2>&1 & pids+=($!)
  if wait_for "$rt/wayland-1"; then
    sock=$(ls "$rt"/sway-ipc.*.sock 2>/dev/null | head -1)
    senv=(env -u DISPLAY XDG_RUNTIME_DIR="$rt" WAYLAND_DISPLAY=wayland-1 SWAYSOCK="$sock" HOME="$work")
    setsid "${senv[@]}" GDK_BACKEND=wayland mousepad >/dev/null 2>&1 & pids+=($!)
    until_shown "${senv[@]}" "$prog" && add "sway (native app)" "${senv[@]}" "$prog" --detect
  fi
fi

# KWin: a copy without the file capability, still named kwin_wayland; our
# programs authorised through desktop entries with their full paths, as
# the package's entry does it.
tick_bench="$build/bench/wayland_bench"
if command -v kwin_wayland >/dev/null && command -v dbus-run-session >/dev/null; then
  rt="$work/kwin-rt"; mkdir -m 700 "$rt"; mkdir -p "$work/bin" "$work/data/applications"
  cp /usr/bin/kwin_wayland "$work/bin/kwin_wayland"
  n=0
  for exe in "$prog" "$bin" "$tick_bench"; do
    n=$((n + 1))
    printf '[Desktop Entry]\nType=Application\nName=Bench %s\nExec=%s\nX-KDE-Wayland-Interfaces=org_kde_plasma_window_management,org_kde_kwin_fake_input\n' \
      "$n" "$exe" > "$work/data/applications/varnhold-bench-$n.desktop"
  done
  setsid env -u DISPLAY XDG_RUNTIME_DIR="$rt" XDG_DATA_HOME="$work/data" HOME="$work" dbus-run-session -- \
    "$work/bin/kwin_wayland" --virtual --socket bench --width 1280 --height 800 >/dev/null 2>&1 & pids+=($!)
  if wait_for "$rt/bench"; then
    kenv=(env -u DISPLAY XDG_RUNTIME_DIR="$rt" XDG_DATA_HOME="$work/data" WAYLAND_DISPLAY=bench HOME="$work")
    setsid "${kenv[@]}" GDK_BACKEND=wayland mousepad >/dev/null 2>&1 & pids+=($!)
    if until_shown "${kenv[@]}" "$prog"; then
      add "KWin (native app)" "${kenv[@]}" "$prog" --detect
      [ "$prog" != "$bin" ] && add "KWin, unstripped build binary ($(size_mb "$bin"))" "${kenv[@]}" "$bin" --detect
      command -v wayland-info >/dev/null && add "KWin, wayland-info (not authorised)" "${kenv[@]}" wayland-info
    fi
  fi
fi

# In turns, so that a busy moment of the machine falls on every row alike.
rounds=30
mapfile -t medians < <(python3 "$root/bench/interleaved_ms.py" "$rounds" "${cmds[@]}")
x11_ms=""
echo "varnhold --detect, native mousepad in front ($(size_mb "$prog") program; median of $rounds, taken in turns):"
for i in "${!cmds[@]}"; do
  ms=${medians[$i]}
  [ -z "$x11_ms" ] && [[ ${names[$i]} == X11* ]] && x11_ms=$ms
  note=""
  [ -n "$x11_ms" ] && [[ ${names[$i]} != X11* ]] && [ "$ms" != FAILED ] && [ "$x11_ms" != FAILED ] &&
    note="$(awk -v a="$ms" -v b="$x11_ms" 'BEGIN {printf "%.2fx X11", a / b}')"
  [ "$ms" = FAILED ] && row "--detect under ${names[$i]}" "FAILED" "<= X11" ||
    row "--detect under ${names[$i]}" "$ms ms" "<= X11" "$note"
done

# The main thread's share of a refresh tick (the agent scan runs on a worker).
if [ -x "$tick_bench" ]; then
  ms() { python3 -c 'import json,sys
for r in json.load(open(sys.argv[1]))["benchmarks"]:
    if r["run_name"].startswith(sys.argv[2]): print("%.3f" % (r["real_time"] / 1000))' "$1" "$2" 2>/dev/null || echo n/a; }
  if [ -n "${senv:-}" ]; then
    "${senv[@]}" "$tick_bench" --benchmark_format=json > "$work/sway-tick.json" 2>/dev/null || true
    row "refresh tick, main thread, under sway" "$(ms "$work/sway-tick.json" BM_WaylandRefreshStall) ms" "2 ms" \
      "whole tick $(ms "$work/sway-tick.json" BM_WaylandDetectionTick) ms, of which the compositor $(ms "$work/sway-tick.json" BM_CompositorShareOfTick) ms"
  fi
  if [ -n "${kenv:-}" ]; then
    "${kenv[@]}" "$tick_bench" --benchmark_format=json > "$work/kwin-tick.json" 2>/dev/null || true
    row "refresh tick, main thread, under KWin" "$(ms "$work/kwin-tick.json" BM_WaylandRefreshStall) ms" "2 ms" \
      "whole tick $(ms "$work/kwin-tick.json" BM_WaylandDetectionTick) ms, of which the compositor $(ms "$work/kwin-tick.json" BM_CompositorShareOfTick) ms"
  fi
fi
