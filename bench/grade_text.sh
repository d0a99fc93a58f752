#!/usr/bin/env bash
# `--grade` of a 1 MB text file against curl sending the same requests (the
# submission with the same body, the status poll, the run detail) to the same
# local stand-in service, whole processes in turn. Prints one "name value"
# line per figure: medians of wall and of CPU time (user + system), in ms.
# Usage: grade_text.sh [BINARY] [RUNS]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${1:-$root/build/bin/varnhold}"
runs="${2:-30}"
work="$(mktemp -d)"
fake_pid=""
cleanup() { [ -n "$fake_pid" ] && kill "$fake_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

# Prose with quotes, tabs and line breaks to escape, and some non-ASCII text.
python3 - "$work/page.txt" "$work/body.json" <<'PY'
import json, sys
line = 'The "quick" brown fox\tjumps over the lazy dog \u2014 caf\u00e9 na\u00efve.\n'
text = line * (1000 * 1000 // len(line.encode()))
open(sys.argv[1], "w", encoding="utf-8").write(text)
body = {"submission": "async", "modality": "text", "user_prompt": "Validate this work.",
        "artifact_parts": [{"mime_type": "text/plain", "logical_name": "page.txt", "text": text}]}
open(sys.argv[2], "w", encoding="utf-8").write(json.dumps(body, ensure_ascii=False,
                                                          separators=(",", ":")))
PY

coproc FAKE { exec python3 "$root/tests/fake_eval_service.py"; }
fake_pid=$FAKE_PID
read -r port <&"${FAKE[0]}"
base="http://127.0.0.1:$port"
mkdir -p "$work/home"
ours="env HOME=$work/home BRINDO_API_BASE=$base BRINDO_API_KEY=bench $bin --grade $work/page.txt"
h=(-H "Authorization: Bearer bench" -H "Accept: application/json" -H "User-Agent: Varnhold-Companion")
curl_cmd="curl -sf ${h[*]@Q} -H 'Content-Type: application/json' --data-binary @$work/body.json $base/api/v1/eval/jobs \
  --next -sf ${h[*]@Q} $base/api/v1/eval/jobs/job-1 --next -sf ${h[*]@Q} $base/api/v1/eval/runs/run-1"
sh -c "$ours" >/dev/null && sh -c "$curl_cmd" >/dev/null # warm both, and fail early

python3 "$root/bench/interleaved_ms.py" --cpu "$runs" "$ours" "$curl_cmd" >"$work/times"
read -r grade_ms grade_cpu_ms < <(sed -n 1p "$work/times")
read -r curl_ms curl_cpu_ms < <(sed -n 2p "$work/times")
echo "grade_ms $grade_ms"
echo "curl_ms $curl_ms"
echo "grade_cpu_ms $grade_cpu_ms"
echo "curl_cpu_ms $curl_cpu_ms"
