#!/usr/bin/env bash
# Figures of the tray companion beside a bare Qt tray program (bench/bare_tray,
# its anchor), both on one private Xvfb desktop with openbox and tint2: time to
# the tray icon (the two started in turn), then both idle side by side with
# EXTRA idle processes on the machine: resident and private memory, CPU; and
# the whole-process time of --render.
# Usage: bench/tray.sh [seconds idle, default 60] [extra processes, default 2000]
# ICON_ROUNDS=N starts each N times (default 5); ICON_ONLY=1 stops after the
# start figures; ICON_DOCK=1 adds the time to each one's dock request (the
# last step that is its own; bench/dock_probe.cpp), free of the tray host's
# part and of this script's polling.
# Prints one "name value" line per figure (kB, ms, % of one core).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${VARNHOLD_BIN:-$root/build/bin/varnhold}" # another build can be measured the same way
bare="$root/build/bench/bare_tray"
idle="${1:-60}"
extra="${2:-2000}"
work="$(mktemp -d)"
pids=()
cleanup() { kill "${pids[@]}" 2>/dev/null || true; exec 7>&- 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
. "$root/bench/desktop.sh"
start_tray_desktop 1600x1000x24
sleep 1
mkdir -p "$work/home"

# Starts "$@" in the background and waits for its tray icon (a small window of
# its pid); sets `started` (pid), `icon_ms` and `icon_cpu_ms` (the CPU time
# of its threads by then), and with ICON_DOCK `dock_ms`.
start_tray() {
  local t0 t1 icon="" id probe=()
  rm -f "$work/dock"
  [ -z "${ICON_DOCK:-}" ] || probe=(env LD_PRELOAD="$root/build/bench/libdock_probe.so" DOCK_OUT="$work/dock")
  t0=$(date +%s%N)
  HOME="$work/home" BRINDO_APP_NO_OPEN=1 BRINDO_APP_NO_PERSIST=1 "${probe[@]}" "$@" >/dev/null 2>&1 &
  started=$!; pids+=($started)
  for _ in $(seq 2000); do
    for id in $(xdotool search --onlyvisible --pid "$started" 2>/dev/null); do
      xdotool getwindowgeometry "$id" 2>/dev/null | grep -qE 'Geometry: [0-9]{1,2}x[0-9]{1,2}$' && icon=$id
    done
    [ -n "$icon" ] && break
    sleep 0.005
  done
  t1=$(date +%s%N)
  [ -n "$icon" ] || { echo "no tray icon appeared for $1" >&2; exit 1; }
  icon_ms=$(( (t1 - t0) / 1000000 ))
  dock_ms=$( [ -s "$work/dock" ] && awk -v t0="$t0" 'NR == 1 {printf "%.1f", ($1 - t0) / 1e6}' "$work/dock" || echo FAILED)
  # (each thread's time on a CPU in ns: the first figure of its schedstat; a
  # thread may end while it is read)
  icon_cpu_ms=$( (cat /proc/"$started"/task/*/schedstat 2>/dev/null || true) |
    awk '{s += $1} END {printf "%.1f", s / 1e6}')
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# Start to icon, in turn.
ours_icon=(); bare_icon=(); ours_cpu=(); bare_cpu=(); ours_dock=(); bare_dock=()
for _ in $(seq "${ICON_ROUNDS:-5}"); do
  start_tray "$bin"; ours_icon+=("$icon_ms"); ours_cpu+=("$icon_cpu_ms"); ours_dock+=("$dock_ms")
  kill "$started"; wait "$started" 2>/dev/null || true
  start_tray "$bare" "$root/resources/brindo.png"; bare_icon+=("$icon_ms"); bare_cpu+=("$icon_cpu_ms"); bare_dock+=("$dock_ms")
  kill "$started"; wait "$started" 2>/dev/null || true
done
echo "icon_ms $(printf '%s\n' "${ours_icon[@]}" | median)"
echo "bare_icon_ms $(printf '%s\n' "${bare_icon[@]}" | median)"
echo "icon_cpu_ms $(printf '%s\n' "${ours_cpu[@]}" | median)"
echo "bare_icon_cpu_ms $(printf '%s\n' "${bare_cpu[@]}" | median)"
if [ -n "${ICON_DOCK:-}" ]; then
  echo "dock_ms $(printf '%s\n' "${ours_dock[@]}" | median)"
  echo "bare_dock_ms $(printf '%s\n' "${bare_dock[@]}" | median)"
fi
[ -z "${ICON_ONLY:-}" ] || exit 0

# Side by side, with the extra processes, past the first agent scans.
start_tray "$bin"; app=$started
start_tray "$bare" "$root/resources/brindo.png"; anchor=$started
exec 7> >("$root/build/bench/idle_procs" "$extra" >"$work/extra")
for _ in $(seq 600); do [ -s "$work/extra" ] && break; sleep 0.05; done
echo "extra_processes $(cat "$work/extra" 2>/dev/null || echo 0)"
sleep 65 # they are settled: seen by two scans, no longer read again as new
# CPU time of the whole process in nanoseconds: utime + stime (fields 14 and
# 15 of its stat, after the command name in parentheses), which keep the time
# of threads that have ended, as the short-lived scan threads do.
tick_ns=$((1000000000 / $(getconf CLK_TCK)))
cpu_ns() { sed 's/.*) //' "/proc/$1/stat" | awk -v t="$tick_ns" '{print ($12 + $13) * t}'; }
a0=$(cpu_ns "$app"); b0=$(cpu_ns "$anchor")
sleep "$idle"
a1=$(cpu_ns "$app"); b1=$(cpu_ns "$anchor")
exec 7>&-
cpu() { awk -v a="$1" -v b="$2" -v s="$idle" 'BEGIN {printf "%.4f", (b - a) / 1e9 / s * 100}'; }
echo "cpu_pct $(cpu "$a0" "$a1")"
echo "bare_cpu_pct $(cpu "$b0" "$b1")"
rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
private() { awk '/^Private_(Clean|Dirty):/ {s += $2} END {print s}' "/proc/$1/smaps_rollup"; }
echo "rss_kb $(rss "$app")"
echo "bare_rss_kb $(rss "$anchor")"
echo "private_kb $(private "$app")"
echo "bare_private_kb $(private "$anchor")"
# Where the private memory goes: malloc's main heap, the anonymous mappings
# (other threads' malloc arenas, thread stacks, Qt's buffers), and the pages
# of our own code that only this process maps (the executable, its modules).
private_of() {
  awk -v want="$2" '
    /^[0-9a-f]+-[0-9a-f]+ / { name = $6; kind = name == "[heap]" ? "heap" : name == "" || name == "[stack]" ? "anon" \
      : name ~ /\/(bin\/varnhold|lib\/.*varnhold\/[^\/]*\.so)$/ ? "code" : "other" }
    /^Private_(Clean|Dirty):/ { if (kind == want) s += $2 }
    END { print s + 0 }' "/proc/$1/smaps"
}
for part in heap anon code; do
  echo "private_${part}_kb $(private_of "$app" "$part")"
  echo "bare_private_${part}_kb $(private_of "$anchor" "$part")"
done
echo "http_loaded $(grep -c libcurl "/proc/$app/maps" || true)"
kill "$app" "$anchor"

render_ms() {
  local t0 t1
  t0=$(date +%s%N)
  env -u DISPLAY HOME="$work/home" "$bin" --render "$work/r.png" >/dev/null 2>&1 || { echo FAILED; return; }
  t1=$(date +%s%N)
  echo $(( (t1 - t0) / 1000000 ))
}
renders=(); for _ in $(seq 9); do renders+=("$(render_ms)"); done
if printf '%s\n' "${renders[@]}" | grep -q FAILED; then
  echo "render_ms FAILED"
else
  echo "render_ms $(printf '%s\n' "${renders[@]}" | median)"
fi
