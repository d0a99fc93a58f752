#!/usr/bin/env bash
# Whole-process figures of capture on a 3840x2160 desktop: one window shot
# (time and peak memory) against `maim -i`, and reading a 10 MB clipboard
# text (peak memory above the same process idle). Needs a build with
# -DVARNHOLD_BUILD_BENCH=ON (bench/run.sh makes one); prints table rows.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
b="$root/build/bench"
work="$(mktemp -d)"
pids=()
cleanup() { kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
. "$root/bench/desktop.sh"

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
max_rss_kb() { /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
row() { printf '%-44s %12s %10s   %s\n' "$1" "$2" "$3" "${4:-}"; }

start_xvfb 3840x2160x24
export DISPLAY="$XVFB_DISPLAY"
openbox --sm-disable >/dev/null 2>&1 & pids+=($!)
sleep 1
for i in $(seq 3000); do echo "    auto value_$i = compute($((i * 37)), \"line of the benchmark document\"); // $((i * i))"; done >"$work/page.txt"
mousepad "$work/page.txt" >/dev/null 2>&1 & pids+=($!)
window=$(xdotool search --sync --onlyvisible --class mousepad | tail -1)
xdotool windowmove --sync "$window" 0 0 windowsize --sync "$window" 3840 2160 >/dev/null 2>&1 || true
sleep 1

shot_ms=$(median_ms 10 "$b/capture_bench" --shot "$window")
maim_ms=$(median_ms 10 maim -i "$window")
shot_kb=$(max_rss_kb "$b/capture_bench" --shot "$window")
maim_kb=$(max_rss_kb maim -i "$window")
png_bytes=$("$b/capture_bench" --shot "$window")
maim_bytes=$(maim -i "$window" | wc -c)

python3 - "$work/big.txt" <<'PY'
import sys
line = "0123456789 the quick brown fox jumps over the lazy dog, again and again\n"
with open(sys.argv[1], "w") as f:
    f.write(line * (10 * 1000 * 1000 // len(line)))
PY
xclip -selection clipboard -loops 2 -i "$work/big.txt" & pids+=($!)
sleep 0.5
idle_kb=$(max_rss_kb "$b/capture_bench" --idle)
read_kb=$(max_rss_kb "$b/capture_bench" --read-clipboard)

row "3840x2160 window shot, time (process)" "$shot_ms ms" "0.5 x" "maim -i $maim_ms ms, ratio $(ratio "$shot_ms" "$maim_ms")"
row "3840x2160 window shot, peak memory" "$((shot_kb / 1024)) MiB" "0.8 x" "maim -i $((maim_kb / 1024)) MiB, ratio $(ratio "$shot_kb" "$maim_kb")"
row "3840x2160 window shot, PNG size" "$((png_bytes / 1024)) KiB" "—" "maim -i $((maim_bytes / 1024)) KiB"
row "10 MB clipboard text: peak above idle" "$(awk -v r="$read_kb" -v i="$idle_kb" 'BEGIN {printf "%.1f", (r - i) / 1024}') MiB" "2 MiB"
