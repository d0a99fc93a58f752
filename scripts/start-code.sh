#!/usr/bin/env bash
# Writes src/launcher/start-code.txt and src/app/start-code.txt: the functions
# of the executable and of the desktop module that a tray start and its idle
# ticks run. The link puts each object's side by side (src/CMakeLists.txt),
# so that the idle tray keeps a few pages of our code resident instead of
# nearly all of them: the kernel maps 64 kB around every page a fault touches.
# Run it again when the start changes much; a function it misses only costs a
# page.
# Usage: scripts/start-code.sh [build directory ...]; by default it builds the
# program into build-start-code/ without the order first, as valgrind names
# only the functions in .text. Needs valgrind, Xvfb, openbox and tint2.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ "$#" -eq 0 ]; then
  VARNHOLD_BUILD_DIR="$root/build-start-code" "$root/scripts/build.sh" --program \
    -DVARNHOLD_START_CODE_FIRST=OFF >/dev/null
  set -- "$root/build-start-code"
fi
idle="${IDLE_SECONDS:-30}"
work="$(mktemp -d)"
pids=()
cleanup() { kill "${pids[@]}" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
. "$root/bench/desktop.sh"
start_tray_desktop 1600x1000x24

: >"$work/names"
for build in "$@"; do
  bin="$build/bin/varnhold"
  [ -x "$bin" ] || { echo "no $bin" >&2; exit 1; }
  rm -rf "$work/home" && mkdir -p "$work/home"
  # Mangled names, as the link's section names are.
  HOME="$work/home" BRINDO_APP_NO_OPEN=1 BRINDO_APP_NO_PERSIST=1 valgrind --tool=callgrind \
    --demangle=no --compress-strings=no --compress-pos=no --dump-line=no \
    --callgrind-out-file="$work/cg.%p" "$bin" >/dev/null 2>&1 &
  app=$!
  pids+=($app)
  sleep "$idle"
  callgrind_control -d "$app" >/dev/null
  for _ in $(seq 100); do ls "$work"/cg.*.1 >/dev/null 2>&1 && break; sleep 0.1; done
  sleep 1
  kill "$app"
  wait "$app" 2>/dev/null || true
  # Each function met under one of our objects, its recursion mark dropped.
  # A complete constructor or destructor (C1, D1) is an alias of the base one
  # (C2, D2), whose section it shares: both names are kept.
  awk '/^ob=/ { ours = $0 ~ /\/bin\/varnhold$/ ? "launcher" : $0 ~ /libvarnhold_gui\.so$/ ? "app" : "" }
       /^fn=/ && ours != "" { name = substr($0, 4); sub(/'"'"'[0-9]+$/, "", name); print ours, name
                        if (sub(/C1E/, "C2E", name) || sub(/C1I/, "C2I", name) || sub(/D1E/, "D2E", name)) print ours, name }' \
    "$work"/cg.*.1 >>"$work/names"
  rm -f "$work"/cg.*
done
for dir in launcher app; do
  # Unnamed functions: a build with the order, or without its symbols.
  awk -v dir="$dir" '$1 == dir && $2 ~ /^_Z/ { found = 1 } END { exit !found }' "$work/names" ||
    { echo "no named functions of src/$dir met: is $* built with -DVARNHOLD_START_CODE_FIRST=OFF?" >&2; exit 1; }
done
for dir in launcher app; do
  list="$root/src/$dir/start-code.txt"
  {
    echo "# The functions a tray start and its idle ticks run (scripts/start-code.sh)."
    # main and the static initialisers are in .text.startup, which the link
    # keeps together already.
    awk -v dir="$dir" '$1 == dir && $2 ~ /^[A-Za-z_.$][A-Za-z0-9_.$]*$/ &&
                       $2 != "main" && $2 !~ /^_GLOBAL__sub_I_/ { print $2 }' "$work/names" |
      LC_ALL=C sort -u
  } >"$list"
  echo "$(grep -vc '^#' "$list") functions in ${list#"$root/"}"
done
