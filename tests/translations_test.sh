#!/usr/bin/env bash
# Fails when a text of the program has no translation in a translations/*.ts
# (lupdate finds it new or changed), when a translated text is no longer in
# the code (its translate call was lost, or the .ts is stale), or when a
# translation loses one of the source's placeholders.
# Usage: translations_test.sh <source dir> [lupdate]
set -euo pipefail
src="$1"
lupdate="${2:-/usr/lib/qt6/bin/lupdate}"
if ! [ -x "$lupdate" ]; then
  echo "SKIP: lupdate is not installed (Debian package qt6-l10n-tools)"
  exit 77
fi
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
status=0
for ts in "$src"/translations/*.ts; do
  copy="$tmp/$(basename "$ts")"
  cp "$ts" "$copy"
  (cd "$src" && "$lupdate" -silent -locations none -extensions cpp,h src -ts "$copy")
  python3 - "$copy" "$(basename "$ts")" <<'PY' || status=1
import re, sys, xml.etree.ElementTree as ET
path, name = sys.argv[1], sys.argv[2]
faults = []
for context in ET.parse(path).getroot().iter("context"):
    ctx = context.findtext("name")
    for m in context.iter("message"):
        source = m.findtext("source")
        tr = m.find("translation")
        forms = [f.text or "" for f in tr.iter("numerusform")] if m.get("numerus") == "yes" else [tr.text or ""]
        if tr.get("type") in ("vanished", "obsolete"):
            faults.append(f"{ctx}: translated, but no longer in the code: {source!r}")
            continue
        if tr.get("type") == "unfinished" or not all(forms):
            faults.append(f"{ctx}: untranslated: {source!r}")
            continue
        wanted = sorted(set(re.findall(r"%[1-9n]", source)))
        for form in forms:
            if sorted(set(re.findall(r"%[1-9n]", form))) != wanted:
                faults.append(f"{ctx}: placeholders {wanted} not all in {form!r}")
for f in faults:
    print(f"{name}: {f}")
sys.exit(1 if faults else 0)
PY
done
exit "$status"
