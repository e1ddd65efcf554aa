#!/usr/bin/env python3
"""Loopback stand-in for the bot's release service (Python standard library only).

Serves the files of --root on 127.0.0.1: manifest.json and <version>-r.dat.
With --gzip the manifest goes out gzip-encoded ("Content-Encoding: gzip") when
the request accepts gzip. Every request is one JSON line in --log (method, path,
headers). The port is written to --port-file once the server listens.
"""
import argparse
import gzip
import json
import os
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--gzip", action="store_true")
    args = parser.parse_args()
    root = os.path.realpath(args.root)
    log_lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *unused):
            pass

        def do_GET(self):
            with log_lock, open(args.log, "a") as log:
                log.write(json.dumps({"method": "GET", "path": self.path,
                                      "headers": dict(self.headers.items())}) + "\n")
            name = self.path.lstrip("/").split("?")[0].split("/")[-1]
            path = os.path.realpath(os.path.join(root, name))
            if not name or os.path.dirname(path) != root or not os.path.isfile(path):
                self.send_error(404)
                return
            with open(path, "rb") as f:
                body = f.read()
            self.send_response(200)
            if (args.gzip and name == "manifest.json"
                    and "gzip" in self.headers.get("Accept-Encoding", "")):
                body = gzip.compress(body)
                self.send_header("Content-Encoding", "gzip")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    temp = args.port_file + ".tmp"
    with open(temp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(temp, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
