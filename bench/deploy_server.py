#!/usr/bin/env python3
"""A control plane stand-in for the deploy benchmark: takes every upload (reading the body to
its end) and reports the build, rollout and URL done at once.

usage: deploy_server.py PORTFILE [LOG_LINES]

LOG_LINES (default 1) is the length of the build log it reports.
"""
import http.server
import json
import sys

port_file = sys.argv[1]
APP = {"id": "app_b", "name": "bench", "port": 8080, "last_build_status": "success"}
LOG_LINES = int(sys.argv[2]) if len(sys.argv) > 2 else 1
BUILD_LOG = "built\n" if LOG_LINES == 1 else "".join(
    "Step %d/%d : RUN compile module %d <ok> & \"done\"\n" % (i, LOG_LINES, i)
    for i in range(1, LOG_LINES + 1))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def reply(self, status, doc):
        body = json.dumps(doc).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def drain(self):
        left = int(self.headers.get("Content-Length", "0"))
        while left > 0:
            chunk = self.rfile.read(min(left, 1 << 20))
            if not chunk:
                break
            left -= len(chunk)

    def do_POST(self):
        self.drain()
        if self.path == "/api/v1/apps":
            self.reply(201, APP)
        else:
            self.reply(200, {"id": "bld_1"})

    def do_GET(self):
        port = self.server.server_address[1]
        answers = {
            "/api/v1/auth/me": {"email": "bench@example.com"},
            "/api/v1/apps/app_b": APP,
            "/api/v1/apps/app_b/build-log": {"status": "success", "log": BUILD_LOG},
            "/api/v1/apps/app_b/status": {"status": "running", "ready_replicas": 1,
                                          "desired_replicas": 1},
            "/api/v1/apps/app_b/ingress-url": {"url": "http://127.0.0.1:%d/" % port},
            "/": {"ok": True},
        }
        if self.path in answers:
            self.reply(200, answers[self.path])
        else:
            self.reply(404, {"error": "not found"})

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(port_file, "w") as f:
    f.write(str(server.server_address[1]))
server.serve_forever()
