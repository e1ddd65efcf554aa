#!/usr/bin/env python3
"""Stand-in for the updater's HTTP services: the versions service and the file server.

Serves files below --root, answers GET /hw3-client-2 with the bytes of --versions, logs every
request as one JSON line, and injects faults for requests whose path matches --fault-path:
a list of statuses used one per request (then 200), a delay before answering, a stall (the
connection is accepted and never answered), or a truncated body (the full Content-Length is
announced but only N bytes are sent).

The chosen port is written to --port-file once the server listens (use --port 0 for an
ephemeral port). Only the Python standard library is used.
"""

import argparse
import http.server
import json
import os
import re
import socketserver
import sys
import threading
import time
import urllib.parse

VERSIONS_PATH = "/hw3-client-2"


class Faults:
    def __init__(self, args):
        self.path = re.compile(args.fault_path) if args.fault_path else None
        self.statuses = [int(s) for s in args.status.split(",") if s] if args.status else []
        self.delay = args.delay_ms / 1000.0
        self.stall = args.stall
        self.truncate = args.truncate
        self.lock = threading.Lock()

    def applies(self, path):
        return self.path is None or self.path.search(path) is not None

    def next_status(self):
        with self.lock:
            return self.statuses.pop(0) if self.statuses else None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "UpdateServiceStandin/1"

    def log_message(self, fmt, *args):  # the JSON log replaces the default stderr lines
        pass

    def record(self, status, length):
        entry = {
            "time": time.time(),
            "method": self.command,
            "path": self.path,
            "status": status,
            "length": length,
            "headers": {k.lower(): v for k, v in self.headers.items()},
        }
        line = json.dumps(entry) + "\n"
        with self.server.log_lock:
            with open(self.server.log_path, "a", encoding="utf-8") as log:
                log.write(line)

    def do_HEAD(self):
        self.answer(send_body=False)

    def do_GET(self):
        self.answer(send_body=True)

    def body_for(self, path):
        if path == VERSIONS_PATH and self.server.versions is not None:
            with open(self.server.versions, "rb") as f:
                return 200, f.read()
        root = os.path.realpath(self.server.root) if self.server.root else None
        if root is None:
            return 404, b"not found\n"
        target = os.path.realpath(os.path.join(root, path.lstrip("/")))
        # Never serve anything outside the root, whatever the path says.
        if not (target == root or target.startswith(root + os.sep)) or not os.path.isfile(target):
            return 404, b"not found\n"
        with open(target, "rb") as f:
            return 200, f.read()

    def answer(self, send_body):
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        faults = self.server.faults
        faulty = faults.applies(path)
        if faulty and faults.stall:
            self.record("stall", 0)
            time.sleep(3600)
            return
        if faulty and faults.delay > 0:
            time.sleep(faults.delay)
        status, body = self.body_for(path)
        forced = faults.next_status() if faulty else None
        if forced is not None and forced != 200:
            status, body = forced, b"injected error\n"
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        sent = body
        if faulty and faults.truncate is not None:
            sent = body[: faults.truncate]
        self.record(status, len(sent))
        if send_body:
            self.wfile.write(sent)
        if len(sent) != len(body):
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(2)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--root", help="directory to serve")
    parser.add_argument("--versions", help="file whose bytes answer GET /hw3-client-2")
    parser.add_argument("--log", required=True, help="JSON-lines request log")
    parser.add_argument("--fault-path", help="regex of the paths that get the faults (default all)")
    parser.add_argument("--status", help="comma-separated statuses, one per matching request")
    parser.add_argument("--delay-ms", type=int, default=0)
    parser.add_argument("--stall", action="store_true")
    parser.add_argument("--truncate", type=int, help="send only this many body bytes")
    args = parser.parse_args()

    server = Server(("127.0.0.1", args.port), Handler)
    server.root = args.root
    server.versions = args.versions
    server.log_path = args.log
    server.log_lock = threading.Lock()
    server.faults = Faults(args)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w", encoding="ascii") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, args.port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
