"""validate.py: the Claude Code hook, the MCP server and the grade command."""
import importlib.util
import json
import os
import subprocess
import sys
import tempfile
import threading
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

KIT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "resources", "kit"))
VALIDATE = os.path.join(KIT, "validate.py")

spec = importlib.util.spec_from_file_location("validate", VALIDATE)
validate = importlib.util.module_from_spec(spec)
spec.loader.exec_module(validate)


class FakeApi:
    """The eval API on loopback; `band` None means the job never finishes."""

    def __init__(self, band="route_to_fix"):
        self.band = band
        self.bodies = []
        api = self

        class Handler(BaseHTTPRequestHandler):
            def _reply(self, status, body):
                data = json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_POST(self):
                api.bodies.append(json.loads(self.rfile.read(int(self.headers["Content-Length"]))))
                self._reply(200, {"job_id": "job-1"})

            def do_GET(self):
                if self.path.startswith("/api/v1/eval/jobs/"):
                    if api.band is None:
                        self._reply(200, {"status": "running"})
                    else:
                        self._reply(200, {"status": "completed", "run_id": "run-1",
                                          "result_summary": {"band": api.band, "score": 0.4}})
                else:
                    self._reply(200, {"run": {"flaws": [
                        {"severity": "high", "criterion": "tests", "detail": "No test covers the parser."}]}})

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.base = "http://127.0.0.1:%d" % self.server.server_address[1]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class KitCase(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.home = tmp.name
        self.kit = os.path.join(self.home, ".brindo")

    def api(self, band="route_to_fix"):
        api = FakeApi(band)
        self.addCleanup(api.close)
        return api

    def run_kit(self, args, stdin="", key="k-test", base=None):
        env = {"HOME": self.home, "BRINDO_HOME": self.kit, "PATH": "/usr/bin:/bin"}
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


class Hook(KitCase):
    def post_tool_use(self, path):
        return json.dumps({"session_id": "s1", "cwd": self.home, "hook_event_name": "PostToolUse",
                           "tool_name": "Edit", "tool_input": {"file_path": path}})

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


if __name__ == "__main__":
    unittest.main()
