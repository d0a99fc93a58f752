#!/usr/bin/env bash
# Installs the Debian packages that are missing (nothing when all are there):
# those of packages.txt and packages-test.txt, or with --run only those needed
# to build and run the program (packages.txt).
#
#   setup.sh [--run] [--release CODENAME] [--stage-root] [--print]
#
# One list serves every Debian release: a line is a package name, optionally
# followed by what another release calls it ("trixie:NAME", or "trixie:-"
# where that release needs none), and "@host" for what only this machine's
# own stages use (the X11 desktop tests, the benchmarks, the formatting
# check), left out in the Debian 13 root of scripts/debian13.sh (which marks
# it; --stage-root selects the same from outside). The release is this
# system's (VERSION_CODENAME of /etc/os-release) unless --release names one;
# --print lists the names for it instead of installing them.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

lists=("$here/packages.txt" "$here/packages-test.txt")
release="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
print=0
# debian13.sh marks its root; there the @host lines are not wanted.
in_stage_root=0
[ -e /.varnhold-root-ready ] && in_stage_root=1
while [ $# -gt 0 ]; do
  case "$1" in
    --run) lists=("$here/packages.txt") ;;
    --release) release="$2"; shift ;;
    --stage-root) in_stage_root=1 ;;
    --print) print=1 ;;
    *) echo "usage: setup.sh [--run] [--release CODENAME] [--stage-root] [--print]" >&2; exit 2 ;;
  esac
  shift
done
# Name for this release: the override when the line has one, "-" for none.
resolve() {
  awk -v rel="$release" -v stage="$in_stage_root" '
    { sub(/#.*/, "") }
    NF == 0 { next }
    {
      name = $1; host = 0
      for (i = 2; i <= NF; i++) {
        if ($i == "@host") { host = 1; continue }
        n = index($i, ":")
        if (n == 0) { printf "%s: bad word \"%s\" for %s\n", FILENAME, $i, $1 > "/dev/stderr"; exit 2 }
        if (substr($i, 1, n - 1) == rel) name = substr($i, n + 1)
      }
      if (host && stage == 1) next
      if (name != "-") print name
    }' "$@" | sort -u
}

mapfile -t wanted < <(resolve "${lists[@]}")
if [ "$print" -eq 1 ]; then
  printf '%s\n' "${wanted[@]}"
  exit 0
fi
missing=()
for pkg in "${wanted[@]}"; do
  status="$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)"
  [ "$status" = "installed" ] || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
