#!/usr/bin/env bash
# Builds the threaded tests with ThreadSanitizer into build-tsan/ and runs them.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
targets=(model_tests capture_tests eval_tests)
cmake -S "$root" -B "$root/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -O1" -DVARNHOLD_BUILD_BENCH=OFF >/dev/null
cmake --build "$root/build-tsan" --target "${targets[@]}"
for t in "${targets[@]}"; do
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "$root/build-tsan/tests/$t" --gtest_brief=1
done
