"""Serves a directory over HTTP (or HTTPS) on a loopback address for the
decoder tests.

  media_server.py ROOT [--host ADDRESS] [--tls CERT KEY]

  /file/NAME   the file (byte ranges honoured)
  /icy/NAME    the file with ICY metadata "StreamTitle='Band - Song';" every 8192 bytes
  /stall/NAME  first request: the first 32 KiB, then nothing; later requests: the file
  /late/NAME   the file after 3.5 s without an answer
  /drip/NAME?rate=R[&stall=S]
               the file at R bytes a second in tenths of a second; with S,
               only its first S bytes, then nothing
  /pause/NAME?at=N
               the file's first N bytes, sent at once, then the rest 1 s later
  /flip/NAME?first=OTHER
               first request: the file OTHER; later requests: the file NAME
  /grow/NAME[?reloads=END]
               a playlist (NAME ending in .m3u8) as a live one whose K-th
               request (of this path and query) lists the first 3 + 2K of
               its segments, with no end until it lists them all; any other
               file as it is; with END, every request but the first ends as
               /END/ ends it
  /close/NAME  the file over HTTP/1.1 with "Connection: close" and neither
               a length nor chunks: its end is the connection's close
  /short/NAME  as /close/, but its length stated and its last line unsent

Any of them with the query "later=HOW" is answered so only the first time
that path and query is asked for; every later request is answered with the
HTTP status HOW (a number), closed unanswered ("drop"), never answered
("hang"), or answered with the first bytes of the file, four every half
second ("drip"), for 120 s.

With a second argument, a PEM file holding a certificate and its key, it
serves HTTPS instead.

Prints the port on the first line of its output, then the path (with its
query) of each request as it comes, a line each.
"""
import argparse
import http.server
import os
import re
import ssl
import sys
import threading
import time
import urllib.parse

parser = argparse.ArgumentParser()
parser.add_argument("root")
parser.add_argument("--host", default="127.0.0.1")
parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
ARGS = parser.parse_args()
ROOT = ARGS.root
METAINT = 8192
STALL_BYTES = 32768
stalled = set()
stalled_lock = threading.Lock()
flipped = set()
flipped_lock = threading.Lock()
answered = set()
answered_lock = threading.Lock()
LATER_SECONDS = 120
grown = {}
output_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with output_lock:
            sys.stdout.write(self.path + "\n")
            sys.stdout.flush()
        path, _, query = self.path.partition("?")
        parts = path.split("/", 2)
        if len(parts) != 3:
            self.send_error(404)
            return
        kind, name = parts[1], os.path.basename(parts[2])
        query = urllib.parse.parse_qs(query)
        later = query.get("later", [None])[0]
        if later is not None:
            with answered_lock:
                first = self.path not in answered
                answered.add(self.path)
            if not first:
                self.answer_later(later, os.path.join(ROOT, name))
                return
        if kind == "flip":
            with flipped_lock:
                if name not in flipped:
                    flipped.add(name)
                    name = os.path.basename(query["first"][0])
        path = os.path.join(ROOT, name)
        if not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as f:
            data = f.read()
        try:
            if kind == "file":
                self.serve_file(data)
            elif kind == "icy":
                self.serve_icy(data)
            elif kind == "late":
                time.sleep(3.5)
                self.serve_file(data)
            elif kind == "stall":
                self.serve_stall(name, data)
            elif kind == "drip":
                self.serve_drip(data, query)
            elif kind == "pause":
                self.serve_pause(data, int(query["at"][0]))
            elif kind == "flip":
                self.serve_file(data)
            elif kind == "grow":
                self.serve_grown(name, data, query.get("reloads", [None])[0])
            elif kind in ("close", "short"):
                self.serve_closed(data, kind)
            else:
                self.send_error(404)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def answer_later(self, how, path):
        try:
            if how.isdigit():
                self.send_error(int(how))
            elif how == "hang":
                time.sleep(LATER_SECONDS)
            elif how == "drip":
                with open(path, "rb") as f:
                    data = f.read()
                self.send_response(200)
                self.send_header("Content-Type", "audio/mpeg")
                self.end_headers()
                for off in range(0, min(len(data), 8 * LATER_SECONDS), 4):
                    self.wfile.write(data[off:off + 4])
                    self.wfile.flush()
                    time.sleep(0.5)
            # "drop": the connection closes without a word.
        except (BrokenPipeError, ConnectionResetError):
            pass

    def serve_file(self, data):
        start = 0
        m = re.match(r"bytes=(\d+)-", self.headers.get("Range", ""))
        if m and int(m.group(1)) < len(data):
            start = int(m.group(1))
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))
        else:
            self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(data) - start))
        self.send_header("Accept-Ranges", "bytes")
        self.end_headers()
        self.wfile.write(data[start:])

    def serve_icy(self, data):
        want = self.headers.get("Icy-MetaData") == "1"
        self.send_response(200)
        self.send_header("Content-Type", "audio/mpeg")
        if want:
            self.send_header("icy-metaint", str(METAINT))
        self.end_headers()
        meta = b"StreamTitle='Band - Song';"
        meta += b"\0" * (-len(meta) % 16)
        block = bytes([len(meta) // 16]) + meta
        for off in range(0, len(data), METAINT):
            chunk = data[off:off + METAINT]
            self.wfile.write(chunk)
            if want and len(chunk) == METAINT:
                self.wfile.write(block)

    def serve_pause(self, data, at):
        self.send_response(200)
        self.send_header("Content-Type", "application/vnd.apple.mpegurl")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data[:at])
        self.wfile.flush()
        time.sleep(1)
        self.wfile.write(data[at:])

    def serve_closed(self, data, end):
        self.protocol_version = "HTTP/1.1"
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Connection", "close")
        if end == "short":
            self.send_header("Content-Length", str(len(data)))
            data = data[:data.rstrip(b"\n").rfind(b"\n") + 1]
        self.end_headers()
        self.wfile.write(data)

    def serve_grown(self, name, data, reloads):
        if not name.endswith(".m3u8"):
            self.serve_file(data)
            return
        with flipped_lock:
            loads = grown.get(self.path, 0)
            grown[self.path] = loads + 1
        lines = data.decode().splitlines()
        head, segments, segment = [], [], []
        for line in lines:
            if line in ("#EXT-X-ENDLIST",) or line.startswith("#EXT-X-PLAYLIST-TYPE"):
                continue
            if not segments and not segment and not line.startswith("#EXTINF"):
                head.append(line)
                continue
            segment.append(line)
            if not line.startswith("#"):
                segments.append(segment)
                segment = []
        shown = min(3 + 2 * loads, len(segments))
        body = head + [line for s in segments[:shown] for line in s]
        if shown == len(segments):
            body.append("#EXT-X-ENDLIST")
        body = ("\n".join(body) + "\n").encode()
        if loads > 0 and reloads:
            self.serve_closed(body, reloads)
        else:
            self.serve_file(body)

    def serve_stall(self, name, data):
        with stalled_lock:
            first = name not in stalled
            stalled.add(name)
        self.send_response(200)
        self.send_header("Content-Type", "audio/mpeg")
        self.end_headers()
        if first:
            self.wfile.write(data[:STALL_BYTES])
            self.wfile.flush()
            time.sleep(120)
        else:
            self.wfile.write(data)

    def serve_drip(self, data, query):
        rate = int(query["rate"][0])
        stall = int(query["stall"][0]) if "stall" in query else None
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        step = max(rate // 10, 1)
        end = len(data) if stall is None else min(stall, len(data))
        for off in range(0, end, step):
            self.wfile.write(data[off:min(off + step, end)])
            self.wfile.flush()
            time.sleep(0.1)
        if stall is not None:
            time.sleep(120)


server = http.server.ThreadingHTTPServer((ARGS.host, 0), Handler)
server.daemon_threads = True
if ARGS.tls:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(ARGS.tls[0], ARGS.tls[1])
    # Each handshake in the connection's own thread, not in the accepting one.
    server.socket = context.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
print(server.server_address[1], flush=True)
server.serve_forever()
