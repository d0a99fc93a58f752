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
# grim likewise, for the window shot under sway.
if ! command -v grim >/dev/null 2>&1; then
  echo "bench: installing grim (Debian), the anchor of the sway window-shot rows" >&2
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends grim >/dev/null ||
    echo "bench: grim could not be installed; its rows say FAILED" >&2
fi
"$root/scripts/build.sh" -DVARNHOLD_BUILD_BENCH=ON
bin="$root/build/bin/varnhold"
b="$root/build/bench"

# The median real time (ms) of one Google Benchmark from its JSON report;
# FAILED when the benchmark binary or that benchmark failed.
gb() {
  python3 - "$1" "$2" "${3:-}" <<'PY'
import json, sys
try:
    report = json.load(open(sys.argv[1]))
except (OSError, ValueError):
    print("FAILED"); sys.exit()
name, counter = sys.argv[2], sys.argv[3]
for r in report["benchmarks"]:
    run = r["run_name"]
    # Options such as /real_time or /iterations:20 follow the name.
    if r.get("error_occurred") and (run == name or run.startswith(name + "/")):
        print("FAILED")
        break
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
# A binary that fails leaves no report behind, so its rows say FAILED.
run_gb() {
  local name=$1; shift
  "$b/$name" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_out="$work/$name.json" --benchmark_out_format=json "$@" >/dev/null 2>&1 ||
    { echo "bench: $name failed" >&2; rm -f "$work/$name.json"; }
}
num='^[0-9]+([.][0-9]+)?$'
ratio() { if [[ $1 =~ $num && $2 =~ $num ]]; then awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; else echo "n/a"; fi; }
kb_mib() { if [[ $1 =~ $num ]]; then awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; else echo "${1:-FAILED}"; fi; }
# A figure with its unit; a FAILED or missing one as it is.
u() { if [[ $1 =~ $num ]]; then echo "$1 $2"; else echo "${1:-FAILED}"; fi; }

# Median wall times (ms) of whole commands run in turn, one line each.
interleaved_ms() { python3 "$root/bench/interleaved_ms.py" "$@"; }
# --detect answers even without a display (the line with nothing detected),
# so a row timed on this desktop needs it up before and after.
display_up() { xdotool getdisplaygeometry >/dev/null 2>&1; }
on_display() { if display_up; then local v; v=$("$@"); display_up && echo "$v" && return; fi; echo FAILED; }

# Every editor the figures start comes up in its default window, whatever
# size or maximised state the user's own settings saved for it.
export GSETTINGS_BACKEND=memory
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
# A catalog of 100 000 apps in the shipped form (some 44 MB).
python3 "$root/bench/big_catalog.py" "$root/resources/app-catalog.json" 100000 "$work/big-catalog.json"
export VARNHOLD_BIG_CATALOG="$work/big-catalog.json"
for x in catalog_bench eval_bench; do run_gb "$x"; done

# Whole processes: ours beside the script way and beside --version.
read -r detect_ms script_ms version_ms selftest_ms < <(interleaved_ms 30 \
  "$bin --detect" "xdotool getactivewindow getwindowpid; ps -axo comm=" "$bin --version" "$bin --selftest" | paste -sd' ')
display_up || detect_ms=FAILED

# --detect with 3 000 desktop entries beside 30, each home's cache warm.
entries_home() {
  local home="$work/entries-$1" i
  mkdir -p "$home/.local/share/applications/sub" "$home/data"
  for i in $(seq "$1"); do
    printf '[Desktop Entry]\nType=Application\nName=Tool %s\nExec=/usr/bin/tool%s %%U\nStartupWMClass=Tool%s\n' \
      "$i" "$i" "$i" >"$home/.local/share/applications/$([ $((i % 10)) -eq 0 ] && echo sub/)tool$i.desktop"
  done
  echo "env -u XDG_DATA_HOME -u XDG_CACHE_HOME HOME=$home XDG_DATA_DIRS=$home/data $bin --detect"
}
detect3000=$(entries_home 3000)
detect30=$(entries_home 30)
# Files changed within the last 2 s are read again at each start (an edit
# may still be under way): the cache is warm once the newest is older.
sleep 3
sh -c "$detect3000" >/dev/null && sh -c "$detect30" >/dev/null
# Wall and CPU time: the stats of 3 000 files are shared among a few threads.
read -r entries3000_ms entries3000_cpu entries30_ms entries30_cpu < <(interleaved_ms --cpu 30 "$detect3000" "$detect30" | paste -sd' ')
display_up || entries3000_ms=FAILED entries30_ms=FAILED
# The same load in the process, beside listing the tree and stat'ing each file on one thread.
run_gb desktop_entries_bench

# --detect with the big catalog beside the shipped one; a catalog refused
# would leave the probe with the shipped one, so the count is checked.
read -r big_ms small_ms < <(interleaved_ms 10 \
  "$bin --detect --catalog $work/big-catalog.json | grep -q '\"catalog_apps\":100000'" \
  "$bin --detect | grep -q '\"catalog_apps\"'" | paste -sd' ')
big_kb=$(max_rss_kb "$bin" --detect --catalog "$work/big-catalog.json")
"$bin" --detect --catalog "$work/big-catalog.json" | grep -q '"catalog_apps":100000' || big_kb=FAILED
small_kb=$(max_rss_kb "$bin" --detect)

# Peak memory of grading a 10 MiB PNG, against the idle process (--version).
python3 - "$work/big.png" <<'PY'
import os, sys
with open(sys.argv[1], "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n" + os.urandom(10 * 1024 * 1024 - 8))
PY
coproc FAKE { exec python3 "$root/tests/fake_eval_service.py"; }
fake_pid=$FAKE_PID
read -r port <&"${FAKE[0]}"
idle_kb=$(max_rss_kb "$bin" --version)
grade_kb=$(BRINDO_API_BASE="http://127.0.0.1:$port" BRINDO_API_KEY=bench max_rss_kb "$bin" --grade "$work/big.png")

# --grade of 1 MB text beside curl sending the same requests.
declare -A gt
while read -r k v; do gt[$k]=$v; done < <("$root/bench/grade_text.sh" "$bin" 30 || true)

# The refresh at 10 000 processes: its main-thread part, and the whole tick
# on one thread as it ran before the scan moved to a worker.
running=$( (ls -d /proc/[0-9]* 2>/dev/null || true) | wc -l)
exec 8> >("$b/idle_procs" $((10000 - running)) >"$work/extra")
for _ in $(seq 600); do [ -s "$work/extra" ] && break; sleep 0.05; done
procs=$( (ls -d /proc/[0-9]* 2>/dev/null || true) | wc -l)
run_gb detect_bench --benchmark_filter='BM_RefreshStall|BM_DetectionTick'
# --detect at this many processes beside a bare pass over /proc/*/comm, its
# process-name cache warm (as from the run before).
detect_home="$work/detect-home"
mkdir -p "$detect_home"
HOME="$detect_home" "$bin" --detect >/dev/null
read -r detect10k_ms detect10k_cpu comm_ms comm_cpu < <(on_display interleaved_ms --cpu 15 \
  "env HOME=$detect_home $bin --detect" "$b/comm_scan" | paste -sd' ')
exec 8>&-
stall=$(gb "$work/detect_bench.json" BM_RefreshStall)
sync_tick=$(gb "$work/detect_bench.json" BM_DetectionTick)

# --detect when one X client lists 5000 windows. The list openbox keeps is
# overwritten, so this comes last on this desktop, while it is still up.
"$b/client_flood" 5000 >"$work/flood.out" 2>/dev/null & pids+=($!)
for _ in $(seq 100); do grep -q ready "$work/flood.out" && break; sleep 0.05; done
read -r flood_ms < <(on_display interleaved_ms 10 "$bin --detect")
kill "${pids[@]}" 2>/dev/null || true
pids=()

# The tray beside a bare Qt tray, with 2 000 extra processes.
declare -A tray
while read -r k v; do tray[$k]=$v; done < <("$root/bench/tray.sh" "${IDLE_SECONDS:-60}" 2000)

# Capture on a 4K desktop against maim -i, and a 10 MB clipboard text.
declare -A k4
while read -r k v; do k4[$k]=$v; done < <("$root/bench/capture_4k.sh")
sel_above_kb=FAILED
# The same window picture under headless sway against grim -g; under KWin and GNOME Shell alone.
declare -A wl
while read -r k v; do wl[$k]=$v; done < <("$root/bench/wayland_shot.sh" "$root/build")
[[ ${k4[selection_read_kb]:-} =~ $num && ${k4[selection_idle_kb]:-} =~ $num ]] &&
  sel_above_kb=$((k4[selection_read_kb] - k4[selection_idle_kb]))
# Beyond the clipboard's own bytes (one copy of them is the floor).
clip60_beyond_kb=FAILED
[[ ${k4[clip60_kb]:-} =~ $num && ${k4[clip60_idle_kb]:-} =~ $num && ${k4[clip60_bytes]:-} =~ $num ]] &&
  clip60_beyond_kb=$((k4[clip60_kb] - k4[clip60_idle_kb] - k4[clip60_bytes] / 1024))

cap() { gb "$work/capture_bench.json" "$@"; }
miss10k=$(gb "$work/catalog_bench.json" BM_LookupMiss/10000 us)
miss100=$(gb "$work/catalog_bench.json" BM_LookupMiss/100 us)
miss100k=$(gb "$work/catalog_bench.json" BM_LookupMiss/100000 us)
url100k=$(gb "$work/catalog_bench.json" BM_URLMiss/100000 us)
url100=$(gb "$work/catalog_bench.json" BM_URLMiss/100 us)

row() { printf '%-46s %12s %24s %7s   %s\n' "$1" "$2" "$3" "$4" "$5"; }
echo
echo "Figures of $(date -u +'%d %B %Y'), $(nproc) cores, Xvfb"
row "figure" "ours" "anchor" "ratio" "goal"
row "--detect vs xdotool + ps (the script way)" "$(u "$detect_ms" "ms")" "$(u "$script_ms" "ms")" "$(ratio "$detect_ms" "$script_ms")" \
  "<= 0.5; <= 2x --version: $(ratio "$detect_ms" "$version_ms")x"
row "--selftest vs --version" "$(u "$selftest_ms" "ms")" "$(u "$version_ms" "ms")" "$(ratio "$selftest_ms" "$version_ms")" \
  "<= 1.3; --version <= 3 ms"
row "tray resident memory vs bare Qt tray" "$(u "$(kb_mib "${tray[rss_kb]:-FAILED}")" MiB)" \
  "$(u "$(kb_mib "${tray[bare_rss_kb]:-FAILED}")" MiB)" "$(ratio "${tray[rss_kb]:-FAILED}" "${tray[bare_rss_kb]:-FAILED}")" "<= 1.3"
row "tray private memory vs bare Qt tray" "$(u "$(kb_mib "${tray[private_kb]:-FAILED}")" MiB)" \
  "$(u "$(kb_mib "${tray[bare_private_kb]:-FAILED}")" MiB)" "$(ratio "${tray[private_kb]:-FAILED}" "${tray[bare_private_kb]:-FAILED}")" "<= 2"
# Where the private memory goes: the main heap, the other anonymous mappings
# (threads' malloc arenas and stacks, Qt's buffers), the pages of our own code.
private_split() { echo "$(kb_mib "${tray[${1}private_heap_kb]:-FAILED}") + $(kb_mib "${tray[${1}private_anon_kb]:-FAILED}") + $(kb_mib "${tray[${1}private_code_kb]:-FAILED}")"; }
row "  of it: main heap + anonymous + own code" "$(private_split "")" "$(private_split bare_) MiB" "-" "-"
row "tray idle CPU, ${tray[extra_processes]:-?} extra processes" "$(u "${tray[cpu_pct]:-FAILED}" "%")" \
  "$(u "${tray[bare_cpu_pct]:-FAILED}" "% (bare)")" "-" "<= 0.05 % of a core"
row "main-thread stall of one refresh, $procs procs" "$(u "$stall" "ms")" "$(u "$sync_tick" "ms (on one thread)")" \
  "$(ratio "$stall" "$sync_tick")" "<= 2 ms"
row "--detect at $procs procs vs /proc/*/comm scan" "$(u "$detect10k_ms" ms)" "$(u "$comm_ms" ms)" \
  "$(ratio "$detect10k_ms" "$comm_ms")" "<= 1.15; CPU $(ratio "$detect10k_cpu" "$comm_cpu")x"
row "3840x2160 window shot, peak memory vs maim -i" "$(u "$(kb_mib "${k4[shot_kb]:-FAILED}")" MiB)" \
  "$(u "$(kb_mib "${k4[maim_kb]:-FAILED}")" MiB)" "$(ratio "${k4[shot_kb]:-FAILED}" "${k4[maim_kb]:-FAILED}")" "<= 0.8"
row "3840x2160 window shot, time vs maim -i" "$(u "${k4[shot_ms]:-FAILED}" "ms")" "$(u "${k4[maim_ms]:-FAILED}" "ms")" \
  "$(ratio "${k4[shot_ms]:-FAILED}" "${k4[maim_ms]:-FAILED}")" "<= 0.5"
row "3840x2160 window shot on sway, time vs grim -g" "$(u "${wl[sway_shot_ms]:-FAILED}" "ms")" \
  "$(u "${wl[sway_grim_ms]:-FAILED}" "ms")" "$(ratio "${wl[sway_shot_ms]:-FAILED}" "${wl[sway_grim_ms]:-FAILED}")" "<= 0.5"
row "3840x2160 window shot on sway, peak memory vs grim -g" "$(u "$(kb_mib "${wl[sway_shot_kb]:-FAILED}")" MiB)" \
  "$(u "$(kb_mib "${wl[sway_grim_kb]:-FAILED}")" MiB)" "$(ratio "${wl[sway_shot_kb]:-FAILED}" "${wl[sway_grim_kb]:-FAILED}")" "<= 0.3"
row "3840x2160 window shot on KWin, peak memory vs X11" "$(u "$(kb_mib "${wl[kwin_shot_kb]:-FAILED}")" MiB)" \
  "$(u "$(kb_mib "${k4[shot_kb]:-FAILED}")" "MiB (X11)")" "$(ratio "${wl[kwin_shot_kb]:-FAILED}" "${k4[shot_kb]:-FAILED}")" "<= 1"
row "3840x2160 window shot on KWin, time" "$(u "${wl[kwin_shot_ms]:-FAILED}" "ms")" "-" "-" "-"
row "3840x2160 window shot on GNOME, peak memory vs X11" "$(u "$(kb_mib "${wl[gnome_shot_kb]:-FAILED}")" MiB)" \
  "$(u "$(kb_mib "${k4[shot_kb]:-FAILED}")" "MiB (X11)")" "$(ratio "${wl[gnome_shot_kb]:-FAILED}" "${k4[shot_kb]:-FAILED}")" "<= 1"
row "3840x2160 window shot on GNOME, time" "$(u "${wl[gnome_shot_ms]:-FAILED}" "ms")" "-" "-" "-"
row "catalog lookup, miss at 10 000 apps" "$(u "$miss10k" "us")" "$(u "$miss100" "us (100 apps)")" \
  "$(ratio "$miss10k" "$miss100")" "<= 5 us, flat"
row "catalog URL miss at 100 000 apps" "$(u "$url100k" us)" "$(u "$miss100k" "us (exact miss)")" \
  "$(ratio "$url100k" "$miss100k")" "<= 1 us, flat: $(u "$url100" us) at 100 apps"
row "--grade of 1 MB text vs curl, same requests" "$(u "${gt[grade_ms]:-FAILED}" ms)" "$(u "${gt[curl_ms]:-FAILED}" ms)" \
  "$(ratio "${gt[grade_ms]:-FAILED}" "${gt[curl_ms]:-FAILED}")" \
  "<= 1.05; CPU $(u "${gt[grade_cpu_ms]:-FAILED}" ms) vs $(u "${gt[curl_cpu_ms]:-FAILED}" ms)"
row "--detect --catalog of 100 000 apps: time" "$(u "$big_ms" ms)" "$(u "$small_ms" "ms (shipped)")" \
  "$(ratio "$big_ms" "$small_ms")" "load <= 150 ms: $(u "$(gb "$work/catalog_bench.json" BM_CatalogLoad100k)" ms) in-process, $(u "$(gb "$work/catalog_bench.json" BM_CatalogLoadFile100k)" ms) from the file"
row "--detect --catalog of 100 000 apps: peak memory" "$(u "$(kb_mib "$big_kb")" MiB)" \
  "$(u "$(kb_mib "$small_kb")" "MiB (shipped)")" "$(ratio "$big_kb" "$small_kb")" "<= 60 MB"
row "--detect, 3000 desktop entries, warm cache" "$(u "$entries3000_ms" ms)" "$(u "$entries30_ms" "ms (30 entries)")" \
  "$(ratio "$entries3000_ms" "$entries30_ms")" \
  "<= 2; CPU $(u "${entries3000_cpu:-FAILED}" ms) vs $(u "${entries30_cpu:-FAILED}" ms); in-process $(u "$(gb "$work/desktop_entries_bench.json" BM_DesktopEntriesWarm3000)" ms) (listing $(u "$(gb "$work/desktop_entries_bench.json" BM_ListAndStat3000/0)" ms), with a stat a file $(u "$(gb "$work/desktop_entries_bench.json" BM_ListAndStat3000/1)" ms) on one thread)"
row "10 MB text selection, peak memory above idle" \
  "$(awk -v k="$sel_above_kb" 'BEGIN { if (k == "FAILED") print k; else printf "%+.1f MiB", k / 1024 }')" \
  "$(u "$(kb_mib "${k4[selection_idle_kb]:-FAILED}")" "MiB (idle)")" "-" "<= +2 MiB"
row "60 MB clipboard saved and put back: memory" \
  "$(awk -v k="$clip60_beyond_kb" 'BEGIN { if (k == "FAILED") print k; else printf "%+.1f MiB", k / 1024 }')" \
  "$(u "$(kb_mib "$(( ${k4[clip60_bytes]:-0} / 1024 ))")" "MiB (its bytes)")" "-" "<= +2 MiB beyond its bytes"
echo
echo "First-round figures (must not get worse):"
row "tray: start to tray icon shown" "$(u "${tray[icon_ms]:-FAILED}" "ms")" "$(u "${tray[bare_icon_ms]:-FAILED}" "ms (bare)")" \
  "$(ratio "${tray[icon_ms]:-FAILED}" "${tray[bare_icon_ms]:-FAILED}")" "400 ms"
row "--render (whole process, median)" "$(u "${tray[render_ms]:-FAILED}" "ms")" "-" "-" "500 ms"
row "text capture through the copy shortcut" "$(u "$(cap BM_TextThroughCopyShortcut)" ms)" "-" "-" "250 ms"
row "text capture through PRIMARY" "$(u "$(cap BM_TextThroughPrimary)" ms)" "-" "-" "50 ms"
row "1280x770 window: image, PNG, Base64" "$(u "$(cap BM_WindowShot1280x770)" ms)" "-" "-" "100 ms"
row "3840x2160 window shot, PNG size vs maim -i" "$(u "$(kb_mib "$(( ${k4[shot_png_bytes]:-0} / 1024 ))")" MiB)" \
  "$(u "$(kb_mib "$(( ${k4[maim_png_bytes]:-0} / 1024 ))")" MiB)" \
  "$(ratio "${k4[shot_png_bytes]:-FAILED}" "${k4[maim_png_bytes]:-FAILED}")" "-"
row "eval client: one status request" "$(u "$(gb "$work/eval_bench.json" BM_StatusRequest)" ms)" "-" "-" \
  "1 ms (wall, local server)"
row "grade 10 MiB PNG: peak RSS above idle" \
  "$(awk -v g="$grade_kb" -v i="$idle_kb" 'BEGIN { if (g == "FAILED" || i == "FAILED") print "FAILED"; else printf "%.2f x", (g - i) / 10240 }')" "-" "-" "4 x"
row "catalog load (shipped catalog)" "$(u "$(gb "$work/catalog_bench.json" BM_CatalogLoad)" ms)" "-" "-" "-"
row "tray: HTTP part mapped at idle" "$(u "${tray[http_loaded]:-FAILED}" "maps")" "-" "-" "0 (none before a grade)"
row "--detect, 5000 windows of one client" "$(u "$flood_ms" ms)" "-" "-" "30 ms"

# The same probe with a native Wayland window in front (headless sway, KWin).
"$root/bench/wayland.sh" "$bin" || true
echo
echo "10 000 refresh ticks, each with its agent scan (memory and descriptors must stay flat):"
start_xvfb 1280x800x24
DISPLAY="$XVFB_DISPLAY" "$b/soak" 10000 | tail -1
