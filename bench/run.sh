#!/usr/bin/env bash
# Builds and runs every benchmark on a private Xvfb desktop and prints one
# table: each figure beside its goal, and beside the tool it compares with.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" -DVARNHOLD_BUILD_BENCH=ON
bin="$root/build/bin/varnhold"
b="$root/build/bench"

# Median wall time of a whole command over N runs, in milliseconds.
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
# The median real time (ms) of one Google Benchmark from its JSON report.
gb() {
  python3 - "$1" "$2" <<'PY'
import json, sys
report = json.load(open(sys.argv[1]))
for r in report["benchmarks"]:
    if r.get("aggregate_name") == "median" and r["run_name"].split("/")[0] == sys.argv[2]:
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0}[r["time_unit"]]
        print("%.3f" % (r["real_time"] * scale))
        break
else:
    print("n/a")
PY
}
run_gb() { "$b/$1" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$work/$1.json" --benchmark_out_format=json >/dev/null 2>&1 || echo "$1 failed" >&2; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

work="$(mktemp -d)"
pids=()
cleanup() { kill "${pids[@]}" "${fake_pid:-0}" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
. "$root/bench/desktop.sh"
start_xvfb 1600x1000x24
export DISPLAY="$XVFB_DISPLAY"
openbox --sm-disable >/dev/null 2>&1 & pids+=($!)
sleep 1
# Capture first: it starts its own mousepad, a single-instance app.
run_gb capture_bench
echo "Benchmark text" > "$work/notes.txt"
mousepad "$work/notes.txt" >/dev/null 2>&1 & pids+=($!)
xdotool search --sync --class mousepad >/dev/null 2>&1 || true
# About 200 processes, as on a busy session.
running=$( (ls -d /proc/[0-9]* 2>/dev/null || true) | wc -l)
for _ in $(seq $((200 - running))); do sleep 600 & pids+=($!); done
for x in catalog_bench eval_bench detect_bench; do run_gb "$x"; done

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

detect_ms=$(median_ms 30 "$bin" --detect)
ps_ms=$(median_ms 30 /bin/ps -axo comm=)
xdo_ms=$(median_ms 30 xdotool getactivewindow getwindowpid)
selftest_ms=$(median_ms 30 "$bin" --selftest)
# One client with 5000 windows in _NET_CLIENT_LIST (the list openbox keeps is
# overwritten, so this comes last on this desktop).
"$b/client_flood" 5000 >"$work/flood.out" 2>/dev/null & pids+=($!)
for _ in $(seq 100); do grep -q ready "$work/flood.out" && break; sleep 0.05; done
flood_ms=$(median_ms 10 "$bin" --detect)
tick=$(gb "$work/detect_bench.json" BM_DetectionTick)
refresh=$(gb "$work/detect_bench.json" BM_ModelRefresh)

row() { printf '%-44s %12s %10s   %s\n' "$1" "$2" "$3" "${4:-}"; }
echo
row "figure" "measured" "goal" "compared with"
row "catalog load (shipped catalog)" "$(gb "$work/catalog_bench.json" BM_CatalogLoad) ms" "—"
row "10 000 mixed catalog lookups" "$(gb "$work/catalog_bench.json" BM_MixedLookups10k) ms" "—"
row "detection tick (~200 processes)" "$tick ms" "2 ms" "ps -axo comm= $ps_ms ms, ratio $(ratio "$tick" "$ps_ms")"
row "model refresh() on X11" "$refresh ms" "3 ms" "ps -axo comm= $ps_ms ms, ratio $(ratio "$refresh" "$ps_ms")"
row "varnhold --detect (whole process)" "$detect_ms ms" "15 ms" "ps $ps_ms ms (ratio $(ratio "$detect_ms" "$ps_ms")), xdotool $xdo_ms ms (ratio $(ratio "$detect_ms" "$xdo_ms"))"
row "varnhold --detect, 5000 windows of one client" "$flood_ms ms" "30 ms"
row "varnhold --selftest (whole process)" "$selftest_ms ms" "20 ms"
# The same probe with a native Wayland window in front (headless sway, KWin).
"$root/bench/wayland.sh" "$bin" || true
row "text capture through PRIMARY" "$(gb "$work/capture_bench.json" BM_TextThroughPrimary) ms" "50 ms"
row "text capture through the copy shortcut" "$(gb "$work/capture_bench.json" BM_TextThroughCopyShortcut) ms" "250 ms"
row "1280x770 window: image, PNG, Base64" "$(gb "$work/capture_bench.json" BM_WindowShot1280x770) ms" "100 ms"
row "eval client: one status request" "$(gb "$work/eval_bench.json" BM_StatusRequest) ms" "1 ms" "wall, local server included"
row "grade 10 MiB PNG: peak RSS above idle" "$(awk -v g="$grade_kb" -v i="$idle_kb" 'BEGIN {printf "%.2f", (g - i) / 10240}') x" "4 x"
kill "${pids[@]}" 2>/dev/null || true
pids=()

# Capture on a 4K desktop against maim, and a 10 MB clipboard text.
"$root/bench/capture_4k.sh"

# The tray companion itself (its own desktop, with a tray host).
"$root/bench/tray.sh" "${IDLE_SECONDS:-60}" | tail -n +2 | while IFS= read -r line; do echo "$line"; done
echo
echo "10 000 refresh ticks (memory and descriptors must stay flat):"
start_xvfb 1280x800x24
DISPLAY="$XVFB_DISPLAY" "$b/soak" 10000 | tail -1
