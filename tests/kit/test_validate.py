"""validate.py: the Claude Code hook, the MCP server and the grade command."""
import contextlib
import importlib.util
import io
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

KIT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "resources", "kit"))
VALIDATE = os.path.join(KIT, "validate.py")

spec = importlib.util.spec_from_file_location("validate", VALIDATE)
validate = importlib.util.module_from_spec(spec)
spec.loader.exec_module(validate)


def reply(handler, status, body, headers=()):
    """Answers with `body`: a JSON value, or bytes sent as they are."""
    data = body if isinstance(body, bytes) else json.dumps(body).encode()
    handler.send_response(status)
    handler.send_header("Content-Type", "application/json")
    handler.send_header("Content-Length", str(len(data)))
    for name, value in headers:
        handler.send_header(name, value)
    handler.end_headers()
    handler.wfile.write(data)


class Loopback:
    """An HTTP server on 127.0.0.1 that hands each request to `answer` and
    keeps (method, path, headers) of each; by default it answers {}."""

    def __init__(self, answer=None):
        self.seen = []
        self.answer = answer or (lambda handler: reply(handler, 200, {}))
        server = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                length = int(self.headers.get("Content-Length") or 0)
                self.body = self.rfile.read(length) if length else b""
                server.seen.append((self.command, self.path, dict(self.headers)))
                try:
                    server.answer(self)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the client gave up: what the test wanted

            do_POST = do_GET

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True).start()
        self.base = "http://127.0.0.1:%d" % self.server.server_address[1]

    def authorizations(self):
        return [headers.get("Authorization") for _, _, headers in self.seen]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class FakeApi(Loopback):
    """The eval API; `band` None means the job never finishes. `answers` maps
    a route ("submit", "poll", "run") to a function answering it instead."""

    def __init__(self, band="route_to_fix", answers=None):
        self.band = band
        self.bodies = []
        self.answers = answers or {}
        super().__init__(self._answer)

    def _answer(self, handler):
        if handler.command == "POST":
            route = "submit"
            self.bodies.append(json.loads(handler.body))
        else:
            route = "poll" if handler.path.startswith("/api/v1/eval/jobs/") else "run"
        if route in self.answers:
            self.answers[route](handler)
        elif route == "submit":
            reply(handler, 200, {"job_id": "job-1"})
        elif route == "poll":
            reply(handler, 200, {"status": "running"} if self.band is None else
                  {"status": "completed", "run_id": "run-1",
                   "result_summary": {"band": self.band, "score": 0.4}})
        else:
            reply(handler, 200, {"run": {"flaws": [
                {"severity": "high", "criterion": "tests", "detail": "No test covers the parser."}]}})


class KitCase(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.home = tmp.name
        self.kit = os.path.join(self.home, ".brindo")

    def api(self, band="route_to_fix", answers=None):
        api = FakeApi(band, answers)
        self.addCleanup(api.close)
        return api

    def loopback(self, answer=None):
        server = Loopback(answer)
        self.addCleanup(server.close)
        return server

    def run_kit(self, args, stdin="", key="k-test", base=None, env=None):
        env = {"HOME": self.home, "BRINDO_HOME": self.kit, "PATH": "/usr/bin:/bin", **(env or {})}
        if key is not None:
            env["BRINDO_API_KEY"] = key
        if base is not None:
            env["BRINDO_API_BASE"] = base
        return subprocess.run([sys.executable, VALIDATE, *args], input=stdin, env=env,
                              capture_output=True, text=True, timeout=120)

    def write(self, name, text):
        path = os.path.join(self.home, name)
        with open(path, "w") as f:
            f.write(text)
        return path


    def post_tool_use(self, path):
        return json.dumps({"session_id": "s1", "cwd": self.home, "hook_event_name": "PostToolUse",
                           "tool_name": "Edit", "tool_input": {"file_path": path}})

    def every_mode(self, path, **kw):
        """What grading `path` shows in each mode: (exit status, the text the
        tool is given, standard error). None of them may end in a traceback,
        and the MCP server must answer the next message."""
        hook = self.run_kit(["--harness", "claude"], self.post_tool_use(path), **kw)
        command = self.run_kit(["grade", path], **kw)
        call = {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                "params": {"name": "quorvel_grade", "arguments": {"path": path}}}
        mcp = self.run_kit(["mcp"], json.dumps(call) + "\n" + json.dumps(
            {"jsonrpc": "2.0", "id": 2, "method": "ping"}) + "\n", **kw)
        replies = [json.loads(line) for line in mcp.stdout.splitlines()]
        self.assertEqual([m.get("id") for m in replies], [1, 2], mcp.stderr)
        text = replies[0]["result"]["content"][0]["text"]
        self.assertEqual(replies[0]["result"]["isError"], text.startswith("Not graded: "))
        seen = {"hook": (hook.returncode, json.loads(hook.stdout)["reason"] if hook.stdout else "", hook.stderr),
                "grade": (command.returncode, command.stdout, command.stderr),
                "mcp": (mcp.returncode, text, mcp.stderr)}
        for mode, (_, _, err) in seen.items():
            self.assertNotIn("Traceback", err, mode)
        return seen


class Hook(KitCase):
    def test_edit_below_the_bar_blocks_with_the_flaws_and_stop_holds_once(self):
        api = self.api("route_to_fix")
        path = self.write("parser.py", "def parse(x):\n    return x\n")
        r = self.run_kit(["--harness", "claude"], self.post_tool_use(path), base=api.base)
        self.assertEqual(r.returncode, 0, r.stderr)
        answer = json.loads(r.stdout)
        self.assertEqual(answer["decision"], "block")
        self.assertIn("No test covers the parser.", answer["reason"])
        self.assertEqual(api.bodies[0]["modality"], "code")
        self.assertEqual(api.bodies[0]["artifact_parts"][0]["text"], "def parse(x):\n    return x\n")
        self.assertIn("Validate this work", api.bodies[0]["user_prompt"])

        stop = {"session_id": "s1", "hook_event_name": "Stop", "stop_hook_active": False}
        held = self.run_kit(["--harness", "claude"], json.dumps(stop), base=api.base)
        self.assertEqual(json.loads(held.stdout)["decision"], "block")
        stop["stop_hook_active"] = True
        released = self.run_kit(["--harness", "claude"], json.dumps(stop), base=api.base)
        self.assertEqual(released.stdout, "")

    def test_shipping_edit_says_nothing(self):
        api = self.api("ship")
        path = self.write("notes.md", "# Fine\n")
        r = self.run_kit(["--harness", "claude"], self.post_tool_use(path), base=api.base)
        self.assertEqual((r.returncode, r.stdout), (0, ""))
        self.assertEqual(api.bodies[0]["modality"], "document")

    def test_failures_fail_open_with_one_line(self):
        path = self.write("a.txt", "text")
        cases = [
            ("no key", {"key": None, "base": "http://127.0.0.1:9"}, "no eval API key"),
            ("no network", {"base": "http://127.0.0.1:9"}, "could not reach the eval API"),
            ("key in the clear", {"base": "http://example.com"}, "refusing to send the eval API key"),
        ]
        for name, kw, message in cases:
            with self.subTest(name):
                r = self.run_kit(["--harness", "claude"], self.post_tool_use(path), **kw)
                self.assertEqual((r.returncode, r.stdout), (0, ""))
                self.assertIn(message, r.stderr)
                self.assertEqual(r.stderr.count("\n"), 1)
        r = self.run_kit(["--harness", "claude"], "not json")
        self.assertEqual((r.returncode, r.stdout), (0, ""))

    def test_grade_gives_up_at_the_deadline(self):
        api = self.api(band=None)
        now = [0.0]
        os.environ["BRINDO_API_KEY"], os.environ["BRINDO_API_BASE"] = "k", api.base
        self.addCleanup(os.environ.pop, "BRINDO_API_KEY")
        self.addCleanup(os.environ.pop, "BRINDO_API_BASE")

        def sleep(s):
            now[0] += s
        with self.assertRaisesRegex(validate.GradeError, "timed out after 60s"):
            validate.grade([validate.text_part("x", "text", "x.txt")], "text", "p",
                           sleep=sleep, clock=lambda: now[0])
        self.assertLessEqual(now[0], 61)


class Mcp(KitCase):
    def session(self, messages, **kw):
        lines = "".join((m if isinstance(m, str) else json.dumps(m)) + "\n" for m in messages)
        r = self.run_kit(["mcp"], lines, **kw)
        replies = [json.loads(line) for line in r.stdout.splitlines()]  # protocol messages only
        return r, replies

    def test_handshake_tools_and_errors(self):
        api = self.api("block")
        path = self.write("a.py", "print(1)\n")
        r, replies = self.session([
            {"jsonrpc": "2.0", "id": 1, "method": "initialize",
             "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t"}}},
            {"jsonrpc": "2.0", "method": "notifications/initialized"},
            {"jsonrpc": "2.0", "id": 2, "method": "ping"},
            {"jsonrpc": "2.0", "id": 3, "method": "tools/list"},
            {"jsonrpc": "2.0", "id": 4, "method": "tools/call",
             "params": {"name": "quorvel_grade", "arguments": {"path": path}}},
            {"jsonrpc": "2.0", "id": 5, "method": "tools/call",
             "params": {"name": "quorvel_grade", "arguments": {"path": "/nonexistent/file"}}},
            {"jsonrpc": "2.0", "id": 6, "method": "tools/call", "params": {"name": "nope"}},
            {"jsonrpc": "2.0", "id": 7, "method": "tools/call", "params": {"name": "quorvel_grade", "arguments": {}}},
            {"jsonrpc": "2.0", "id": 8, "method": "resources/list"},
            "{not json",
            {"id": 9, "method": "ping"},
            {"jsonrpc": "2.0", "id": 10, "method": "initialize", "params": {"protocolVersion": "1999-01-01"}},
        ], base=api.base)
        self.assertEqual(r.returncode, 0)
        by_id = {m.get("id"): m for m in replies}
        self.assertEqual(len(replies), 11)  # the notification gets no reply
        self.assertEqual(by_id[1]["result"]["protocolVersion"], "2025-06-18")
        self.assertEqual(by_id[1]["result"]["capabilities"], {"tools": {}})
        self.assertEqual(by_id[2]["result"], {})
        self.assertEqual(by_id[3]["result"]["tools"][0]["name"], "quorvel_grade")
        graded = by_id[4]["result"]
        self.assertFalse(graded["isError"])
        self.assertIn("BLOCK", graded["content"][0]["text"])
        self.assertTrue(by_id[5]["result"]["isError"])
        self.assertEqual(by_id[6]["error"]["code"], -32602)
        self.assertEqual(by_id[7]["error"]["code"], -32602)
        self.assertEqual(by_id[8]["error"]["code"], -32601)
        parse_errors = [m for m in replies if m.get("id") is None]
        self.assertEqual(sorted(m["error"]["code"] for m in parse_errors), [-32700])
        self.assertEqual(by_id[9]["error"]["code"], -32600)
        self.assertEqual(by_id[10]["result"]["protocolVersion"], "2025-11-25")

    def test_grading_text_without_a_key_is_a_tool_error(self):
        r, replies = self.session([{"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                                    "params": {"name": "quorvel_grade", "arguments": {"text": "hello"}}}], key=None)
        self.assertTrue(replies[0]["result"]["isError"])
        self.assertIn("no eval API key", replies[0]["result"]["content"][0]["text"])


class GradeCommand(KitCase):
    def test_prints_the_verdict_for_a_person(self):
        api = self.api("quarantine")
        path = self.write("plan.md", "# Plan\n")
        r = self.run_kit(["grade", path], base=api.base)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "Quorvel: QUARANTINE (40)\n- [HIGH] tests: No test covers the parser.\n")
        r = self.run_kit(["grade", os.path.join(self.home, "missing.md")], base=api.base)
        self.assertEqual(r.returncode, 1)

    def test_a_long_file_cut_inside_a_character_is_still_text(self):
        path = self.write("long.md", "")
        with open(path, "wb") as f:
            f.write(b"a" * (4 * validate.TEXT_LIMIT) + "é".encode("utf-8") * 10)
        part, _ = validate.file_part(path)
        self.assertEqual(part["text"], "a" * validate.TEXT_LIMIT)
        with open(self.write("bad.md", ""), "wb") as f:
            f.write(b"ok \xff")
        with self.assertRaises(validate.GradeError):
            validate.file_part(os.path.join(self.home, "bad.md"))

    def test_a_fifo_is_refused_without_waiting_for_a_writer(self):
        api = self.api("ship")
        fifo = os.path.join(self.home, "pipe.md")
        os.mkfifo(fifo)
        r = self.run_kit(["grade", fifo], base=api.base)
        self.assertEqual(r.returncode, 1)
        self.assertIn("not a regular file", r.stderr)

SECRET = "k-secret-0042"


def moved(status, to):
    return lambda handler: reply(handler, status, {}, [("Location", to + "/elsewhere")])


class TheKey(KitCase):
    def test_no_redirect_is_followed(self):
        cases = [("submission", "submit", 302), ("poll", "poll", 307), ("run detail", "run", 301)]
        for name, route, status in cases:
            with self.subTest(name):
                target = self.loopback()
                api = self.api(answers={route: moved(status, target.base)})
                r = self.run_kit(["grade", self.write("a.md", "# A\n")], base=api.base)
                self.assertEqual(target.seen, [])
                if route == "run":  # the verdict stands without its flaws
                    self.assertEqual((r.returncode, r.stdout), (0, "Quorvel: ROUTE TO FIX (40)\n"))
                else:
                    self.assertEqual((r.returncode, r.stderr),
                                     (1, "quorvel: eval API error %d: a redirect, not followed\n" % status))

    def test_a_loopback_base_is_reached_without_the_proxy(self):
        path = self.write("plan.md", "# Plan\n")
        for variable, host in [("http_proxy", "127.0.0.1"), ("HTTP_PROXY", "localhost")]:
            with self.subTest(variable):
                proxy = self.loopback()
                api = self.api("quarantine")
                base = api.base.replace("127.0.0.1", host)
                r = self.run_kit(["grade", path], base=base, env={variable: proxy.base})
                self.assertEqual(proxy.seen, [])
                self.assertEqual((r.returncode, r.stdout), (
                    0, "Quorvel: QUARANTINE (40)\n- [HIGH] tests: No test covers the parser.\n"), r.stderr)

    def test_the_key_and_bearer_tokens_are_masked_in_what_the_user_sees(self):
        echo = "key %s refused (Bearer %s)" % (SECRET, SECRET)
        masked_echo = "key •••• refused (Bearer ••••)"

        def completed(summary, run_id="run-1"):
            return lambda h: reply(h, 200, {"status": "completed", "run_id": run_id, "result_summary": summary})
        flaw = {"severity": "high", "criterion": "auth " + SECRET, "detail": "sent 'Bearer abc.def-ghi'"}
        cases = [
            ("refused submission", {"submit": lambda h: reply(h, 401, {"detail": echo})}, masked_echo),
            ("failed job", {"poll": lambda h: reply(h, 200, {"status": "failed", "error": echo})}, masked_echo),
            ("flaws", {"poll": completed({"band": "block", "flaws": [flaw]})},
             "[HIGH] auth ••••: sent 'Bearer ••••'"),
            ("run id holding the key", {"poll": completed({"band": "block"}, "run-" + SECRET)}, "Quorvel: BLOCK"),
        ]
        for name, answers, expected in cases:
            api = self.api(answers=answers)
            path = self.write("a.md", "# A\n")
            for mode, (_, shown, err) in self.every_mode(path, key=SECRET, base=api.base).items():
                with self.subTest(name, mode=mode):
                    self.assertNotIn(SECRET, shown + err)
                    self.assertNotIn("abc.def", shown + err)
                    self.assertIn(expected, shown + err)
            with self.subTest(name, where="requests and the kept verdicts"):
                self.assertEqual([p for _, p, _ in api.seen if SECRET in p], [])
                for folder, _, files in os.walk(self.kit):
                    for kept in files:
                        with open(os.path.join(folder, kept), encoding="utf-8") as f:
                            self.assertNotIn(SECRET, f.read())

    def write_key(self, data):
        os.makedirs(self.kit, exist_ok=True)
        with open(os.path.join(self.kit, "key"), "wb") as f:
            f.write(data)

    def test_a_key_file_written_elsewhere_is_read(self):
        cases = [("byte order mark and CRLF", b"\xef\xbb\xbfk-test-key\r\n", None),
                 ("CRLF", b"k-test-key\r\n", None),
                 ("byte order mark in the environment", None, "\ufeffk-test-key")]
        path = self.write("a.md", "# A\n")
        for name, data, key in cases:
            with self.subTest(name):
                if data is not None:
                    self.write_key(data)
                api = self.api("ship")
                r = self.run_kit(["grade", path], key=key, base=api.base)
                self.assertEqual((r.returncode, r.stdout), (0, "Quorvel: SHIP (40)\n- [HIGH] tests: No test covers the parser.\n"), r.stderr)
                self.assertEqual(set(api.authorizations()), {"Bearer k-test-key"})

    def test_a_key_that_cannot_be_sent_is_refused_in_one_line(self):
        cases = [("control character", b"k-te\x01st-key\n"), ("two lines", b"k-test\nsecond\n"),
                 ("not ASCII", "k-tést-key".encode()), ("UTF-16", "k-test-key".encode("utf-16"))]
        path = self.write("a.md", "# A\n")
        for name, data in cases:
            with self.subTest(name):
                self.write_key(data)
                api = self.api("ship")
                r = self.run_kit(["grade", path], key=None, base=api.base)
                self.assertEqual(r.returncode, 1)
                self.assertRegex(r.stderr, r"\Aquorvel: the eval API key in \S+/key (is not plain text|holds a "
                                           r"control or non-ASCII character)[^\n]*\n\Z")
                self.assertEqual(api.seen, [])


def trickling(stop, head):
    """An answer that never ends: `head`, then a space every tenth of a second."""
    def answer(handler):
        handler.wfile.write(head)
        while not stop.wait(0.1):
            handler.wfile.write(b" ")
    return answer


class Deadline(KitCase):
    def test_a_trickling_server_cannot_hold_a_grade_past_its_deadline(self):
        body = b"HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n{"
        cases = [("submission's headers", "submit", b"HTTP/1.0 200 OK\r\nX-Slow: "),
                 ("poll's body", "poll", body),
                 ("run detail's body", "run", body)]
        for name, route, head in cases:
            with self.subTest(name):
                stop = threading.Event()
                api = self.api(answers={route: trickling(stop, head)})
                self.addCleanup(stop.set)  # before the server closes
                outcome = {}

                def run():
                    try:
                        outcome["verdict"] = validate.grade([validate.text_part("x", "text", "x.txt")],
                                                            "text", "p", deadline=1)
                    except validate.GradeError as e:
                        outcome["error"] = str(e)
                with mock.patch.dict(os.environ, {"BRINDO_API_KEY": "k-test", "BRINDO_API_BASE": api.base}):
                    worker = threading.Thread(target=run, daemon=True)
                    worker.start()
                    worker.join(15)
                self.assertFalse(worker.is_alive(), "the grade outlived its deadline")
                if route == "run":  # the verdict stands without its flaws
                    self.assertEqual((outcome["verdict"]["band"], outcome["verdict"]["flaws"]), ("route_to_fix", []))
                else:
                    self.assertEqual(outcome, {"error": "grade timed out after 1s"})


def cut_short(handler):
    handler.wfile.write(b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n{"status"')


class FailsOpen(KitCase):
    def test_what_cannot_be_graded_ends_each_mode_in_one_line(self):
        unusable = "BRINDO_API_BASE is not a usable address"
        cases = [
            ("tab in the address", {}, lambda base: base + "/a\tb", unusable),
            ("line end in the address", {}, lambda base: base + "\n", unusable),
            ("port out of range", {}, lambda base: "http://127.0.0.1:99999", unusable),
            ("answer cut short", {"poll": cut_short}, lambda base: base, "could not reach the eval API"),
            ("not HTTP", {"submit": lambda h: h.wfile.write(b"hello\r\n\r\n")}, lambda base: base,
             "could not reach the eval API"),
        ]
        for name, answers, base, message in cases:
            api = self.api(answers=answers)
            seen = self.every_mode(self.write("a.md", "# A\n"), base=base(api.base))
            for mode, (code, shown, err) in seen.items():
                with self.subTest(name, mode=mode):
                    self.assertEqual(code, 1 if mode == "grade" else 0)
                    if mode == "mcp":  # the tool's answer is its one line
                        self.assertTrue(shown.startswith("Not graded: ") and message in shown, shown)
                        self.assertEqual(err, "")
                    else:
                        self.assertEqual(shown, "")
                        self.assertRegex(err, r"\Aquorvel: [^\n]*%s[^\n]*\n\Z" % message)

    def test_a_score_that_cannot_be_shown_is_left_out(self):
        for name, score in [("huge", b"1e308"), ("infinite", b"1e400"), ("not a number", b"NaN")]:
            api = self.api(answers={"poll": lambda h, score=score: reply(h, 200, (
                b'{"status": "completed", "run_id": "run-1", "result_summary": {"band": "block", "score": %s}}'
                % score))})
            for mode, (code, shown, err) in self.every_mode(self.write("a.md", "# A\n"), base=api.base).items():
                with self.subTest(name, mode=mode):
                    self.assertEqual((code, err), (0, ""))
                    self.assertIn("Quorvel: BLOCK\n- [HIGH] tests: No test covers the parser.", shown)

    def test_a_fault_of_our_own_is_one_line_and_the_tool_carries_on(self):
        def broken(*args):
            raise KeyError("surprise")
        path = self.write("a.md", "# A\n")
        call = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                           "params": {"name": "quorvel_grade", "arguments": {"path": path}}}) + "\n"
        cases = [("hook", validate.hook_claude, self.post_tool_use(path), ""),
                 ("mcp", validate.serve, call, '"isError": true')]
        for name, mode, stdin, answer in cases:
            with self.subTest(name):
                out, err = io.StringIO(), io.StringIO()
                with contextlib.redirect_stderr(err):
                    self.assertEqual(mode(io.StringIO(stdin), out, broken), 0)
                self.assertIn(answer, out.getvalue())
                self.assertEqual(err.getvalue(), "quorvel: unexpected KeyError: 'surprise'; not graded\n")

    def test_kept_verdicts_of_another_shape_do_not_break_the_end_of_a_turn(self):
        os.makedirs(os.path.join(self.kit, "state"))
        with open(os.path.join(self.kit, "state", "s1.json"), "w") as f:
            json.dump({"/a.md": "block", "/b.md": {"band": "block", "summary": "Quorvel: BLOCK"}}, f)
        stop = {"session_id": "s1", "hook_event_name": "Stop", "stop_hook_active": False}
        r = self.run_kit(["--harness", "claude"], json.dumps(stop))
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertIn("/b.md — Quorvel: BLOCK", json.loads(r.stdout)["reason"])


if __name__ == "__main__":
    unittest.main()
