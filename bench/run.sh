#!/usr/bin/env bash
# Builds and runs every benchmark on private Xvfb desktops and prints one
# table: each figure beside the tool or program it is compared with, measured
# in the same run (whole processes in turn), their ratio and the goal.
# IDLE_SECONDS (default 60) sets the idle period of the tray figures.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
# maim is the anchor of the window-shot rows only; CI does not run this script.
if ! command -v maim >/dev/null 2>&1; then
  echo "bench: installing maim (Debian), the screenshot tool the window-shot figures compare with" >&2
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends maim >/dev/null ||
    echo "bench: maim could not be installed; its rows stay empty" >&2
fi
"$root/scripts/build.sh" -DVARNHOLD_BUILD_BENCH=ON
bin="$root/build/bin/varnhold"
b="$root/build/bench"

# The median real time (ms) of one Google Benchmark from its JSON report.
gb() {
  python3 - "$1" "$2" "${3:-}" <<'PY'
import json, sys
try:
    report = json.load(open(sys.argv[1]))
except (OSError, ValueError):
    print("n/a"); sys.exit()
name, counter = sys.argv[2], sys.argv[3]
for r in report["benchmarks"]:
    run = r["run_name"]
    # Options such as /real_time or /iterations:20 follow the name.
    if r.get("aggregate_name") == "median" and (run == name or run.startswith(name + "/")):
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[r["time_unit"]]
        if counter == "us":
            print("%.3f" % (r["real_time"] * scale * 1000))
        elif counter:
            print("%.1f" % r[counter] if counter in r else "n/a")
        else:
            print("%.3f" % (r["real_time"] * scale))
        break
else:
    print("n/a")
PY
}
run_gb() { local name=$1; shift; "$b/$name" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$work/$name.json" --benchmark_out_format=json "$@" >/dev/null 2>&1 || echo "$name failed" >&2; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a != "n/a" && b != "n/a" && b > 0) printf "%.2f", a / b; else print "n/a" }'; }
kb_mib() { awk -v k="$1" 'BEGIN { if (k == "n/a" || k == "") print "n/a"; else printf "%.1f", k / 1024 }'; }

# Median wall times (ms) of whole commands run in turn, one line each.
interleaved_ms() { python3 "$root/bench/interleaved_ms.py" "$@"; }

work="$(mktemp -d)"
pids=()
cleanup() { kill "${pids[@]}" "${fake_pid:-0}" 2>/dev/null || true; exec 8>&- 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
. "$root/bench/desktop.sh"
start_xvfb 4000x2300x24 # room for a 3840x2160 window
export DISPLAY="$XVFB_DISPLAY"
openbox --sm-disable >/dev/null 2>&1 & pids+=($!)
sleep 1
# Capture first: it starts its own mousepad, a single-instance app.
run_gb capture_bench
echo "Benchmark text" > "$work/notes.txt"
mousepad "$work/notes.txt" >/dev/null 2>&1 & pids+=($!)
xdotool search --sync --class mousepad >/dev/null 2>&1 || true
xdotool search --sync --class mousepad windowactivate >/dev/null 2>&1 || true
# About 200 processes, as on a busy session.
running=$( (ls -d /proc/[0-9]* 2>/dev/null || true) | wc -l)
for _ in $(seq $((200 - running))); do sleep 600 & pids+=($!); done
for x in catalog_bench eval_bench; do run_gb "$x"; done

# Whole processes: ours beside the script way and beside --version.
read -r detect_ms script_ms version_ms selftest_ms < <(interleaved_ms 30 \
  "$bin --detect" "xdotool getactivewindow getwindowpid; ps -axo comm=" "$bin --version" "$bin --selftest" | paste -sd' ')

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

# The refresh at 10 000 processes: its main-thread part, and the whole tick
# on one thread as it ran before the scan moved to a worker.
running=$( (ls -d /proc/[0-9]* 2>/dev/null || true) | wc -l)
exec 8> >("$b/idle_procs" $((10000 - running)) >"$work/extra")
for _ in $(seq 600); do [ -s "$work/extra" ] && break; sleep 0.05; done
procs=$( (ls -d /proc/[0-9]* 2>/dev/null || true) | wc -l)
run_gb detect_bench --benchmark_filter='BM_RefreshStall|BM_DetectionTick'
exec 8>&-
stall=$(gb "$work/detect_bench.json" BM_RefreshStall)
sync_tick=$(gb "$work/detect_bench.json" BM_DetectionTick)
kill "${pids[@]}" 2>/dev/null || true
pids=()

# The tray beside a bare Qt tray, with 2 000 extra processes.
declare -A tray
while read -r k v; do tray[$k]=$v; done < <("$root/bench/tray.sh" "${IDLE_SECONDS:-60}" 2000)

# Capture on a 4K desktop against maim -i, and a 10 MB clipboard text.
declare -A k4
while read -r k v; do k4[$k]=$v; done < <("$root/bench/capture_4k.sh")
sel_above_kb=$(awk -v r="${k4[selection_read_kb]:-}" -v i="${k4[selection_idle_kb]:-}" \
  'BEGIN { if (r == "" || i == "") print "n/a"; else print r - i }')

cap() { gb "$work/capture_bench.json" "$@"; }
miss10k=$(gb "$work/catalog_bench.json" BM_LookupMiss/10000 us)
miss100=$(gb "$work/catalog_bench.json" BM_LookupMiss/100 us)

row() { printf '%-46s %12s %24s %7s   %s\n' "$1" "$2" "$3" "$4" "$5"; }
echo
echo "Figures of $(date -u +'%d %B %Y'), $(nproc) cores, Xvfb"
row "figure" "ours" "anchor" "ratio" "goal"
row "--detect vs xdotool + ps (the script way)" "$detect_ms ms" "$script_ms ms" "$(ratio "$detect_ms" "$script_ms")" \
  "<= 0.5; <= 2x --version: $(ratio "$detect_ms" "$version_ms")x"
row "--selftest vs --version" "$selftest_ms ms" "$version_ms ms" "$(ratio "$selftest_ms" "$version_ms")" \
  "<= 1.3; --version <= 3 ms"
row "tray resident memory vs bare Qt tray" "$(kb_mib "${tray[rss_kb]:-n/a}") MiB" \
  "$(kb_mib "${tray[bare_rss_kb]:-n/a}") MiB" "$(ratio "${tray[rss_kb]:-n/a}" "${tray[bare_rss_kb]:-n/a}")" "<= 1.3"
row "tray private memory vs bare Qt tray" "$(kb_mib "${tray[private_kb]:-n/a}") MiB" \
  "$(kb_mib "${tray[bare_private_kb]:-n/a}") MiB" "$(ratio "${tray[private_kb]:-n/a}" "${tray[bare_private_kb]:-n/a}")" "<= 2"
row "tray idle CPU, ${tray[extra_processes]:-?} extra processes" "${tray[cpu_pct]:-n/a} %" \
  "${tray[bare_cpu_pct]:-n/a} % (bare)" "-" "<= 0.05 % of a core"
row "main-thread stall of one refresh, $procs procs" "$stall ms" "$sync_tick ms (on one thread)" \
  "$(ratio "$stall" "$sync_tick")" "<= 2 ms"
row "3840x2160 window shot, peak memory vs maim -i" "$(kb_mib "${k4[shot_kb]:-n/a}") MiB" \
  "$(kb_mib "${k4[maim_kb]:-n/a}") MiB" "$(ratio "${k4[shot_kb]:-n/a}" "${k4[maim_kb]:-n/a}")" "<= 0.8"
row "3840x2160 window shot, time vs maim -i" "${k4[shot_ms]:-n/a} ms" "${k4[maim_ms]:-n/a} ms" \
  "$(ratio "${k4[shot_ms]:-n/a}" "${k4[maim_ms]:-n/a}")" "<= 0.5"
row "catalog lookup, miss at 10 000 apps" "$miss10k us" "$miss100 us (100 apps)" \
  "$(ratio "$miss10k" "$miss100")" "<= 5 us, flat"
row "10 MB text selection, peak memory above idle" \
  "$(awk -v k="$sel_above_kb" 'BEGIN { if (k == "n/a") print "n/a"; else printf "%+.1f", k / 1024 }') MiB" \
  "$(kb_mib "${k4[selection_idle_kb]:-n/a}") MiB (idle)" "-" "<= +2 MiB"
echo
echo "First-round figures (must not get worse):"
row "tray: start to tray icon shown" "${tray[icon_ms]:-n/a} ms" "${tray[bare_icon_ms]:-n/a} ms (bare)" \
  "$(ratio "${tray[icon_ms]:-n/a}" "${tray[bare_icon_ms]:-n/a}")" "400 ms"
row "--render (whole process, median)" "${tray[render_ms]:-n/a} ms" "-" "-" "500 ms"
row "text capture through the copy shortcut" "$(cap BM_TextThroughCopyShortcut) ms" "-" "-" "250 ms"
row "text capture through PRIMARY" "$(cap BM_TextThroughPrimary) ms" "-" "-" "50 ms"
row "1280x770 window: image, PNG, Base64" "$(cap BM_WindowShot1280x770) ms" "-" "-" "100 ms"
row "3840x2160 window shot, PNG size vs maim -i" "$(kb_mib "$(( ${k4[shot_png_bytes]:-0} / 1024 ))") MiB" \
  "$(kb_mib "$(( ${k4[maim_png_bytes]:-0} / 1024 ))") MiB" \
  "$(ratio "${k4[shot_png_bytes]:-n/a}" "${k4[maim_png_bytes]:-n/a}")" "-"
row "eval client: one status request" "$(gb "$work/eval_bench.json" BM_StatusRequest) ms" "-" "-" \
  "1 ms (wall, local server)"
row "grade 10 MiB PNG: peak RSS above idle" \
  "$(awk -v g="$grade_kb" -v i="$idle_kb" 'BEGIN {printf "%.2f", (g - i) / 10240}') x" "-" "-" "4 x"
row "catalog load (shipped catalog)" "$(gb "$work/catalog_bench.json" BM_CatalogLoad) ms" "-" "-" "-"
row "tray: HTTP part mapped at idle" "${tray[http_loaded]:-n/a} maps" "-" "-" "0 (none before a grade)"
# --detect when one X client lists 5000 windows (the list openbox keeps is
# overwritten, so this comes after everything else on this desktop).
"$b/client_flood" 5000 >"$work/flood.out" 2>/dev/null & pids+=($!)
for _ in $(seq 100); do grep -q ready "$work/flood.out" && break; sleep 0.05; done
read -r flood_ms < <(interleaved_ms 10 "$bin --detect")
row "--detect, 5000 windows of one client" "$flood_ms ms" "-" "-" "30 ms"
kill "${pids[@]}" 2>/dev/null || true
pids=()

# The same probe with a native Wayland window in front (headless sway, KWin).
"$root/bench/wayland.sh" "$bin" || true
echo
echo "10 000 refresh ticks, each with its agent scan (memory and descriptors must stay flat):"
start_xvfb 1280x800x24
DISPLAY="$XVFB_DISPLAY" "$b/soak" 10000 | tail -1
