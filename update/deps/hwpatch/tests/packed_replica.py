#!/usr/bin/env python3
"""Unpacks packed files written by `hwpatch-tool pack` with an independent reader written from
the format alone (Python's raw LZMA2 decoder, its own stream groups, byte diffs, encoded-program
loader and assembler with relocation tables and ARM branches), and checks that executables use
directive 2. Usage: packed_replica.py TOOL EXECUTABLES_DIR WORKDIR"""
import glob
import lzma
import os
import subprocess
import sys


class Cursor:
    def __init__(self, data, pos=0, end=None):
        self.data, self.pos, self.end = data, pos, len(data) if end is None else end

    def varint(self):
        value = 0
        for k in range(5):
            if self.pos >= self.end:
                raise ValueError("varint past the end")
            b = self.data[self.pos]
            self.pos += 1
            if k == 4:
                if b & 0x80:
                    raise ValueError("varint too long")
                return (value | (b << 28)) & 0xFFFFFFFF
            value |= (b & 0x7F) << (7 * k)
            if not b & 0x80:
                return value

    def signed(self):
        u = self.varint()
        return (u >> 1) ^ -(u & 1)

    def take(self, n):
        if self.pos + n > self.end:
            raise ValueError("range past the end")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def at_end(self):
        return self.pos == self.end


def lzma2_section(c):
    prop = c.take(1)[0]
    size = c.varint()
    dict_size = 0xFFFFFFFF if prop == 40 else (2 | (prop & 1)) << (prop // 2 + 11)
    d = lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=[{"id": lzma.FILTER_LZMA2, "dict_size": dict_size}])
    out = d.decompress(c.data[c.pos:c.end])
    if len(out) != size or not d.eof:
        raise ValueError("bad LZMA2 section")
    c.pos = c.end - len(d.unused_data)
    return out


def group(data):
    c = Cursor(data)
    if c.varint() != 20090218:
        raise ValueError("not a stream group")
    count = c.varint()
    if count > 10:
        raise ValueError("too many streams")
    lengths = [c.varint() for _ in range(count)]
    if sum(lengths) != c.end - c.pos:
        raise ValueError("group lengths")
    return [c.take(n) for n in lengths]


def apply_diff(old, c):
    method = c.take(1)[0]
    size = c.varint()
    if method == 1:
        ctrl, db, eb = (Cursor(lzma2_section(c)) for _ in range(3))
    else:
        body = Cursor(lzma2_section(c)) if method == 2 else c
        lc, ld, le = body.varint(), body.varint(), body.varint()
        ctrl, db, eb = Cursor(body.take(lc)), Cursor(body.take(ld)), Cursor(body.take(le))
    out = bytearray()
    position = 0
    while len(out) < size:
        x, y, z = ctrl.signed(), ctrl.signed(), ctrl.signed()
        out += bytes((a + b) & 0xFF for a, b in zip(db.take(x), old[position:position + x]))
        out += eb.take(y)
        position += x + z
    if len(out) != size:
        raise ValueError("diff length")
    return bytes(out)


def sign(value, bits):
    value &= (1 << bits) - 1
    return value - (1 << bits) if value >> (bits - 1) else value


def unpack_branch(kind, c, a):
    a &= 0xFFFFFFFF
    if kind == 0:
        return ((c << 8) & 0xFFF00) | (((a + 508) >> 1) & 0xFF)
    if kind == 1:
        return ((c << 11) & 0x7FF800) | (((a + 4092) >> 1) & 0x7FF)
    if kind == 2:
        return ((c << 24) | (((a + 0x3FFFFF8) >> 2) & 0xFFFFFF)) & 0xFFFFFFFF
    if kind == 3:
        t = (a - ((c >> 8) & 0xF)) & 0xFFFFFFFF
        return (((c & 0xF8) << 24) | ((c & 4) << 13) | ((c & 2) << 13) | ((c & 1) << 12) | ((t >> 1) & 0x7FF)
                | ((t << 4) & 0x3FF0000) | ((t << 2) & 0x4000000) | ((~((t >> 22) ^ (t >> 24)) & 1) << 11)
                | ((~((t >> 23) ^ (t >> 24)) & 1) << 13)) & 0xFFFFFFFF
    t = (a + 0x1FFFFC) & 0xFFFFFFFF
    return (0xF0008000 | ((c & 0xF) << 22) | ((t << 6) & 0x4000000) | ((t >> 7) & 0x800) | ((t >> 6) & 0x2000)
            | ((t >> 1) & 0x7FF) | ((t << 4) & 0x3F0000))


def u32(v):
    return (v & 0xFFFFFFFF).to_bytes(4, "little")


def assemble(streams):
    s = [Cursor(x) for x in streams[:9]]
    def lst(c):
        return [c.varint() for _ in range(c.varint())]
    def deltas(c):
        out, prev = [], 0
        for d in lst(c):
            prev = (prev + d) & 0xFFFFFFFF
            out.append(prev)
        return out
    image_base = s[0].varint()
    abs32, rel32 = deltas(s[5]), deltas(s[6])
    origins, ops, counts = lst(s[0]), lst(s[1]), lst(s[7])
    copy = s[2].take(s[2].varint())
    abs_ix, rel_ix = lst(s[3]), lst(s[4])
    if not all(c.at_end() for c in s):
        raise ValueError("program streams not consumed")
    main, side = bytearray(), bytearray()
    out = main
    rva = oi = ci = bi = ai = ri = 0
    positions, pe_type, elf_info = [], None, None
    for op in ops:
        if op == 0:
            rva = origins[oi]; oi += 1
        elif op == 1:
            n = counts[ci]; ci += 1
            out += copy[bi:bi + n]; bi += n; rva += n
        elif op == 2:
            out.append(copy[bi]); bi += 1; rva += 1
        elif op == 3:
            out += u32(rel32[rel_ix[ri]] - (rva + 4)); ri += 1; rva += 4
        elif op == 4:
            positions.append(rva & 0xFFFFFFFF)
            out += u32(abs32[abs_ix[ai]] + image_base); ai += 1; rva += 4
        elif op in (5, 8):
            assert pe_type is None
            pe_type, out = (3 if op == 5 else 10), side
        elif op in (6, 7):
            assert elf_info is None
            elf_info, out = (8 if op == 6 else 23), side
        else:
            kind = ((op >> 12) & 0xF) - 1
            assert 0 <= kind <= 4
            word = unpack_branch(kind, op & 0xFFFF, rel32[rel_ix[ri]] - rva); ri += 1
            if kind <= 1:
                out += (word & 0xFFFF).to_bytes(2, "little"); rva += 2
            elif kind == 2:
                out += u32(word); rva += 4
            else:
                out += (word >> 16).to_bytes(2, "little") + (word & 0xFFFF).to_bytes(2, "little"); rva += 4
        rva &= 0xFFFFFFFF
    assert (ci, bi, ai, ri) == (len(counts), len(copy), len(abs_ix), len(rel_ix))
    if positions:
        positions = sorted(positions[:-1]) + positions[-1:]
    if pe_type is not None:
        blocks = {}
        order = []
        for p in positions:  # consecutive positions of one page form a block
            page = p & ~0xFFF
            if not order or order[-1][0] != page:
                order.append((page, []))
            order[-1][1].append((pe_type << 12) | (p & 0xFFF))
        for page, entries in order:
            if len(entries) % 2:
                entries.append(0)
            main += u32(page) + u32(8 + 2 * len(entries)) + b"".join(e.to_bytes(2, "little") for e in entries)
        main += side; side = bytearray()
    if elf_info is not None:
        for p in positions:
            main += u32(p) + u32(elf_info)
        main += side
    return bytes(main)


def crc(data):
    import zlib
    return zlib.crc32(data) ^ 0xFFFFFFFF


def unpack(packed):
    c = Cursor(packed)
    magic, want_crc, directive = c.varint(), c.varint(), c.varint()
    assert magic == 132781929
    if directive == 1:
        out = lzma2_section(c)
    else:
        assert directive == 2
        streams = group(lzma2_section(c))
        assert len(streams) > 1
        assembled = b"".join(assemble(group(s)) for s in streams[:-1])
        out = apply_diff(assembled, Cursor(streams[-1]))
    assert crc(out) == want_crc, "crc"
    return directive, out


def main():
    tool, executables, work = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(work, exist_ok=True)
    text = os.path.join(work, "text")
    with open(text, "wb") as f:
        f.write(b"no executable here\n" * 500)
    inputs = [(text, 1), ("/bin/sh", 2)]
    inputs += [(p, 2) for p in sorted(glob.glob(os.path.join(executables, "*-v1")))]
    cache = os.environ.get("HWPATCH_REAL_EXECUTABLES") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.join(os.environ.get("HOME", "/"), ".cache"), "hwpatch-executables")
    inputs += [(p, 2) for p in sorted(glob.glob(os.path.join(cache, "*-2.5.0.node")))]
    failures = 0
    for path, directive in inputs:
        packed = os.path.join(work, "packed")
        subprocess.run([tool, "pack", path, packed], check=True)
        try:
            got, out = unpack(open(packed, "rb").read())
            ok = got == directive and out == open(path, "rb").read()
        except (ValueError, AssertionError, IndexError, lzma.LZMAError) as e:
            ok, got = False, f"error {e!r}"
        if not ok:
            failures += 1
            print(f"FAIL {path}: directive {got}, wanted {directive} and the same bytes")
    print(f"{len(inputs) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
