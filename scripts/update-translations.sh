#!/usr/bin/env bash
# Brings translations/*.ts up to date with the texts in src/ (run after
# changing a user-visible text, then translate what lupdate marks unfinished).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
lupdate="${LUPDATE:-/usr/lib/qt6/bin/lupdate}"
cd "$root"
for ts in translations/*.ts; do
  "$lupdate" -silent -locations none -no-obsolete -extensions cpp,h src -ts "$ts"
done
