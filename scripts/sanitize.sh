#!/usr/bin/env bash
# The test suite under sanitizers:
#  - ThreadSanitizer over the threaded parts (build-tsan/),
#  - AddressSanitizer + UndefinedBehaviorSanitizer over every test (build-asan/),
#    where every target (program, tests, benchmarks) builds with warnings as
#    errors: scripts/test.sh builds the tests nowhere else.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# Line tables are all a sanitizer report needs (file:line in every frame);
# full debug information would take most of the build's time.
debug_info=-DCMAKE_CXX_FLAGS_DEBUG=-g1

targets=(model_tests capture_tests eval_tests catalog_tests x11_tests)
cmake -S "$root" -B "$root/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug "$debug_info" \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -O1" -DVARNHOLD_BUILD_BENCH=OFF >/dev/null
cmake --build "$root/build-tsan" --target "${targets[@]}"
for t in "${targets[@]}"; do
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "$root/build-tsan/tests/$t" --gtest_brief=1
done

# GCC's maybe-uninitialized misreads libstdc++'s <regex> once the sanitizers
# instrument it; the RelWithDebInfo builds keep that warning an error.
cmake -S "$root" -B "$root/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug "$debug_info" \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -O1 -Wno-maybe-uninitialized" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" -DVARNHOLD_WERROR=ON >/dev/null
cmake --build "$root/build-asan"
cd "$root/build-asan"
# Leaks inside the system's own libraries (fontconfig, Qt's plugins) are not ours.
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp print_suppressions=0"
export ASAN_OPTIONS="detect_leaks=1 abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1"
# The desktop tests that bring their own Xvfb run in up to three lanes side by
# side where there are four cores for each (tests/desktop_lanes.cmake); on
# fewer, one at a time, as their timing was made for.
cores="$(nproc)"
lanes=$((cores / 4))
[ "$lanes" -le 3 ] || lanes=3
[ "$lanes" -ge 1 ] || lanes=1
export VARNHOLD_DESKTOP_LANES="${VARNHOLD_DESKTOP_LANES:-$lanes}"
# A test that hangs (a display that never answers) fails instead of holding the run.
ctest --output-on-failure --no-tests=error --timeout 900 -j "$cores"
