#!/usr/bin/env python3
"""A control plane stand-in for benchmarks: answers every GET at once with a fixed body.

usage: fake_server.py PORTFILE [BODYFILE]
"""
import http.server
import sys

port_file = sys.argv[1]
body = b'{"apps":[{"id":"app_1","name":"web","slug":"web"}]}'
if len(sys.argv) > 2:
    with open(sys.argv[2], "rb") as f:
        body = f.read()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(port_file, "w") as f:
    f.write(str(server.server_address[1]))
server.serve_forever()
