#!/usr/bin/env python3
"""A stand-in for the eval API on 127.0.0.1, for scripts and benchmarks.

Every job completes at once with a route_to_fix verdict; its flaws come from
the run detail. Prints the port it listens on, then serves until killed.
"""
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _reply(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(length)
        if self.path == "/api/v1/eval/jobs":
            self._reply(200, {"job_id": "job-1"})
        elif self.path.endswith("/iterate"):
            self._reply(200, {"iteration": {"critic_verdict": {"band": "ship", "score": 0.91}}})
        else:
            self._reply(404, {"detail": "no such endpoint"})

    def do_GET(self):
        if self.path.startswith("/api/v1/eval/jobs/"):
            self._reply(200, {"status": "completed", "run_id": "run-1",
                              "result_summary": {"band": "route_to_fix", "score": 0.62}})
        elif self.path.startswith("/api/v1/eval/runs/"):
            self._reply(200, {"run": {"flaws": [
                {"severity": "high", "criterion": "clarity", "detail": "Say why."}]}})
        else:
            self._reply(404, {"detail": "no such endpoint"})

    def log_message(self, *args):
        pass


def main():
    server = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1]) if len(sys.argv) > 1 else 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
