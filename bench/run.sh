#!/usr/bin/env bash
# Builds and runs every benchmark; prints each figure next to its goal.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" -DVARNHOLD_BUILD_BENCH=ON
bin="$root/build/bin/varnhold"

# Median wall time of a whole command over N runs, in milliseconds.
median_ms() {
  local n=$1; shift
  local times=()
  for _ in $(seq "$n"); do
    local t0 t1
    t0=$(date +%s%N); "$@" >/dev/null 2>&1 || true; t1=$(date +%s%N)
    times+=($(( (t1 - t0) / 1000 )))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.2f", a[int((NR+1)/2)]/1000}'
}

# A desktop to detect on: Xvfb + openbox with mousepad in front, and about
# 200 processes running, as on a busy session.
work="$(mktemp -d)"
pids=()
cleanup() { kill "${pids[@]}" "${fake_pid:-0}" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
Xvfb -displayfd 9 -screen 0 1600x1000x24 -nolisten tcp 9>"$work/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -1 "$work/display")"
openbox --sm-disable >/dev/null 2>&1 & pids+=($!)
sleep 1
# Capture first: it starts its own mousepad, which is a single-instance app.
"$root/build/bench/capture_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_format=console 2>/dev/null | grep -E 'median' || echo "capture_bench failed"
echo "Benchmark text" > "$work/notes.txt"
mousepad "$work/notes.txt" >/dev/null 2>&1 & pids+=($!)
xdotool search --sync --class mousepad >/dev/null 2>&1 || true
running=$(ls -d /proc/[0-9]* | wc -l)
for _ in $(seq $((200 - running))); do sleep 600 & pids+=($!); done

for b in catalog_bench eval_bench detect_bench; do
  "$root/build/bench/$b" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_format=console 2>/dev/null | grep -E 'median'
done

# Peak memory of grading a 10 MiB PNG, against the idle process (--version).
python3 - "$work/big.png" <<'PY'
import os, sys
with open(sys.argv[1], "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n" + os.urandom(10 * 1024 * 1024 - 8))
PY
coproc FAKE { exec python3 "$root/tests/fake_eval_service.py"; }
fake_pid=$FAKE_PID
read -r port <&"${FAKE[0]}"
max_rss_kb() { /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -1; }
idle_kb=$(max_rss_kb "$bin" --version)
grade_kb=$(BRINDO_API_BASE="http://127.0.0.1:$port" BRINDO_API_KEY=bench max_rss_kb "$bin" --grade "$work/big.png")

printf '\n%-36s %12s %12s\n' "figure" "measured" "goal"
detect_ms=$(median_ms 30 "$bin" --detect)
ps_ms=$(median_ms 30 /bin/ps -axo comm=)
xdo_ms=$(median_ms 30 xdotool getactivewindow getwindowpid)
printf '%-36s %9s ms %9s ms\n' "varnhold --selftest (wall, median)" "$(median_ms 30 "$bin" --selftest)" "20"
printf '%-36s %9s ms %9s ms   (ps -axo comm= %s ms, xdotool %s ms, ratio to ps %s)\n' \
  "varnhold --detect (wall, median)" "$detect_ms" "15" "$ps_ms" "$xdo_ms" \
  "$(awk -v a="$detect_ms" -v b="$ps_ms" 'BEGIN {printf "%.2f", a / b}')"
printf '%-36s %9s x  %9s x\n' "grade 10 MiB PNG: peak RSS - idle" \
  "$(awk -v g="$grade_kb" -v i="$idle_kb" 'BEGIN {printf "%.2f", (g - i) / 10240}')" "4"

# The tray companion itself.
"$root/bench/tray.sh"
