#!/usr/bin/env python3
"""Stand-in for the updater's services: the versions service, the file server and the banner.

Serves files below --root, answers GET /hw3-client-2 with the bytes of --versions, logs every
request as one JSON line (method, path, start and end time, status, bytes sent, requests in
flight), and injects faults for requests whose path matches --fault-path: a list of statuses
used one per request (then 200), a delay before answering, a stall (the connection is accepted
and never answered), or a truncated body (the full Content-Length is announced but only N bytes
are sent). --faults names a JSON file of per-path fault scripts, {"regex": {...}}, with the
keys "statuses" (list, one per request, then 200), "location" (header sent with a 3xx),
"delay_ms" (before the headers), "rate" (bytes per second), "stall_after" (bytes, then
silence), "close_after" (bytes, then the connection closes under the full Content-Length),
"no_length" (true: no Content-Length, the body ends with the connection), "corrupt_at"
(offset of a byte sent flipped), "endless" (true: after the file's bytes, filler that ends only
when the client goes away, or after ENDLESS_LIMIT bytes or ENDLESS_SECONDS; without
"announce_length" no Content-Length is sent), "announce_length" (the Content-Length header
sent, whatever the body is) and "gzip_bomb" (true: "Content-Encoding: gzip" and, in place of
the file's bytes, gzip members that each inflate to GZIP_BOMB_INFLATED zero bytes from about
1 MB, sent like "endless" filler). An endless answer is logged when it ends, with the bytes
written ("length") and "ended": "client" (it went away) or "limit".

Requests in absolute form ("GET http://host/path") are answered as a forward proxy would,
from the same root, and logged with "proxied": true.

With --banner-port-file a UDP banner service listens too: every datagram is logged (as
"udp" with its bytes in hex) and answered with --banner-reply when given.

The chosen ports are written to --port-file and --banner-port-file once the servers listen
(use --port 0 for an ephemeral port). Only the Python standard library is used.
"""

import argparse
import functools
import http.server
import json
import os
import re
import socketserver
import struct
import sys
import threading
import time
import urllib.parse
import zlib

VERSIONS_PATH = "/hw3-client-2"
# An endless body still stops by itself.
ENDLESS_LIMIT = 1 << 30
ENDLESS_SECONDS = 120
GZIP_BOMB_INFLATED = 1 << 30
GZIP_BOMB_CRC = 0x5B64C2B0  # CRC-32 of GZIP_BOMB_INFLATED zero bytes


@functools.lru_cache(maxsize=None)
def gzip_bomb_member():
    """One gzip member (RFC 1952) that inflates to GZIP_BOMB_INFLATED zero bytes.

    Deflating a whole GiB takes seconds; once the window holds only zeros, every further MiB of
    zeros that ends with a sync flush deflates to the same bytes, so that piece is repeated. Its
    checksum is a constant for the same reason: computing it takes as long as deflating."""
    piece = bytes(1 << 20)
    deflater = zlib.compressobj(9, zlib.DEFLATED, -zlib.MAX_WBITS)
    first = deflater.compress(piece) + deflater.flush(zlib.Z_SYNC_FLUSH)
    steady = deflater.compress(piece) + deflater.flush(zlib.Z_SYNC_FLUSH)
    pieces = GZIP_BOMB_INFLATED // len(piece)
    header = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff"
    trailer = struct.pack("<II", GZIP_BOMB_CRC, GZIP_BOMB_INFLATED & 0xFFFFFFFF)
    return (header + first + steady * (pieces - 1) + deflater.flush(zlib.Z_FINISH) + trailer)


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


class Scripts:
    """Per-path fault scripts; each script's statuses are used one per matching request."""

    def __init__(self, path):
        self.scripts = []
        self.lock = threading.Lock()
        if path:
            with open(path, encoding="utf-8") as f:
                for pattern, script in json.load(f).items():
                    self.scripts.append((re.compile(pattern), dict(script)))

    def for_path(self, path):
        """The script that applies and the status forced for this request (or None)."""
        for pattern, script in self.scripts:
            if pattern.search(path):
                with self.lock:
                    statuses = script.get("statuses") or []
                    status = statuses.pop(0) if statuses else None
                return script, status
        return {}, None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "UpdateServiceStandin/1"

    def log_message(self, fmt, *args):  # the JSON log replaces the default stderr lines
        pass

    def record(self, status, length, **extra):
        entry = {
            "time": time.time(),
            "start": getattr(self, "started", time.time()),
            "end": time.time(),
            "method": self.command,
            "path": getattr(self, "local_path", self.path),
            "status": status,
            "length": length,
            "concurrent": getattr(self, "concurrent", 0),
            "headers": {k.lower(): v for k, v in self.headers.items()},
        }
        if getattr(self, "proxied", False):
            entry["proxied"] = True
        entry.update(extra)
        line = json.dumps(entry) + "\n"
        with self.server.log_lock:
            with open(self.server.log_path, "a", encoding="utf-8") as log:
                log.write(line)

    def do_HEAD(self):
        self.track(send_body=False)

    def do_GET(self):
        self.track(send_body=True)

    def track(self, send_body):
        self.started = time.time()
        self.tracked = True
        server = self.server
        with server.inflight_lock:
            server.inflight += 1
            self.concurrent = server.inflight
        try:
            self.answer(send_body)
        finally:
            self.untrack()

    def untrack(self):
        """Ends this request's count in flight. Called before its last byte goes out, so a client
        that starts its next request on completion never sees both counted."""
        if getattr(self, "tracked", False):
            self.tracked = False
            with self.server.inflight_lock:
                self.server.inflight -= 1

    def write_final(self, data):
        if data:
            self.wfile.write(data[:-1])
            self.wfile.flush()
        self.untrack()
        self.wfile.write(data[-1:])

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
        target = urllib.parse.urlsplit(self.path)
        self.proxied = bool(target.scheme)
        path = urllib.parse.unquote(target.path)
        self.local_path = target.path if self.proxied else self.path
        script, scripted_status = self.server.scripts.for_path(path)
        if script:
            self.answer_scripted(path, script, scripted_status, send_body)
            return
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
        sent = body
        if faulty and faults.truncate is not None:
            sent = body[: faults.truncate]
        self.record(status, len(sent))
        if not send_body or not sent:
            self.untrack()
        self.end_headers()
        if send_body:
            self.write_final(sent)
        if len(sent) != len(body):
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(2)


    def answer_scripted(self, path, script, forced, send_body):
        if script.get("delay_ms"):
            time.sleep(script["delay_ms"] / 1000.0)
        status, body = self.body_for(path)
        if forced is not None and forced != 200:
            status, body = forced, b"injected error\n"
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        if 300 <= status < 400 and script.get("location"):
            self.send_header("Location", script["location"])
        bomb = script.get("gzip_bomb", False)
        endless = script.get("endless", False) or bomb
        no_length = script.get("no_length", False) or (endless and "announce_length" not in script)
        if bomb:
            self.send_header("Content-Encoding", "gzip")
        if "announce_length" in script:
            self.send_header("Content-Length", str(script["announce_length"]))
        elif not no_length:
            self.send_header("Content-Length", str(len(body)))
        if no_length or endless:
            self.send_header("Connection", "close")
        if endless and send_body:
            filler = gzip_bomb_member() if bomb else b"\xa5" * 65536
            self.end_headers()
            self.send_endless(status, b"" if bomb else body, filler, script.get("rate"))
            return
        if not send_body or not body:
            self.record(status, 0)
            self.untrack()
        self.end_headers()
        if not send_body or not body:
            return
        if "corrupt_at" in script and script["corrupt_at"] < len(body):
            at = script["corrupt_at"]
            body = body[:at] + bytes([body[at] ^ 0xFF]) + body[at + 1:]
        stall_after = script.get("stall_after")
        close_after = script.get("close_after")
        limit = len(body)
        for cut in (stall_after, close_after):
            if cut is not None:
                limit = min(limit, cut)
        rate = script.get("rate")
        sent = 0
        recorded = False
        while sent < limit:
            chunk = body[sent:min(limit, sent + (max(1, rate // 10) if rate else 65536))]
            if sent + len(chunk) == len(body):
                # Logged before the last byte: a client that has it sees the request logged.
                self.record(status, len(body))
                recorded = True
                self.write_final(chunk)
            else:
                self.wfile.write(chunk)
            self.wfile.flush()
            sent += len(chunk)
            if rate:
                time.sleep(len(chunk) / rate)
        if not recorded:
            self.record(status, sent)
        if stall_after is not None and stall_after < len(body):
            time.sleep(3600)
            return
        if sent < len(body) or no_length:
            self.close_connection = True
            self.connection.shutdown(2)


    def send_endless(self, status, body, filler, rate):
        """Sends body, then filler over and over, until the client goes away or the bounds are
        reached."""
        self.untrack()
        # Without a rate each filler goes out in one write, as a bomb would be sent.
        chunk_size = max(1, rate // 10) if rate else len(filler)
        sent, ended = 0, "limit"
        deadline = time.time() + ENDLESS_SECONDS
        try:
            if body:
                self.wfile.write(body)
                sent += len(body)
            at = 0  # offset in the filler
            while sent < ENDLESS_LIMIT and time.time() < deadline:
                chunk = filler[at:at + chunk_size]
                self.wfile.write(chunk)
                self.wfile.flush()
                sent += len(chunk)
                at = (at + len(chunk)) % len(filler)
                if rate:
                    time.sleep(len(chunk) / rate)
        except OSError:  # the client closed the connection
            ended = "client"
        self.record(status, sent, ended=ended)
        self.close_connection = True


class BannerHandler(socketserver.BaseRequestHandler):
    def handle(self):
        data, sock = self.request
        server = self.server
        entry = {"time": time.time(), "udp": data.hex(), "from": list(self.client_address)}
        with server.log_lock:
            with open(server.log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps(entry) + "\n")
        if server.reply is not None:
            sock.sendto(server.reply, self.client_address)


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
    parser.add_argument("--faults", help="JSON file of per-path fault scripts")
    parser.add_argument("--banner-port-file", help="start the UDP banner service")
    parser.add_argument("--banner-reply",
                        help='text answering every banner datagram ("{port}": the HTTP port)')
    args = parser.parse_args()

    server = Server(("127.0.0.1", args.port), Handler)
    server.root = args.root
    server.versions = args.versions
    server.log_path = args.log
    server.log_lock = threading.Lock()
    server.faults = Faults(args)
    server.scripts = Scripts(args.faults)
    server.inflight = 0
    server.inflight_lock = threading.Lock()
    if args.banner_port_file:
        banner = socketserver.UDPServer(("127.0.0.1", 0), BannerHandler)
        banner.log_path = args.log
        banner.log_lock = server.log_lock
        reply = args.banner_reply
        if reply is not None:
            reply = reply.replace("{port}", str(server.server_address[1])).encode("latin-1")
        banner.reply = reply
        threading.Thread(target=banner.serve_forever, daemon=True).start()
        write_port(args.banner_port_file, banner.server_address[1])
    # Built before the port is told, so that a bomb goes out as soon as it is asked for: built
    # on the first request, it could miss a short deadline of the client on a busy machine.
    gzip_bomb_member()
    write_port(args.port_file, server.server_address[1])
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


def write_port(path, port):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="ascii") as f:
        f.write(str(port))
    os.replace(tmp, path)


if __name__ == "__main__":
    sys.exit(main())
