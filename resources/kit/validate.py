#!/usr/bin/env python3
"""The Quorvel validator: grades work through the eval API.

    validate.py grade <file>        print the verdict for a person
    validate.py --harness claude    Claude Code hook (JSON on standard input)
    validate.py mcp                 Model Context Protocol server on stdio

Python 3.9+, standard library only. Every failure fails open: the tool that
called us carries on, and one line on standard error says why.
"""
import http.client
import io
import ipaddress
import json
import math
import os
import re
import socket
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
MASK = "\u2022" * 4
LONE_SURROGATE = re.compile("[\ud800-\udfff]")
# The token after "Bearer", up to a space, a quote or a closing bracket.
BEARER = re.compile(r"(\bBearer\s+)([^\s\"',;)\]}>]+)", re.IGNORECASE)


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


def clean_key(raw, origin):
    """The key as sent: a leading BOM and surrounding blanks and line ends
    dropped (editors add them); anything else that is not printable ASCII is
    refused rather than sent or crashed on."""
    key = raw[1:] if raw.startswith("\ufeff") else raw
    key = key.strip(" \t\r\n")
    if any(not " " <= c <= "~" for c in key):
        raise GradeError("the eval API key in %s holds a control or non-ASCII character; "
                         "write the key alone, as plain text" % origin)
    return key or None


def api_key():
    """The key, None when there is none; GradeError when it cannot be sent."""
    key = os.environ.get("BRINDO_API_KEY")
    if key:
        return clean_key(key, "BRINDO_API_KEY")
    path = os.path.join(kit_dir(), "key")
    try:
        raw = read_regular(path, 4096)
    except (OSError, GradeError):
        return None
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        raise GradeError("the eval API key in %s is not plain text; write the key alone, "
                         "as plain text" % path)
    return clean_key(text, path)


def quiet_key():
    try:
        return api_key()
    except GradeError:
        return None


def masked(text, key):
    """`text` with the key and any bearer token in it replaced by the mask."""
    if key and len(key) >= 6:  # very short keys would mask ordinary words
        text = text.replace(key, MASK)
    return BEARER.sub(lambda m: m.group(1) + MASK, text)


def api_base():
    base = os.environ.get("BRINDO_API_BASE")
    base = DEFAULT_BASE if base is None else base
    return base.strip(" \t").rstrip("/")


def check_base(base):
    """Refuses an address that urllib would choke on, before any request."""
    if any(not "!" <= c <= "~" for c in base):
        raise GradeError("BRINDO_API_BASE is not a usable address: it holds a space, a control "
                         "or a non-ASCII character")
    try:
        url = urllib.parse.urlsplit(base)
        url.port
    except ValueError as e:
        raise GradeError("BRINDO_API_BASE is not a usable address (%s)" % e)
    if url.scheme not in ("http", "https") or not url.hostname:
        raise GradeError("BRINDO_API_BASE is not a usable address: it needs http:// or https:// "
                         "and a host")
    return url


def _loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host.strip("[]")).is_loopback
    except ValueError:
        return False


def check_key(base, key):
    url = check_base(base)
    if url.scheme != "https" and not (url.scheme == "http" and _loopback(url.hostname or "")):
        raise GradeError("refusing to send the eval API key unencrypted to %s — use an https "
                         "address for BRINDO_API_BASE" % (url.hostname or base))


def policy():
    try:
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "standing", "policy.md")
        return read_regular(path, 64 << 10).decode("utf-8", errors="replace").strip()[:4000]
    except (OSError, GradeError):
        return "Validate this work before it ships."


class Deadline:
    """One time limit for a whole grade, however the server paces its bytes."""

    def __init__(self, seconds, clock=time.monotonic):
        self.seconds, self.clock = seconds, clock
        self.at = clock() + seconds

    def left(self):
        return self.at - self.clock()

    def socket_timeout(self):
        """What one socket operation may take; socket.timeout once it is over."""
        left = self.left()
        if left <= 0:
            raise socket.timeout("the deadline passed")
        return min(left, REQUEST_TIMEOUT_SEC)

    def error(self):
        return GradeError("grade timed out after %gs" % self.seconds)


class _BoundedReader(io.RawIOBase):
    # Every receive waits only for what is left of the deadline: a per-read
    # timeout alone lets a server trickle one byte at a time for ever.
    def __init__(self, sock, deadline):
        super().__init__()
        self._sock, self._deadline = sock, deadline
        self._raw = sock.makefile("rb", buffering=0)

    def readable(self):
        return True

    def readinto(self, buffer):
        self._sock.settimeout(self._deadline.socket_timeout())
        return self._raw.readinto(buffer)

    def close(self):
        self._raw.close()
        super().close()


def _bounded(connection_class, deadline):
    class Response(http.client.HTTPResponse):
        def __init__(self, sock, *args, **kwargs):
            class Source:
                @staticmethod
                def makefile(mode):
                    return io.BufferedReader(_BoundedReader(sock, deadline))
            super().__init__(Source, *args, **kwargs)

    class Connection(connection_class):
        response_class = Response

        def connect(self):
            self.timeout = deadline.socket_timeout()
            super().connect()

    return Connection


class _BoundedHTTP(urllib.request.HTTPHandler):
    def __init__(self, deadline):
        super().__init__()
        self.deadline = deadline

    def do_open(self, http_class, req, **kwargs):
        return super().do_open(_bounded(http_class, self.deadline), req, **kwargs)


class _BoundedHTTPS(urllib.request.HTTPSHandler):
    def __init__(self, deadline):
        super().__init__()
        self.deadline = deadline

    def do_open(self, http_class, req, **kwargs):
        return super().do_open(_bounded(http_class, self.deadline), req, **kwargs)


def opener(base, deadline):
    """No redirect is followed: the key would go along to the new address.
    A loopback address is reached directly: a proxy would see the key."""
    handlers = [urllib.request.UnknownHandler(), _BoundedHTTP(deadline), _BoundedHTTPS(deadline),
                urllib.request.HTTPDefaultErrorHandler(), urllib.request.HTTPErrorProcessor()]
    if not _loopback(urllib.parse.urlsplit(base).hostname or ""):
        handlers.insert(0, urllib.request.ProxyHandler())
    director = urllib.request.OpenerDirector()
    for handler in handlers:
        director.add_handler(handler)
    return director


def request(method, url, key, body=None, deadline=None):
    deadline = deadline or Deadline(REQUEST_TIMEOUT_SEC)
    data = None if body is None else json.dumps(body, separators=(",", ":")).encode("utf-8")
    req = urllib.request.Request(url, data=data, method=method)
    req.add_header("Authorization", "Bearer " + key)
    req.add_header("Accept", "application/json")
    req.add_header("User-Agent", "Varnhold-Validator/" + VERSION)
    if data is not None:
        req.add_header("Content-Type", "application/json")
    try:
        try:
            with opener(url, deadline).open(req, timeout=deadline.socket_timeout()) as r:
                payload = r.read(32 << 20)
        except urllib.error.HTTPError as e:
            try:
                detail = json.loads(e.read(1 << 20) or b"{}")
            except (ValueError, OSError, http.client.HTTPException):
                detail = {}
            finally:
                e.close()
            text = detail.get("error") if isinstance(detail, dict) else None
            if not isinstance(text, str):
                text = detail.get("detail") if isinstance(detail, dict) else None
            if 300 <= e.code < 400:
                raise GradeError("eval API error %d: a redirect, not followed" % e.code)
            raise GradeError("eval API error %d%s" % (e.code, (": " + text) if isinstance(text, str) else ""))
    except (urllib.error.URLError, OSError, http.client.HTTPException) as e:
        if deadline.left() <= 0:
            raise deadline.error()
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
    # A lone surrogate (valid JSON, not text) could not be written out.
    return LONE_SURROGATE.sub("\ufffd", value) if isinstance(value, str) else None


def parse_flaws(value):
    if not isinstance(value, list) or not all(isinstance(o, dict) for o in value):
        return []
    return [{"severity": (_text(o, "severity") or "").upper(),
             "criterion": _text(o, "criterion") or _text(o, "name") or "",
             "detail": _text(o, "detail") or _text(o, "evidence") or _text(o, "description") or ""}
            for o in value]


def grade(parts, modality, intent, deadline=DEADLINE_SEC, sleep=time.sleep, clock=time.monotonic):
    """One grade: submit, poll until done or the deadline, fetch the flaws.
    Whatever of the server's texts it passes on has the key masked."""
    key = api_key()
    if not key:
        raise GradeError("no eval API key (set BRINDO_API_KEY or write it to ~/.brindo/key)")
    try:
        return shown(_grade(key, parts, modality, intent, Deadline(deadline, clock), sleep), key)
    except GradeError as e:
        raise GradeError(masked(str(e), key)) from None


def _grade(key, parts, modality, intent, deadline, sleep):
    base = api_base()
    check_key(base, key)
    job = request("POST", base + "/api/v1/eval/jobs", key,
                  {"submission": "async", "modality": modality, "user_prompt": intent,
                   "artifact_parts": parts}, deadline)
    job_id = _text(job, "job_id")
    if not job_id:
        raise GradeError(_text(job, "error") or "no job_id in response")
    url = base + "/api/v1/eval/jobs/" + urllib.parse.quote(job_id, safe="")
    while True:
        if deadline.left() <= 0:
            raise deadline.error()
        status = request("GET", url, key, deadline=deadline)
        state = (_text(status, "status") or "").lower()
        if state == "completed":
            summary = status.get("result_summary") if isinstance(status.get("result_summary"), dict) else {}
            run_id = _text(status, "run_id")
            if run_id and len(key) >= 6 and key in run_id:
                run_id = None  # an echo of the key, not a run to ask for
            verdict = {"band": ((_text(summary, "band") or _text(summary, "decision") or "unknown").lower()),
                       "score": summary.get("score") if isinstance(summary.get("score"), (int, float))
                       and not isinstance(summary.get("score"), bool) else None,
                       "flaws": parse_flaws(summary.get("flaws")), "run_id": run_id}
            if verdict["band"] not in ("ship", "route_to_fix", "quarantine", "block"):
                verdict["band"] = "unknown"
            if not verdict["flaws"] and run_id and deadline.left() > 0:
                try:
                    run = request("GET", base + "/api/v1/eval/runs/" + urllib.parse.quote(run_id, safe=""),
                                  key, deadline=deadline)
                    holder = run.get("run") if isinstance(run.get("run"), dict) else run
                    verdict["flaws"] = parse_flaws(holder.get("flaws"))
                except GradeError:
                    pass
            return verdict
        if state in ("failed", "cancelled"):
            raise GradeError(_text(status, "error") or "grade " + state)
        sleep(min(POLL_SEC, max(deadline.left(), 0)))


def shown(verdict, key):
    """The verdict as the user may see it: no key, no bearer token."""
    verdict["flaws"] = [{name: masked(text, key) for name, text in flaw.items()} for flaw in verdict["flaws"]]
    return verdict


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


def percent(score):
    """The score as a whole percentage, None when there is no sane one."""
    if score is None:
        return None
    value = score * 100
    return round(value) if math.isfinite(value) else None


def describe(verdict, limit=None):
    shown_score = percent(verdict["score"])
    lines = ["Quorvel: %s%s" % (verdict["band"].upper().replace("_", " "),
                                "" if shown_score is None else " (%d)" % shown_score)]
    flaws = verdict["flaws"] if limit is None else verdict["flaws"][:limit]
    for f in flaws:
        lines.append("- [%s] %s%s" % (f["severity"] or "•", (f["criterion"] + ": ") if f["criterion"] else "",
                                       f["detail"]))
    if limit is not None and len(verdict["flaws"]) > limit:
        lines.append("- +%d more" % (len(verdict["flaws"]) - limit))
    return "\n".join(lines)


CONTROL = re.compile("[\x00-\x1f\x7f]")


def note(text):
    """One line on standard error, never the key."""
    sys.stderr.write("quorvel: %s\n" % CONTROL.sub(" ", masked(text, quiet_key())))
    sys.stderr.flush()


def failure_text(error):
    """What went wrong, in a line: our own failures as they are, anything
    else (a fault of ours) with its kind."""
    if isinstance(error, (GradeError, OSError)):
        return str(error)
    return "unexpected %s: %s" % (type(error).__name__, error)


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
    """Always 0: the tool carries on whatever happened here."""
    try:
        return _hook_claude(stdin, stdout, grader)
    except Exception as e:
        note("%s; not graded" % failure_text(e))
        return 0


def _hook_claude(stdin, stdout, grader):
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
        below = {p: v for p, v in load_state(session).items()
                 if isinstance(v, dict) and v.get("band") not in CLEARS}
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
    except Exception as e:
        note("%s; not graded" % failure_text(e))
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
        except Exception as e:
            if not isinstance(e, (GradeError, OSError)):
                note("%s; not graded" % failure_text(e))
            text, failed = "Not graded: %s" % masked(failure_text(e), quiet_key()), True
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
    """Each mode ends with its own failure path, never a traceback: the hook
    and the MCP server with 0, the grade command with 1, one line each."""
    if argv[:2] == ["--harness", "claude"]:
        return hook_claude(sys.stdin, sys.stdout)
    if argv[:1] == ["mcp"]:
        try:
            # The protocol speaks UTF-8 whatever the locale; a bad byte is
            # a parse error for that line, not the end of the server.
            sys.stdin.reconfigure(encoding="utf-8", errors="replace")
            sys.stdout.reconfigure(encoding="utf-8", errors="replace")
            return serve(sys.stdin, sys.stdout)
        except Exception as e:
            note("the MCP server stopped (%s)" % failure_text(e))
            return 0
    if len(argv) == 2 and argv[0] == "grade":
        try:
            part, modality = file_part(argv[1])
            text = describe(grade([part], modality, policy()))
            sys.stdout.reconfigure(errors="replace")
            print(text)
            return 0
        except Exception as e:
            note(failure_text(e))
            return 1
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
