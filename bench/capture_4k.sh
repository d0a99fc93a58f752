#!/usr/bin/env bash
# Whole-process figures of capture on a 3840x2160 desktop: one window shot
# (time and peak memory) against `maim -i`, and reading a 10 MB clipboard
# text (peak memory above the same process idle). Needs a build with
# -DVARNHOLD_BUILD_BENCH=ON (bench/run.sh makes one, and prints these figures
# in its table). Prints one "name value" line per figure (ms, kB, bytes).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
b="$root/build/bench"
work="$(mktemp -d)"
pids=()
cleanup() { kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
. "$root/bench/desktop.sh"

# Peak resident memory (kB), the median of N runs; FAILED when any run failed.
median_rss_kb() {
  local n=$1; shift
  for _ in $(seq "$n"); do max_rss_kb "$@"; done | sort -n |
    awk '/FAILED/ {bad = 1} {a[NR]=$1} END {print bad ? "FAILED" : a[int((NR+1)/2)]}'
}

# The editor in its default window, not in the state the user's settings saved.
export GSETTINGS_BACKEND=memory
start_xvfb 3840x2160x24
export DISPLAY="$XVFB_DISPLAY"
openbox --sm-disable >/dev/null 2>&1 & pids+=($!)
sleep 1
for i in $(seq 3000); do echo "    auto value_$i = compute($((i * 37)), \"line of the benchmark document\"); // $((i * i))"; done >"$work/page.txt"
mousepad "$work/page.txt" >/dev/null 2>&1 & pids+=($!)
window=$(xdotool search --sync --onlyvisible --class mousepad | tail -1)
xdotool windowmove --sync "$window" 0 0 windowsize --sync "$window" 3840 2160 >/dev/null 2>&1 || true
sleep 1

# Ours and maim in turn, so the load of a shared machine falls on both alike.
read -r shot_ms maim_ms < <(python3 "$root/bench/interleaved_ms.py" 10 \
  "$b/capture_bench --shot $window" "maim -i $window" | paste -sd' ')
echo "shot_ms $shot_ms"
echo "maim_ms $maim_ms"
echo "shot_kb $(median_rss_kb 3 "$b/capture_bench" --shot "$window")"
echo "maim_kb $(median_rss_kb 3 maim -i "$window")"
echo "shot_png_bytes $("$b/capture_bench" --shot "$window")"
echo "maim_png_bytes $(maim -i "$window" | wc -c)"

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
echo "selection_idle_kb $idle_kb"
echo "selection_read_kb $read_kb"

# A 60 MB clipboard text saved and put back, as the copy shortcut does around
# its copy: peak memory above the idle process, its own bytes included.
python3 - "$work/big60.txt" <<'PY'
import sys
line = "0123456789 the quick brown fox jumps over the lazy dog, again and again\n"
with open(sys.argv[1], "w") as f:
    f.write(line * (60 * 1000 * 1000 // len(line)))
PY
echo "clip60_bytes $(stat -c %s "$work/big60.txt")"
# Taking the clipboard ends xclip: one owner for each run.
clip60_run() {
  xclip -quiet -selection clipboard -i "$work/big60.txt" >/dev/null 2>&1 &
  local owner=$!
  for _ in $(seq 100); do xclip -selection clipboard -o -t TARGETS >/dev/null 2>&1 && break; sleep 0.05; done
  max_rss_kb "$b/capture_bench" "$@"
  kill "$owner" 2>/dev/null || true
  wait "$owner" 2>/dev/null || true
}
echo "clip60_idle_kb $(for _ in 1 2 3; do clip60_run --idle; done | sort -n | sed -n 2p)"
echo "clip60_kb $(for _ in 1 2 3; do clip60_run --save-restore; done | sort -n | sed -n 2p)"
