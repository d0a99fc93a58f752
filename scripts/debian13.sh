#!/usr/bin/env bash
# Builds the tree with warnings as errors in a Debian 13 (trixie) root, runs
# there the unit tests and the desktop suites (GNOME Shell, KWin, sway), and
# builds and checks the package for that release (scripts/package.sh --check).
#
# The root is made once with debootstrap from the Debian mirror of this
# machine's apt sources and kept in $VARNHOLD_DEBIAN13_ROOT (default
# /var/tmp/varnhold-debian13) for the next run. The packages come from the
# lists of scripts/setup.sh, installed by it inside the root (with trixie's
# names, without the "@host" ones), so a run installs only what they gained.
# The source tree is bind-mounted read-only; the build directory (and the
# package) lives in the root. Every mount is made in a mount namespace
# of this script's own and undone on exit.
#
# Usage: scripts/debian13.sh [ctest arguments for the tests]
# Environment: VARNHOLD_DEBIAN13_ROOT, VARNHOLD_DEBIAN13_JOBS (build jobs).
set -euo pipefail
src="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
root="${VARNHOLD_DEBIAN13_ROOT:-/var/tmp/varnhold-debian13}"
suite=trixie
jobs="${VARNHOLD_DEBIAN13_JOBS:-$(nproc)}"
ready="$root/.varnhold-root-ready"
# Everything the stage builds and runs; tests of the X11 desktop are the
# main stage's.
desktop_suites=(gnome_shell_tests wayland_display_tests)

say() { printf '[debian13] %s\n' "$*"; }
fail() {
  printf '[debian13] FAILED: %s\n' "$*" >&2
  exit 1
}

if [ "$(id -u)" -ne 0 ]; then
  fail "needs root (debootstrap, chroot and mounts)"
fi

# Anything mounted at or below the root (from this machine's view).
mounts_below() {
  awk -v r="$1" '$2 == r || index($2, r "/") == 1 { print $2 }' /proc/mounts
}

# The URI of the first apt source of this machine for a suite named like
# its own release (not -security, -updates, -backports): deb822 files and
# one-line lists alike.
host_mirror() {
  local codename
  codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
  local files=()
  [ -f /etc/apt/sources.list ] && files+=(/etc/apt/sources.list)
  for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && files+=("$f")
  done
  python3 - "$codename" "${files[@]}" <<'PY'
import sys
codename, files = sys.argv[1], sys.argv[2:]
found = []
for path in files:
    text = open(path, encoding="utf-8", errors="replace").read()
    if path.endswith(".sources"):
        for stanza in text.split("\n\n"):
            fields = {}
            for line in stanza.splitlines():
                if line.startswith("#") or ":" not in line or line[0].isspace():
                    continue
                key, value = line.split(":", 1)
                fields[key.strip().lower()] = value.split()
            if fields.get("enabled", ["yes"])[0].lower() == "no" or "deb" not in fields.get("types", []):
                continue
            if codename in fields.get("suites", []):
                found += fields.get("uris", [])
    else:
        for line in text.splitlines():
            words = line.split("#", 1)[0].split()
            if len(words) < 3 or words[0] != "deb":
                continue
            if words[1].startswith("["):  # options
                while words and not words[0].endswith("]"):
                    words.pop(0)
                words.pop(0)
            else:
                words.pop(0)
            if len(words) >= 2 and words[1] == codename:
                found.append(words[0])
for uri in found:
    if uri.startswith(("http://", "https://")):
        print(uri.rstrip("/"))
        break
PY
}

# ---------------------------------------------------------------- the root
make_root() {
  local mirror
  mirror="$(host_mirror)"
  [ -n "$mirror" ] || fail "no Debian mirror found in /etc/apt/sources.list*"
  if ! command -v debootstrap >/dev/null; then
    say "installing debootstrap on this machine"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends debootstrap >/dev/null ||
      { apt-get update -q >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends debootstrap >/dev/null; } ||
      fail "cannot install debootstrap"
  fi
  if [ -e "$root" ]; then
    [ -z "$(mounts_below "$root")" ] || fail "$root has mounts inside: $(mounts_below "$root" | tr '\n' ' ')"
    say "removing the incomplete root $root"
    rm -rf --one-file-system "$root"
  fi
  say "making a Debian $suite root in $root from $mirror"
  mkdir -p "$(dirname "$root")"
  # debootstrap mounts /proc and /sys itself: in a namespace of its own, so
  # that nothing stays mounted when it stops half-way.
  unshare --mount --propagation private -- \
    debootstrap --variant=minbase --keyring=/usr/share/keyrings/debian-archive-keyring.gpg \
    "$suite" "$root" "$mirror" >"$root.debootstrap.log" 2>&1 ||
    fail "debootstrap failed (log: $root.debootstrap.log)"
  {
    echo "deb $mirror $suite main"
    echo "deb $mirror $suite-updates main"
  } >"$root/etc/apt/sources.list"
  # No services start inside.
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
  printf 'APT::Install-Recommends "false";\nAPT::Install-Suggests "false";\n' \
    >"$root/etc/apt/apt.conf.d/01-varnhold-norecommends"
}

# ---------------------------------------------------------------- inside
# Runs in this script's own mount namespace: mounts, then the stage.
mounted=() # by inside(), undone in this order's reverse
inside() {
  cleanup() {
    local rc=$?
    # Processes a test left behind in the root (only ours run there).
    local p
    for p in /proc/[0-9]*; do
      [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && kill -KILL "${p#/proc/}" 2>/dev/null || true
    done
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
      umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" 2>/dev/null || true
    done
    exit "$rc"
  }
  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  mnt() { # mnt TARGET mount-arguments…
    local target="$1"
    shift
    mkdir -p "$target"
    mount "$@" "$target"
    mounted+=("$target")
  }
  mnt "$root/proc" --bind /proc
  mnt "$root/sys" --bind /sys
  mnt "$root/dev" --bind /dev
  mnt "$root/dev/pts" --bind /dev/pts
  mnt "$root/dev/shm" -t tmpfs -o mode=1777,nosuid,nodev tmpfs
  mnt "$root/src" --bind "$src"
  mount -o remount,bind,ro "$root/src"
  cp -L /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true

  in_root() { chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"; }

  # Other packages' documentation is not needed; the package check reads
  # ours (its changelog and manual page).
  printf '%s\n' 'path-exclude /usr/share/doc/*' 'path-exclude /usr/share/man/*' 'path-exclude /usr/share/info/*' \
    'path-include /usr/share/doc/varnhold/*' 'path-include /usr/share/man/man1/varnhold.1.gz' \
    >"$root/etc/dpkg/dpkg.cfg.d/01-varnhold-nodoc"
  # $ready marks the root for setup.sh too: the "@host" packages stay out.
  local want
  want="$(bash "$src/scripts/setup.sh" --release "$suite" --stage-root --print | sha256sum | cut -c1-16)"
  if [ "$(cat "$ready" 2>/dev/null)" != "$want" ]; then
    say "installing the packages that scripts/setup.sh lists for $suite"
    in_root bash /src/scripts/setup.sh >"$root.apt.log" 2>&1 ||
      fail "package installation failed (log: $root.apt.log)"
    in_root apt-get clean
    echo "$want" >"$ready"
  fi

  # What the tests expect of a desktop machine.
  mkdir -p "$root/tmp/.X11-unix"
  chmod 1777 "$root/tmp" "$root/tmp/.X11-unix"
  in_root sh -c 'test -s /etc/machine-id || dbus-uuidgen --ensure=/etc/machine-id'

  say "versions: $(in_root sh -c 'printf "gcc %s, Qt %s, nlohmann %s, gnome-shell %s, kwin %s, sway %s" \
    "$(gcc -dumpfullversion)" \
    "$(dpkg-query -W -f="\${Version}" qt6-base-dev)" \
    "$(dpkg-query -W -f="\${Version}" nlohmann-json3-dev)" \
    "$(dpkg-query -W -f="\${Version}" gnome-shell)" \
    "$(dpkg-query -W -f="\${Version}" kwin-wayland)" \
    "$(dpkg-query -W -f="\${Version}" sway)"')"

  # Only what the stage runs: the program as installed (src/ and resources/),
  # the unit tests, the desktop suites.
  say "configuring and building (warnings as errors, $jobs jobs)"
  # The build directory is kept for the next run of the same tree only: a
  # tree elsewhere, bind-mounted at the same /src, may hold older files that
  # ninja would not see as changed.
  if [ "$(cat "$root/build/.varnhold-source" 2>/dev/null)" != "$src" ]; then
    rm -rf --one-file-system "$root/build"
    mkdir -p "$root/build"
    echo "$src" >"$root/build/.varnhold-source"
  fi
  # The package is made from this tree: its install packs what is built. Line
  # tables are debug information enough for the tests' reports and for a
  # package that is checked, not shipped, at a fraction of the build time.
  in_root cmake -S /src -B /build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNHOLD_WERROR=ON \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DVARNHOLD_BUILD_BENCH=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >"$root.build.log" 2>&1 || { tail -40 "$root.build.log"; fail "configure failed"; }
  local targets
  mapfile -t targets < <(unit_targets)
  in_root cmake --build /build -j "$jobs" --target src/all resources/all "${targets[@]}" "${desktop_suites[@]}" -- -k 0 \
    >>"$root.build.log" 2>&1 || { grep -E 'error:|^FAILED' "$root.build.log" | head -40; fail "build failed (log: $root.build.log)"; }

  local status=0 tests=0 package=0
  # One run: the desktop suites one at a time, the unit tests beside them.
  # The labels leave out the stand-ins ctest lists for targets not built
  # here (the X11 desktop's).
  say "unit tests and desktop suites (GNOME Shell, KWin, sway)"
  in_root sh -c "cd /build && ctest --output-on-failure --no-tests=error -L '^(unit|display)\$' -j $jobs $*" \
    >"$root.tests.log" 2>&1 || tests=$?
  say "the package for $suite: built, linted, installed, its self-test run, removed"
  in_root env VARNHOLD_BUILD_DIR=/build bash /src/scripts/package.sh --check \
    >"$root.package.log" 2>&1 || package=$?
  [ "$tests" -eq 0 ] && [ "$package" -eq 0 ] || status=1

  echo
  say "summary"
  summarise "tests" "$root.tests.log" "$tests"
  grep -E '^(unit|display) += ' "$root.tests.log" | sed 's/^/[debian13]   /' || true
  if [ "$package" -eq 0 ]; then
    say "package: $(grep -E '^built ' "$root.package.log" | sed 's/^built //') passes its check"
    grep -E '^  Depends: ' "$root.package.log" | sed 's/^/[debian13] /' || true
  else
    say "package: FAILED (log: $root.package.log)"
    tail -20 "$root.package.log" | sed 's/^/[debian13]   /'
  fi
  return "$status"
}

# The unit tests' targets: every varnhold_test(...) of tests/CMakeLists.txt
# without the display label.
unit_targets() {
  awk '
    /^varnhold_test\(/ { block = ""; open = 1 }
    open { block = block " " $0; if ($0 ~ /\)[[:space:]]*$/) { open = 0
      if (block !~ /LABEL display/) { sub(/^ *varnhold_test\(/, "", block); split(block, w, " "); print w[1] } } }
  ' "$src/tests/CMakeLists.txt"
}

summarise() { # summarise NAME LOG RC
  local line
  line="$(grep -E '^[0-9]+% tests passed' "$2" | tail -1 || true)"
  say "$1: ${line:-no ctest summary} (log: $2)"
  if [ "$3" -ne 0 ]; then
    sed -n '/^The following tests FAILED:/,$p' "$2" | sed 's/^/[debian13]   /'
  fi
}

main() {
  if [ "${1:-}" = "--inside" ]; then
    shift
    inside "$@"
    return
  fi
  local start=$SECONDS rc=0 leftover
  mkdir -p "$(dirname "$root")"
  # One run at a time per root.
  exec 9>"$root.lock"
  flock -n 9 || { say "waiting for another run on $root"; flock 9; }
  if [ "$(cat "$ready" 2>/dev/null)" = "" ]; then
    make_root
    echo "none" >"$ready"
  else
    say "reusing the root $root"
  fi
  unshare --mount --propagation private -- bash "$src/scripts/debian13.sh" --inside "$@" || rc=$?
  leftover="$(mounts_below "$root")"
  [ -z "$leftover" ] || { say "still mounted: $leftover"; rc=1; }
  say "disk used by the root: $(du -sh --one-file-system "$root" 2>/dev/null | cut -f1)"
  say "took $(((SECONDS - start) / 60)) min $(((SECONDS - start) % 60)) s"
  if [ "$rc" -eq 0 ]; then say "PASSED"; else say "FAILED"; fi
  return "$rc"
}

# Read whole before it runs: an edit of this file meanwhile changes nothing.
main "$@"
exit
