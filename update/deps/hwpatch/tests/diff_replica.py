#!/usr/bin/env python3
"""Checks that `hwpatch-tool diff --method 0` writes, byte for byte, what an independent
replica of the diff writer writes, on a few hundred generated pairs (also pairs with matches
longer than 10240 bytes). The replica builds its suffix array by prefix doubling, not by
induced sorting. Usage: diff_replica.py TOOL WORKDIR"""
import os
import random
import subprocess
import sys


def suffix_array(s):
    n = len(s)
    if n == 0:
        return []
    rank = list(s)
    sa = list(range(n))
    k = 1
    while True:
        key = lambda i: (rank[i], rank[i + k] if i + k < n else -1)
        sa.sort(key=key)
        new = [0] * n
        for j in range(1, n):
            new[sa[j]] = new[sa[j - 1]] + (key(sa[j]) != key(sa[j - 1]))
        rank = new
        if rank[sa[-1]] == n - 1:
            return sa
        k *= 2


def match_len(a, ai, b, bi):
    n = 0
    while ai + n < len(a) and bi + n < len(b) and a[ai + n] == b[bi + n]:
        n += 1
    return n


def search(I, old, new, scan):
    st, en = 0, len(old)
    while en - st > 1:
        mid = st + (en - st) // 2
        p = I[mid]
        k = min(len(old) - p, len(new) - scan)
        if old[p:p + k] < new[scan:scan + k]:
            st = mid
        else:
            en = mid
    a = match_len(old, I[st], new, scan)
    b = match_len(old, I[en], new, scan)
    return (a, I[st]) if a > b else (b, I[en])


def varint(v):
    out = bytearray()
    while v >= 128:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def zigzag(v):
    return varint(2 * v if v >= 0 else ~(2 * v) & 0xFFFFFFFF)


def create_diff(old, new):
    m, n = len(old), len(new)
    I = [m] + suffix_array(old)
    ctrl, db, eb = bytearray(), bytearray(), bytearray()
    scan = ln = pos = lastscan = lastpos = lastoffset = 0
    while scan < n:
        oldscore = 0
        scan += ln
        scsc = scan
        while scan < n:
            ln, pos = search(I, old, new, scan)
            while scsc < scan + ln:
                if scsc + lastoffset < m and old[scsc + lastoffset] == new[scsc]:
                    oldscore += 1
                scsc += 1
            if (ln == oldscore and ln != 0) or ln > oldscore + 8 or (ln > 10240 and ln > oldscore):
                break
            if scan + lastoffset < m and old[scan + lastoffset] == new[scan]:
                oldscore -= 1
            scan += 1
        if ln == oldscore and scan != n:
            continue
        s = sf = lenf = 0
        i = 0
        while lastscan + i < scan and lastpos + i < m:
            if old[lastpos + i] == new[lastscan + i]:
                s += 1
            i += 1
            if s * 2 - i > sf * 2 - lenf:
                sf, lenf = s, i
        lenb = 0
        if scan < n:
            s = sb = 0
            i = 1
            while scan >= lastscan + i and pos >= i:
                if old[pos - i] == new[scan - i]:
                    s += 1
                if s * 2 - i > sb * 2 - lenb:
                    sb, lenb = s, i
                i += 1
        if lastscan + lenf > scan - lenb:
            overlap = (lastscan + lenf) - (scan - lenb)
            s = ss = lens = 0
            for i in range(overlap):
                if new[lastscan + lenf - overlap + i] == old[lastpos + lenf - overlap + i]:
                    s += 1
                if new[scan - lenb + i] == old[pos - lenb + i]:
                    s -= 1
                if s > ss:
                    ss, lens = s, i + 1
            lenf += lens - overlap
            lenb -= lens
        db += bytes((new[lastscan + i] - old[lastpos + i]) & 0xFF for i in range(lenf))
        extra = (scan - lenb) - (lastscan + lenf)
        eb += new[lastscan + lenf:lastscan + lenf + extra]
        ctrl += zigzag(lenf) + zigzag(extra) + zigzag((pos - lenb) - (lastpos + lenf))
        lastscan, lastpos, lastoffset = scan - lenb, pos - lenb, pos - scan
    return bytes([0]) + varint(n) + varint(len(ctrl)) + varint(len(db)) + varint(len(eb)) + ctrl + db + eb


def mutate(rng, data, edits):
    out = bytearray(data)
    for _ in range(edits):
        at = rng.randrange(len(out)) if out else 0
        kind = rng.randrange(4)
        if kind == 0 and out:
            out[at] = rng.randrange(256)
        elif kind == 1:
            out[at:at] = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 40)))
        elif kind == 2:
            del out[at:at + rng.randrange(1, 40)]
        elif out:
            block = out[at:at + rng.randrange(1, 300)]
            del out[at:at + len(block)]
            to = rng.randrange(len(out) + 1)
            out[to:to] = block
    return bytes(out)


def pairs(rng):
    fixed = [(b"ABC", b"ABCD"), (b"", b""), (b"", b"new"), (b"old", b""), (b"aaaa" * 50, b"aaab" * 50)]
    yield from fixed
    for i in range(300):
        alphabet = rng.choice([2, 4, 16, 256])
        old = bytes(rng.randrange(alphabet) for _ in range(rng.randrange(0, 1500)))
        new = mutate(rng, old, rng.randrange(0, 12)) if rng.random() < 0.85 else \
            bytes(rng.randrange(alphabet) for _ in range(rng.randrange(0, 600)))
        yield old, new
    for i in range(4):  # matches longer than 10240 bytes
        base = bytes(rng.randrange(256) for _ in range(rng.randrange(12000, 16000)))
        old = bytes(rng.randrange(256) for _ in range(300)) + base + bytes(rng.randrange(256) for _ in range(200))
        new = base[:rng.randrange(10300, 11000)] + b"\x00" * 5 + mutate(rng, base, 3) + base[:200]
        yield old, new
    for i in range(4):  # a long exact match elsewhere beats a near-perfect current alignment
        rb = lambda n: bytes(rng.randrange(256) for _ in range(n))
        a = bytearray(rb(rng.randrange(11000, 13000)))
        a2 = bytearray(a)
        for _ in range(3):
            a2[rng.randrange(len(a2))] ^= 0x5A
        x = rb(rng.randrange(100, 400))
        old = x + bytes(a) + rb(500) + bytes(a2) + rb(100)
        new = x + bytes(a2) + rb(50) + x
        yield old, new


def main():
    tool, work = sys.argv[1], sys.argv[2]
    os.makedirs(work, exist_ok=True)
    rng = random.Random(20240501)
    failures = count = 0
    old_path, new_path, diff_path = (os.path.join(work, name) for name in ("old", "new", "diff"))
    for old, new in pairs(rng):
        count += 1
        with open(old_path, "wb") as f:
            f.write(old)
        with open(new_path, "wb") as f:
            f.write(new)
        subprocess.run([tool, "diff", old_path, new_path, diff_path, "--method", "0"], check=True)
        with open(diff_path, "rb") as f:
            ours = f.read()
        if ours != create_diff(old, new):
            failures += 1
            print(f"pair {count}: old {len(old)} new {len(new)} bytes: diff differs from the replica")
    print(f"replica comparison: {count - failures} of {count} diffs identical")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
