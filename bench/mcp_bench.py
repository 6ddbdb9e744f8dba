#!/usr/bin/env python3
"""vorlik mcp against the command line, in one run, against a local stand-in control plane.

usage: mcp_bench.py VORLIK URL [CALLS]

- start: process start -> initialize -> tools/list answered, against `vorlik version` (median of
  30 runs each);
- calls: CALLS (default 1000) whoami calls over one connection, one after another, against CALLS
  `vorlik -json whoami` processes;
- memory: resident set of the server right after tools/list.
"""
import json
import os
import statistics
import subprocess
import sys
import time

vorlik, url = sys.argv[1], sys.argv[2]
calls = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
env = dict(os.environ)


def send(p, message):
    p.stdin.write((json.dumps(message) + "\n").encode())
    p.stdin.flush()


def answer(p, wanted):
    while True:
        line = p.stdout.readline()
        if not line:
            raise SystemExit("vorlik mcp ended early")
        m = json.loads(line)
        if m.get("id") == wanted:
            return m


def start_server():
    p = subprocess.Popen([vorlik, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    send(p, {"jsonrpc": "2.0", "id": 1, "method": "initialize",
             "params": {"protocolVersion": "2025-11-25", "capabilities": {},
                        "clientInfo": {"name": "bench", "version": "0"}}})
    answer(p, 1)
    send(p, {"jsonrpc": "2.0", "method": "notifications/initialized"})
    send(p, {"jsonrpc": "2.0", "id": 2, "method": "tools/list"})
    answer(p, 2)
    return p


def stop(p):
    p.stdin.close()
    p.wait()


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def timed(f, runs):
    out = []
    for _ in range(runs):
        t = time.perf_counter()
        f()
        out.append(time.perf_counter() - t)
    return statistics.median(out)


# Warm the page cache and the update-check cache.
stop(start_server())
subprocess.run([vorlik, "version"], stdout=subprocess.DEVNULL, check=True)

handshake = timed(lambda: stop(start_server()), 30)
version = timed(lambda: subprocess.run([vorlik, "version"], stdout=subprocess.DEVNULL, check=True), 30)
print(f"start -> initialize -> tools/list: {handshake * 1000:.2f} ms; vorlik version: "
      f"{version * 1000:.2f} ms -> ratio {handshake / version:.2f} (goal <= 1.5)")

p = start_server()
print(f"resident memory after tools/list: {rss_kib(p.pid) / 1024:.1f} MiB (goal <= 12)")
t = time.perf_counter()
for i in range(calls):
    send(p, {"jsonrpc": "2.0", "id": 100 + i, "method": "tools/call",
             "params": {"name": "whoami", "arguments": {}}})
    m = answer(p, 100 + i)
    if m["result"]["isError"]:
        raise SystemExit("whoami failed: " + json.dumps(m["result"]["structuredContent"]))
over_one = time.perf_counter() - t
stop(p)

t = time.perf_counter()
for _ in range(calls):
    subprocess.run([vorlik, "-json", "whoami"], stdout=subprocess.DEVNULL, check=True)
processes = time.perf_counter() - t
print(f"{calls} whoami calls over one connection: {over_one * 1000:.0f} ms; {calls} "
      f"`vorlik -json whoami` processes: {processes * 1000:.0f} ms -> ratio "
      f"{over_one / processes:.3f} (goal <= 0.2)")
