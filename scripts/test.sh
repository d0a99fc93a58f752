#!/usr/bin/env bash
# Sets up, checks the formatting, builds with warnings as errors and runs every test.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
stage() { echo "== $1 ($(date +%T))"; }
"$root/scripts/setup.sh"

stage "formatting (clang-format)"
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -d '' sources < <(git -C "$root" ls-files -z -- '*.cpp' '*.h')
else # an unpacked tarball
  mapfile -d '' sources < <(cd "$root" && find src tests bench fuzz \( -name '*.cpp' -o -name '*.h' \) -print0)
fi
(cd "$root" && clang-format --dry-run -Werror "${sources[@]}")

# What the package holds, warning-free in RelWithDebInfo; the package is made
# from it. The tests and benchmarks compile warning-free in the sanitizer
# build below (and in RelWithDebInfo with GCC 14 in the Debian 13 stage).
stage "RelWithDebInfo build of the program, warnings as errors (build/)"
"$root/scripts/build.sh" --program -DVARNHOLD_WERROR=ON
# What start.sh builds, configured without the test packages' targets: warning-free
# in Release too, and stripped, since the first run copies it into ~/.local/opt.
stage "Release build of the program, warnings as errors (build-release-check/)"
release="$root/build-release-check"
VARNHOLD_RELEASE_DIR="$release" "$root/scripts/build.sh" --release -DVARNHOLD_WERROR=ON
for elf in "$release/bin/varnhold" "$release"/lib/*/varnhold/*.so "$release"/lib/varnhold/*.so; do
  [ -e "$elf" ] || continue
  sections="$(readelf -S "$elf")"
  if grep -qE '\.(symtab|debug_info)\b' <<<"$sections"; then echo "$elf is not stripped"; exit 1; fi
done
echo "the copy a first run makes: $(du -sch "$release/bin/varnhold" "$release/share/varnhold" \
  "$release"/lib/*/varnhold "$release"/lib/varnhold 2>/dev/null | tail -1 | cut -f1)"
[ "$("$release/bin/varnhold" --version)" = "$("$root/build/bin/varnhold" --version)" ] ||
  { echo "the Release and the RelWithDebInfo build give different versions"; exit 1; }

# The whole suite runs once, under AddressSanitizer + UndefinedBehaviorSanitizer
# (every target built with warnings as errors), and the threaded parts under
# ThreadSanitizer.
stage "sanitizers"
"$root/scripts/sanitize.sh"

# The Debian package: built, linted, installed, its self-test run, removed.
stage "package"
"$root/scripts/package.sh" --check
# The same tree on the current Debian stable (GCC 14, Qt 6.8, GNOME 48, KWin 6,
# sway 1.10): built with warnings as errors in a Debian 13 root, its unit tests
# and desktop suites run there.
stage "Debian 13"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
"${sudo_cmd[@]}" bash "$root/scripts/debian13.sh"
stage "done"
