#!/usr/bin/env bash
# The package version from git: each build newer than the one before, a
# release at its tag, the project's version without git.
set -euo pipefail
script="$1/cmake/version.cmake"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@example.org \
  GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@example.org
fail=0

entry() { printf 'varnhold (%s) unstable; urgency=medium\n\n  * Release.\n\n -- t <t@example.org>  Sat, 19 Dec 2026 10:00:00 +0000\n\n' "$1"; }
# version SRC: prints the version and leaves the changelog in $work/out.
version() {
  rm -rf "$work/out"; mkdir "$work/out"
  (cd "$work/out" && cmake -DPROJECT_SOURCE_DIR="$1" -DPROJECT_VERSION=0.1.0 -P "$script") |
    sed -n 's/^-- Version //p'
}
commit() { git -C "$1" commit -q --allow-empty -m "$2"; }
hash() { git -C "$1" rev-parse --short=8 HEAD; }
expect() { # NAME GOT WANTED
  if [ "$2" != "$3" ]; then echo "$1: version '$2', wanted '$3'"; fail=1; fi
  if [ -n "$3" ] && ! sed -n 1p "$work/out/changelog" | grep -qF "varnhold ($3)"; then
    echo "$1: the changelog does not start with $3"; fail=1
  fi
}

src="$work/src"
mkdir -p "$src/resources/debian"
entry 0.1.0 > "$src/resources/debian/changelog"
expect "no git (a tarball)" "$(version "$src")" 0.1.0

git -C "$src" init -q; git -C "$src" add -A; commit "$src" one; commit "$src" two; commit "$src" three
v1="$(version "$src")"; expect "no tag yet" "$v1" "0.1.0+git3.$(hash "$src")"

{ entry 0.2.0; entry 0.1.0; } > "$src/resources/debian/changelog"
git -C "$src" commit -q -am "0.2.0"; git -C "$src" tag v0.2.0
v2="$(version "$src")"; expect "at a release tag" "$v2" 0.2.0
grep -c '^varnhold (' "$work/out/changelog" | grep -qx 2 || { echo "at a release tag: entries added"; fail=1; }

commit "$src" five; commit "$src" six
v3="$(version "$src")"; expect "after a release tag" "$v3" "0.2.0+git2.$(hash "$src")"

for pair in "$v1 $v2" "$v2 $v3"; do
  set -- $pair
  dpkg --compare-versions "$2" gt "$1" || { echo "$2 is not newer than $1"; fail=1; }
done

git -C "$src" tag v0.3.0
if (cd "$work/out" && cmake -DPROJECT_SOURCE_DIR="$src" -DPROJECT_VERSION=0.1.0 -P "$script") >/dev/null 2>&1; then
  echo "a release tag without its changelog entry was accepted"; fail=1
fi

# A tarball unpacked inside some other repository counts no commits of that one.
outer="$work/outer"; mkdir -p "$outer/varnhold/resources/debian"
entry 0.1.0 > "$outer/varnhold/resources/debian/changelog"
git -C "$outer" init -q; git -C "$outer" add -A; commit "$outer" other
expect "inside another repository" "$(version "$outer/varnhold")" 0.1.0

[ "$fail" -eq 0 ] && echo "versions pass"
exit "$fail"
