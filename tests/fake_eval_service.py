#!/usr/bin/env python3
"""A stand-in for the eval API on 127.0.0.1, for tests, scripts and benchmarks.

    fake_eval_service.py [--scenario completed|warming|forbidden] [--log FILE]
                         [--endless-job N]

Prints the port it listens on, then serves until killed.

completed  every job completes at once with a route_to_fix verdict; its flaws
           come from the run detail; iterating gives ship
warming    each job reports the critic warming up on its first poll, then completes
forbidden  every request is answered 403
With --endless-job N, the N-th job submitted never finishes (it stays running).
With --log, each request is appended to FILE as one JSON line (method, path,
headers, body).
"""
import argparse
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

FLAWS = [
    {"severity": "high", "criterion": "clarity", "detail": "Say why the numbers moved."},
    {"severity": "medium", "criterion": "structure", "detail": "Lead with the decision."},
    {"severity": "low", "criterion": "tone", "detail": "Cut the filler words."},
    {"severity": "low", "criterion": "format", "detail": "Use one date format."},
]


def make_handler(scenario, log, endless_job=0):
    lock = threading.Lock()
    polls = {}
    submitted = [0]

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def _record(self, body):
            if not log:
                return
            entry = {"method": self.command, "path": self.path,
                     "headers": {k.lower(): v for k, v in self.headers.items()},
                     "body": body.decode("utf-8", errors="replace")}
            with lock, open(log, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")

        def _reply(self, status, body):
            data = json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            self._record(body)
            if scenario == "forbidden":
                self._reply(403, {"error": "this key may not grade"})
            elif self.path == "/api/v1/eval/jobs":
                with lock:
                    submitted[0] += 1
                    endless = submitted[0] == endless_job
                self._reply(200, {"job_id": "job-endless" if endless else "job-1"})
            elif self.path.endswith("/iterate"):
                self._reply(200, {"iteration": {"critic_verdict": {"band": "ship", "score": 0.91}}})
            else:
                self._reply(404, {"detail": "no such endpoint"})

        def do_GET(self):
            self._record(b"")
            if scenario == "forbidden":
                self._reply(403, {"error": "this key may not grade"})
            elif self.path.startswith("/api/v1/eval/jobs/"):
                with lock:
                    polls[self.path] = polls.get(self.path, 0) + 1
                    first = polls[self.path] == 1
                if self.path.endswith("/job-endless"):
                    self._reply(200, {"status": "running"})
                elif scenario == "warming" and first:
                    self._reply(200, {"status": "running", "progress": {"warming": True}})
                else:
                    self._reply(200, {"status": "completed", "run_id": "run-1",
                                      "result_summary": {"band": "route_to_fix", "score": 0.62}})
            elif self.path.startswith("/api/v1/eval/runs/"):
                self._reply(200, {"run": {"flaws": FLAWS}})
            else:
                self._reply(404, {"detail": "no such endpoint"})

        def log_message(self, *args):
            pass

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", nargs="?", type=int, default=0)
    parser.add_argument("--scenario", choices=["completed", "warming", "forbidden"], default="completed")
    parser.add_argument("--log")
    parser.add_argument("--endless-job", type=int, default=0)
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port),
                                 make_handler(args.scenario, args.log, args.endless_job))
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
