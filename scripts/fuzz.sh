#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) into build-fuzz/ and
# runs each for SECONDS (default 60) from its seed corpus in fuzz/corpus/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
"$root/scripts/setup.sh"
need=()
command -v clang++-14 >/dev/null || need+=(clang-14)
[ -e /usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a ] || need+=(libclang-rt-14-dev)
if [ ${#need[@]} -gt 0 ]; then
  sudo_cmd=(); [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${need[@]}" >/dev/null
fi
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -g -O1"
cmake -S "$root" -B "$root/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DVARNHOLD_FUZZ=ON -DVARNHOLD_BUILD_TESTS=OFF -DVARNHOLD_BUILD_BENCH=OFF >/dev/null
targets=(catalog verdict desktop_entry probe)
cmake --build "$root/build-fuzz" --target "${targets[@]/%/_fuzz}"
status=0
for t in "${targets[@]}"; do
  work="$root/build-fuzz/corpus/$t"
  mkdir -p "$work"
  echo "== $t: ${seconds}s"
  if ! "$root/build-fuzz/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$root/build-fuzz/${t}-" "$work" "$root/fuzz/corpus/$t" 2>"$root/build-fuzz/$t.log"; then
    echo "   FINDING: see build-fuzz/$t.log"; status=1
  fi
  tail -1 "$root/build-fuzz/$t.log" | sed 's/^/   /'
done
exit $status
