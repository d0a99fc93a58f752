#!/usr/bin/env python3
"""The Quorvel validator: grades work through the eval API.

    validate.py grade <file>        print the verdict for a person
    validate.py --harness claude    Claude Code hook (JSON on standard input)
    validate.py mcp                 Model Context Protocol server on stdio

Python 3.9+, standard library only. Every failure fails open: the tool that
called us carries on, and one line on standard error says why.
"""
import ipaddress
import json
import os
import stat
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

VERSION = "0.1.0"
DEFAULT_BASE = "https://api.varnhold.app"
DEADLINE_SEC = 60
POLL_SEC = 1.5
REQUEST_TIMEOUT_SEC = 20
TEXT_LIMIT = 180000
MODALITY_BY_EXT = {
    ".py": "code", ".js": "code", ".ts": "code", ".tsx": "code", ".jsx": "code", ".c": "code",
    ".cc": "code", ".cpp": "code", ".h": "code", ".hpp": "code", ".rs": "code", ".go": "code",
    ".java": "code", ".kt": "code", ".swift": "code", ".rb": "code", ".php": "code", ".sh": "code",
    ".cs": "code", ".sql": "code", ".css": "code", ".html": "code", ".json": "code", ".toml": "code",
    ".yaml": "code", ".yml": "code",
    ".md": "document", ".rst": "document", ".tex": "document",
    ".csv": "spreadsheet", ".tsv": "spreadsheet",
}
MIME_BY_MODALITY = {"code": "text/x-code", "document": "text/markdown",
                    "spreadsheet": "text/tab-separated-values"}
CLEARS = ("ship",)


class GradeError(Exception):
    pass


def read_regular(path, limit):
    """At most `limit` bytes of a regular file; a FIFO or device is refused
    instead of waited on."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | getattr(os, "O_CLOEXEC", 0))
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise GradeError("%s is not a regular file" % path)
        chunks, size = [], 0
        while size < limit:
            chunk = os.read(fd, min(1 << 16, limit - size))
            if not chunk:
                break
            chunks.append(chunk)
            size += len(chunk)
        return b"".join(chunks)
    finally:
        os.close(fd)


def kit_dir():
    return os.environ.get("BRINDO_HOME") or os.path.join(os.path.expanduser("~"), ".brindo")


def api_key():
    key = os.environ.get("BRINDO_API_KEY")
    if key:
        return key
    try:
        key = read_regular(os.path.join(kit_dir(), "key"), 4096).decode("utf-8").strip()
    except (OSError, GradeError, UnicodeDecodeError):
        return None
    return key or None


def api_base():
    base = os.environ.get("BRINDO_API_BASE")
    base = DEFAULT_BASE if base is None else base
    return base.strip(" \t").rstrip("/")


def _loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host.strip("[]")).is_loopback
    except ValueError:
        return False


def check_key(base, key):
    if any(ord(c) < 0x20 or ord(c) == 0x7F for c in key):
        raise GradeError("the eval API key is invalid: it contains a control character")
    url = urllib.parse.urlsplit(base)
    if url.scheme != "https" and not (url.scheme == "http" and _loopback(url.hostname or "")):
        raise GradeError("refusing to send the eval API key unencrypted to %s — use an https "
                         "address for BRINDO_API_BASE" % (url.hostname or base))


def policy():
    try:
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "standing", "policy.md")
        return read_regular(path, 64 << 10).decode("utf-8", errors="replace").strip()[:4000]
    except (OSError, GradeError):
        return "Validate this work before it ships."


def request(method, url, key, body=None, timeout=REQUEST_TIMEOUT_SEC):
    data = None if body is None else json.dumps(body, separators=(",", ":")).encode("utf-8")
    req = urllib.request.Request(url, data=data, method=method)
    req.add_header("Authorization", "Bearer " + key)
    req.add_header("Accept", "application/json")
    req.add_header("User-Agent", "Varnhold-Validator/" + VERSION)
    if data is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            payload = r.read(32 << 20)
    except urllib.error.HTTPError as e:
        try:
            detail = json.loads(e.read(1 << 20) or b"{}")
        except ValueError:
            detail = {}
        text = detail.get("error") if isinstance(detail, dict) else None
        if not isinstance(text, str):
            text = detail.get("detail") if isinstance(detail, dict) else None
        raise GradeError("eval API error %d%s" % (e.code, (": " + text) if isinstance(text, str) else ""))
    except (urllib.error.URLError, OSError) as e:
        raise GradeError("could not reach the eval API (%s)" % getattr(e, "reason", e))
    try:
        value = json.loads(payload or b"{}")
    except ValueError:
        raise GradeError("the eval API sent something that is not JSON")
    if not isinstance(value, dict):
        raise GradeError("the eval API sent something that is not a JSON object")
    return value


def _text(obj, key):
    value = obj.get(key) if isinstance(obj, dict) else None
    return value if isinstance(value, str) else None


def parse_flaws(value):
    if not isinstance(value, list) or not all(isinstance(o, dict) for o in value):
        return []
    return [{"severity": (_text(o, "severity") or "").upper(),
             "criterion": _text(o, "criterion") or _text(o, "name") or "",
             "detail": _text(o, "detail") or _text(o, "evidence") or _text(o, "description") or ""}
            for o in value]


def grade(parts, modality, intent, deadline=DEADLINE_SEC, sleep=time.sleep, clock=time.monotonic):
    """One grade: submit, poll until done or the deadline, fetch the flaws."""
    key = api_key()
    if not key:
        raise GradeError("no eval API key (set BRINDO_API_KEY or write it to ~/.brindo/key)")
    base = api_base()
    check_key(base, key)
    start = clock()
    job = request("POST", base + "/api/v1/eval/jobs", key,
                  {"submission": "async", "modality": modality, "user_prompt": intent,
                   "artifact_parts": parts})
    job_id = _text(job, "job_id")
    if not job_id:
        raise GradeError(_text(job, "error") or "no job_id in response")
    url = base + "/api/v1/eval/jobs/" + urllib.parse.quote(job_id, safe="")
    while True:
        left = deadline - (clock() - start)
        if left <= 0:
            raise GradeError("grade timed out after %ds" % deadline)
        status = request("GET", url, key, timeout=min(REQUEST_TIMEOUT_SEC, max(left, 1)))
        state = (_text(status, "status") or "").lower()
        if state == "completed":
            summary = status.get("result_summary") if isinstance(status.get("result_summary"), dict) else {}
            run_id = _text(status, "run_id")
            verdict = {"band": ((_text(summary, "band") or _text(summary, "decision") or "unknown").lower()),
                       "score": summary.get("score") if isinstance(summary.get("score"), (int, float))
                       and not isinstance(summary.get("score"), bool) else None,
                       "flaws": parse_flaws(summary.get("flaws")), "run_id": run_id}
            if verdict["band"] not in ("ship", "route_to_fix", "quarantine", "block"):
                verdict["band"] = "unknown"
            if not verdict["flaws"] and run_id:
                try:
                    run = request("GET", base + "/api/v1/eval/runs/" + urllib.parse.quote(run_id, safe=""), key)
                    holder = run.get("run") if isinstance(run.get("run"), dict) else run
                    verdict["flaws"] = parse_flaws(holder.get("flaws"))
                except GradeError:
                    pass
            return verdict
        if state in ("failed", "cancelled"):
            raise GradeError(_text(status, "error") or "grade " + state)
        sleep(min(POLL_SEC, max(left, 0)))


def file_part(path):
    raw = read_regular(path, 4 * TEXT_LIMIT + 1)
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        # A read cut short may end inside a character; only that end is dropped.
        if len(raw) <= 4 * TEXT_LIMIT or e.start < len(raw) - 3:
            raise GradeError("%s is not UTF-8 text" % path)
        text = raw[:e.start].decode("utf-8")
    modality = MODALITY_BY_EXT.get(os.path.splitext(path)[1].lower(), "text")
    return text_part(text[:TEXT_LIMIT], modality, os.path.basename(path)), modality


def text_part(text, modality, name):
    return {"mime_type": MIME_BY_MODALITY.get(modality, "text/plain"), "logical_name": name,
            "text": text}


def describe(verdict, limit=None):
    lines = ["Quorvel: %s%s" % (verdict["band"].upper().replace("_", " "),
                                "" if verdict["score"] is None else " (%d)" % round(verdict["score"] * 100))]
    flaws = verdict["flaws"] if limit is None else verdict["flaws"][:limit]
    for f in flaws:
        lines.append("- [%s] %s%s" % (f["severity"] or "•", (f["criterion"] + ": ") if f["criterion"] else "",
                                       f["detail"]))
    if limit is not None and len(verdict["flaws"]) > limit:
        lines.append("- +%d more" % (len(verdict["flaws"]) - limit))
    return "\n".join(lines)


def note(text):
    sys.stderr.write("quorvel: %s\n" % text.replace("\n", " "))


# --- Claude Code hook --------------------------------------------------------

def state_path(session):
    safe = "".join(c for c in str(session) if c.isalnum() or c in "-_")[:80] or "session"
    return os.path.join(kit_dir(), "state", safe + ".json")


def load_state(session):
    try:
        with open(state_path(session), encoding="utf-8") as f:
            value = json.load(f)
        return value if isinstance(value, dict) else {}
    except (OSError, ValueError):
        return {}


def save_state(session, state):
    path = state_path(session)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(state, f)
    os.replace(tmp, path)


def hook_claude(stdin, stdout, grader=grade):
    try:
        event = json.load(stdin)
    except ValueError:
        note("the hook input is not JSON; skipped")
        return 0
    if not isinstance(event, dict):
        return 0
    session = event.get("session_id", "session")
    name = event.get("hook_event_name")
    if name == "Stop":
        if event.get("stop_hook_active"):
            return 0  # we already held this turn once: let it end
        below = {p: v for p, v in load_state(session).items() if v.get("band") not in CLEARS}
        if below:
            reason = "Quorvel holds this turn: fix these before finishing.\n" + "\n".join(
                "%s — %s" % (p, v.get("summary", "")) for p, v in sorted(below.items()))
            stdout.write(json.dumps({"decision": "block", "reason": reason}) + "\n")
        return 0
    if name != "PostToolUse":
        return 0
    tool_input = event.get("tool_input") if isinstance(event.get("tool_input"), dict) else {}
    path = tool_input.get("file_path")
    if not isinstance(path, str) or not path:
        return 0
    if not os.path.isabs(path) and isinstance(event.get("cwd"), str):
        path = os.path.join(event["cwd"], path)
    try:
        part, modality = file_part(path)
        verdict = grader([part], modality, policy())
    except (GradeError, OSError) as e:
        note("%s; not graded" % e)
        return 0
    state = load_state(session)
    state[path] = {"band": verdict["band"], "summary": describe(verdict, 3).replace("\n", " ")}
    try:
        save_state(session, state)
    except OSError as e:
        note("could not keep the verdict (%s)" % e)
    if verdict["band"] not in CLEARS:
        stdout.write(json.dumps({"decision": "block",
                                 "reason": "%s\n%s" % (os.path.basename(path), describe(verdict))}) + "\n")
    return 0


# --- MCP server ----------------------------------------------------------------

PROTOCOLS = ("2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25")
TOOL = {
    "name": "quorvel_grade",
    "description": "Grade a file or a text with the Quorvel critic before it ships. Returns the band "
                   "(ship, route_to_fix, quarantine, block), a score and the flaws to fix.",
    "inputSchema": {
        "type": "object",
        "properties": {
            "path": {"type": "string", "description": "absolute path of a text file to grade"},
            "text": {"type": "string", "description": "the text to grade, when there is no file"},
            "modality": {"type": "string", "description": "text, code, document or spreadsheet"},
        },
    },
}


def _error(id_, code, message):
    return {"jsonrpc": "2.0", "id": id_, "error": {"code": code, "message": message}}


def handle(message, grader=grade):
    """One JSON-RPC message in, the reply out (None for notifications)."""
    if not isinstance(message, dict) or message.get("jsonrpc") != "2.0" or not isinstance(message.get("method"), str):
        return _error(message.get("id") if isinstance(message, dict) else None, -32600, "Invalid Request")
    method, id_ = message["method"], message.get("id")
    is_notification = "id" not in message
    params = message.get("params") if isinstance(message.get("params"), dict) else {}
    if is_notification:
        return None
    if method == "initialize":
        asked = params.get("protocolVersion")
        return {"jsonrpc": "2.0", "id": id_, "result": {
            "protocolVersion": asked if asked in PROTOCOLS else PROTOCOLS[-1],
            "capabilities": {"tools": {}},
            "serverInfo": {"name": "quorvel", "version": VERSION}}}
    if method == "ping":
        return {"jsonrpc": "2.0", "id": id_, "result": {}}
    if method == "tools/list":
        return {"jsonrpc": "2.0", "id": id_, "result": {"tools": [TOOL]}}
    if method == "tools/call":
        if params.get("name") != TOOL["name"]:
            return _error(id_, -32602, "Unknown tool: %s" % params.get("name"))
        args = params.get("arguments") if isinstance(params.get("arguments"), dict) else {}
        try:
            if isinstance(args.get("path"), str) and args["path"]:
                part, modality = file_part(args["path"])
            elif isinstance(args.get("text"), str) and args["text"].strip():
                modality = args.get("modality") if args.get("modality") in MIME_BY_MODALITY or args.get("modality") == "text" else "text"
                part = text_part(args["text"][:TEXT_LIMIT], modality, "work.txt")
            else:
                return _error(id_, -32602, "give either a path or a text to grade")
            verdict = grader([part], modality, policy())
            text, failed = describe(verdict), False
        except (GradeError, OSError) as e:
            text, failed = "Not graded: %s" % e, True
        return {"jsonrpc": "2.0", "id": id_,
                "result": {"content": [{"type": "text", "text": text}], "isError": failed}}
    return _error(id_, -32601, "Method not found: %s" % method)


def serve(stdin, stdout, grader=grade):
    for line in stdin:
        if not line.strip():
            continue
        try:
            message = json.loads(line)
        except ValueError:
            reply = _error(None, -32700, "Parse error")
        else:
            try:
                reply = handle(message, grader)
            except Exception as e:  # a bug here must not end the server
                note("internal error: %s" % e)
                reply = _error(message.get("id") if isinstance(message, dict) else None, -32603, "Internal error")
        if reply is not None:
            stdout.write(json.dumps(reply, ensure_ascii=False) + "\n")
            stdout.flush()
    return 0


def main(argv):
    if argv[:2] == ["--harness", "claude"]:
        return hook_claude(sys.stdin, sys.stdout)
    if argv[:1] == ["mcp"]:
        return serve(sys.stdin, sys.stdout)
    if len(argv) == 2 and argv[0] == "grade":
        try:
            part, modality = file_part(argv[1])
            print(describe(grade([part], modality, policy())))
            return 0
        except (GradeError, OSError) as e:
            note(str(e))
            return 1
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
