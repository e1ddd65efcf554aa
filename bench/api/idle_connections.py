#!/usr/bin/env python3
"""Opens idle TCP connections to a server on loopback and holds them.

Connections come from the source addresses 127.0.0.<first>, <first+1>, ...,
`per_address` from each, `count` in all; they never send a byte. One second
after the last is opened, and again when the hold time has passed (or on
SIGTERM), it prints how many the server has kept open:

    opened=<n> refused=<n> open=<n> closed=<n>

(`refused`: connect failed; `closed`: the server closed them.) Bounded: at
most `count` connections, each connect with a 5 s time-out, and the hold
ends by itself.
"""
import argparse
import resource
import select
import signal
import socket
import sys
import time


def still_open(s):
    poller = select.poll()
    poller.register(s, select.POLLIN)
    if not poller.poll(0):
        return True
    try:
        return s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


def report(conns, refused):
    open_now = sum(1 for s in conns if still_open(s))
    print(f"opened={len(conns)} refused={refused} open={open_now} closed={len(conns) - open_now}",
          flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--count", type=int, required=True)
    ap.add_argument("--per-address", type=int, required=True)
    ap.add_argument("--first", type=int, default=2, help="last byte of the first source address")
    ap.add_argument("--hold", type=float, default=30.0, help="seconds to hold the connections")
    args = ap.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    conns, refused = [], 0
    for i in range(args.count):
        source = f"127.0.{(args.first + i // args.per_address) // 256}." \
                 f"{(args.first + i // args.per_address) % 256}"
        try:
            conns.append(socket.create_connection(("127.0.0.1", args.port), timeout=5,
                                                  source_address=(source, 0)))
        except OSError:
            refused += 1
    time.sleep(1)
    report(conns, refused)

    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    until = time.monotonic() + args.hold
    while not stop and time.monotonic() < until:
        time.sleep(0.1)
    report(conns, refused)
    for s in conns:
        s.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
