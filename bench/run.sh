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

"$root/build/bench/catalog_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_format=console 2>/dev/null | grep -E 'median|Benchmark|---'

printf '\n%-36s %12s %12s\n' "figure" "measured" "goal"
printf '%-36s %9s ms %9s ms\n' "varnhold --selftest (wall, median)" "$(median_ms 30 "$bin" --selftest)" "20"
