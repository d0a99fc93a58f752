#!/usr/bin/env bash
# --detect with a native Wayland window in front, under headless sway and
# headless KWin: one row per compositor. Usage: bench/wayland.sh <varnhold>
set -euo pipefail
bin="$1"
work="$(mktemp -d)"; chmod 755 "$work"
pids=()
cleanup() { for p in "${pids[@]}"; do kill -- "-$p" 2>/dev/null || kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
median_ms() {
  local n=$1; shift
  local times=()
  for _ in $(seq "$n"); do
    local t0 t1
    t0=$(date +%s%N); "$@" >/dev/null 2>&1 || true; t1=$(date +%s%N)
    times+=($(( (t1 - t0) / 1000 )))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.1f", a[int((NR+1)/2)]/1000}'
}
wait_for() { for _ in $(seq 200); do [ -e "$1" ] && return 0; sleep 0.05; done; return 1; }
row() { printf '%-44s %12s %10s   %s\n' "$1" "$2" "$3" "${4:-}"; }

# sway refuses root: run it as nobody in a runtime directory nobody owns.
if command -v sway >/dev/null; then
  rt="$work/sway-rt"; mkdir -m 700 "$rt"
  as=(); [ "$(id -u)" = 0 ] && { chown nobody "$rt"; as=(setpriv --reuid=nobody --regid=nogroup --clear-groups); }
  printf 'output * resolution 1280x800\nxwayland disable\n' > "$work/sway.conf"; chmod 644 "$work/sway.conf"
  setsid env -i PATH=/usr/bin:/bin HOME="$work" XDG_RUNTIME_DIR="$rt" WLR_BACKENDS=headless \
    WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman "${as[@]}" sway -c "$work/sway.conf" >/dev/null 2>&1 & pids+=($!)
  if wait_for "$rt/wayland-1"; then
    sock=$(ls "$rt"/sway-ipc.*.sock 2>/dev/null | head -1)
    export_env=(env -u DISPLAY XDG_RUNTIME_DIR="$rt" WAYLAND_DISPLAY=wayland-1 SWAYSOCK="$sock" HOME="$work")
    setsid "${export_env[@]}" GDK_BACKEND=wayland mousepad >/dev/null 2>&1 & pids+=($!)
    for _ in $(seq 100); do "${export_env[@]}" "$bin" --detect 2>/dev/null | grep -q org.xfce.mousepad && break; sleep 0.1; done
    row "varnhold --detect under sway (native app)" "$(median_ms 30 "${export_env[@]}" "$bin" --detect) ms" "15 ms"
    tick_bench="$(dirname "$bin")/../bench/wayland_bench"
    if [ -x "$tick_bench" ]; then
      "${export_env[@]}" "$tick_bench" --benchmark_format=json > "$work/tick.json" 2>/dev/null || true
      ms() { python3 -c 'import json,sys
for r in json.load(open(sys.argv[1]))["benchmarks"]:
    if r["run_name"].startswith(sys.argv[2]): print("%.3f" % (r["real_time"] / 1000))' "$work/tick.json" "$1" 2>/dev/null || echo n/a; }
      row "detection tick under sway" "$(ms BM_WaylandDetectionTick) ms" "2 ms" \
        "of which the compositor $(ms BM_CompositorShareOfTick) ms; without it $(ms BM_TickWithoutCompositor) ms"
    fi
  fi
fi

# KWin: a copy without the file capability, still named kwin_wayland; our
# program authorised through a desktop entry.
if command -v kwin_wayland >/dev/null && command -v dbus-run-session >/dev/null; then
  rt="$work/kwin-rt"; mkdir -m 700 "$rt"; mkdir -p "$work/bin" "$work/data/applications"
  cp /usr/bin/kwin_wayland "$work/bin/kwin_wayland"
  printf '[Desktop Entry]\nType=Application\nName=Varnhold\nExec=%s\nX-KDE-Wayland-Interfaces=org_kde_plasma_window_management,org_kde_kwin_fake_input\n' \
    "$bin" > "$work/data/applications/varnhold-bench.desktop"
  setsid env -u DISPLAY XDG_RUNTIME_DIR="$rt" XDG_DATA_HOME="$work/data" HOME="$work" dbus-run-session -- \
    "$work/bin/kwin_wayland" --virtual --socket bench --width 1280 --height 800 >/dev/null 2>&1 & pids+=($!)
  if wait_for "$rt/bench"; then
    kenv=(env -u DISPLAY XDG_RUNTIME_DIR="$rt" XDG_DATA_HOME="$work/data" WAYLAND_DISPLAY=bench HOME="$work")
    setsid "${kenv[@]}" GDK_BACKEND=wayland mousepad >/dev/null 2>&1 & pids+=($!)
    for _ in $(seq 100); do "${kenv[@]}" "$bin" --detect 2>/dev/null | grep -q org.xfce.mousepad && break; sleep 0.1; done
    row "varnhold --detect under KWin (native app)" "$(median_ms 10 "${kenv[@]}" "$bin" --detect) ms" "15 ms" \
      "wayland-info $(median_ms 10 "${kenv[@]}" wayland-info) ms (not authorised)"
  fi
fi
