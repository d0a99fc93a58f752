#!/usr/bin/env bash
# Figures of the tray companion on a private Xvfb desktop with openbox and
# tint2: time to the tray icon, idle memory and CPU over a minute, and the
# whole-process time of --render. Usage: bench/tray.sh [seconds idle, default 60]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="$root/build/bin/varnhold"
idle="${1:-60}"
work="$(mktemp -d)"
pids=()
cleanup() { kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
. "$root/bench/desktop.sh"
start_xvfb 1600x1000x24
export DISPLAY="$XVFB_DISPLAY"
openbox --sm-disable >/dev/null 2>&1 & pids+=($!)
HOME="$work" tint2 >/dev/null 2>&1 & pids+=($!)
sleep 2
mkdir -p "$work/home"

t0=$(date +%s%N)
HOME="$work/home" BRINDO_APP_NO_OPEN=1 BRINDO_APP_NO_PERSIST=1 "$bin" >/dev/null 2>&1 &
app=$!; pids+=($app)
icon=""
for _ in $(seq 2000); do
  for id in $(xdotool search --onlyvisible --pid "$app" 2>/dev/null); do
    xdotool getwindowgeometry "$id" 2>/dev/null | grep -qE 'Geometry: [0-9]{1,2}x[0-9]{1,2}$' && icon=$id
  done
  [ -n "$icon" ] && break
  sleep 0.005
done
t1=$(date +%s%N)
[ -n "$icon" ] || { echo "no tray icon appeared"; exit 1; }
# CPU time in nanoseconds, summed over the threads (clock ticks are too coarse).
cpu_ns() { cat /proc/"$app"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {print s}'; }
ticks0=$(cpu_ns)
sleep "$idle"
ticks1=$(cpu_ns)
rss_kb=$(awk '/VmRSS/ {print $2}' "/proc/$app/status")
anon_kb=$(awk '/^Anonymous:/ {print $2}' "/proc/$app/smaps_rollup")

render_ms() {
  local t0 t1
  t0=$(date +%s%N); env -u DISPLAY HOME="$work/home" "$bin" --render "$work/r.png" >/dev/null 2>&1; t1=$(date +%s%N)
  echo $(( (t1 - t0) / 1000000 ))
}
renders=(); for _ in $(seq 9); do renders+=("$(render_ms)"); done
render_median=$(printf '%s\n' "${renders[@]}" | sort -n | sed -n 5p)

row() { printf '%-44s %12s %10s   %s\n' "$1" "$2" "$3" "${4:-}"; }
row "figure" "measured" "goal"
row "tray mode: start to tray icon shown" "$(( (t1 - t0) / 1000000 )) ms" "400 ms"
row "tray mode: resident memory after ${idle} s" "$(awk -v k="$rss_kb" 'BEGIN {printf "%.1f", k / 1024}') MB" "40 MB" \
  "$(awk -v k="$anon_kb" 'BEGIN {printf "%.1f", k / 1024}') MB of it private, the rest shared libraries"
row "tray mode: CPU over ${idle} s idle" \
  "$(awk -v a="$ticks0" -v b="$ticks1" -v s="$idle" 'BEGIN {printf "%.3f", (b - a) / 1e9 / s * 100}') %" "0.1 %" "of one core"
row "varnhold --render (whole process, median)" "$render_median ms" "500 ms"
