#!/usr/bin/env python3
"""Writes the fuzzers' hand-made seeds into corpus/ (which also keeps inputs that fuzzing runs
found and -merge=1 kept). Usage: make_seeds.py TOOL"""
import lzma
import os
import random
import subprocess
import sys
import tempfile
import zlib

here = os.path.dirname(os.path.abspath(__file__))
tool = sys.argv[1]
rng = random.Random(7)


def varint(v):
    out = bytearray()
    while v >= 128:
        out.append((v & 0x7F) | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def section(data):
    raw = lzma.compress(data, format=lzma.FORMAT_RAW, filters=[{"id": lzma.FILTER_LZMA2, "preset": 6}])
    return bytes([0x18]) + varint(len(data)) + raw


def save(corpus, name, data):
    os.makedirs(os.path.join(here, "corpus", corpus), exist_ok=True)
    with open(os.path.join(here, "corpus", corpus, name), "wb") as f:
        f.write(data)


def tool_diff(old, new, method, header):
    with tempfile.TemporaryDirectory() as d:
        paths = [os.path.join(d, n) for n in ("o", "n", "d")]
        for p, data in zip(paths, (old, new)):
            open(p, "wb").write(data)
        subprocess.run([tool, "diff", *paths, "--method", str(method)] + (["--header"] if header else []), check=True)
        return open(paths[2], "rb").read()


def tool_pack(data):
    with tempfile.TemporaryDirectory() as d:
        i, o = os.path.join(d, "i"), os.path.join(d, "o")
        open(i, "wb").write(data)
        subprocess.run([tool, "pack", i, o], check=True)
        return open(o, "rb").read()


def group(streams):
    return varint(20090218) + varint(len(streams)) + b"".join(varint(len(s)) for s in streams) + b"".join(streams)


# Stream groups and varints.
save("streams", "group3", bytes.fromhex("EA9ACA0903020001616263"))
save("streams", "empty10", bytes.fromhex("EA9ACA090A") + bytes(10))
save("streams", "nested", group([bytes.fromhex("02 01 03 61 01 00"), b"xyz", b""]))
save("streams", "varints", bytes.fromhex("7F 8001 AC02 FFFFFFFF0F FFFFFFFF7F FFFFFFFF80 8000"))

# LZMA2 sections.
text = b"the quick brown fox jumps over the lazy dog. " * 40
save("lzma2_section", "text", section(text) + b"after")
save("lzma2_section", "empty", section(b""))
save("lzma2_section", "random", section(bytes(rng.randrange(256) for _ in range(700))))

# Diffs: flag byte, old length (2 bytes), old, diff.
def apply_seed(old, diff, header):
    return bytes([1 if header else 0]) + len(old).to_bytes(2, "little") + old + diff

old = b"ABC"
save("apply_diff", "golden", apply_seed(old, bytes.fromhex("000403030106020100000044"), False))
base = bytes(rng.randrange(64) for _ in range(900))
newer = base[:300] + b"inserted" + base[350:] + base[:100]
for method in range(3):
    save("apply_diff", f"method{method}", apply_seed(base, tool_diff(base, newer, method, method == 1), method == 1))

# Round trips: method byte, old length (2 bytes), old, new.
for i, (a, b) in enumerate([(b"ABC", b"ABCD"), (base, newer), (b"", b"fresh"), (text, text[::-1])]):
    save("diff_round_trip", f"pair{i}", bytes([i % 3 | (4 if i == 1 else 0)]) + len(a).to_bytes(2, "little") + a + b)

# Packed files.
save("packed_file", "plain", tool_pack(text))
save("packed_file", "python", varint(132781929) + varint(0x12345678) + varint(1) + section(b"abc"))
save("packed_file", "executable", varint(132781929) + varint(0) + varint(2) + section(group([group([b""] * 9), b"\x00\x00\x00\x00\x00"])))

# Executables: small ones of every kind (built offline like the tests' pairs), their stored
# encoded programs, and ensemble patches between them with stored LZMA2 chunks.
sys.path.insert(0, os.path.join(here, "..", "tests"))
import packed_replica  # noqa: E402

with tempfile.TemporaryDirectory() as d:
    subprocess.run([sys.executable, os.path.join(here, "..", "tests", "make_executables.py"), d, "4"],
                   check=True, stdout=subprocess.DEVNULL)
    for name in ("elf32-x86", "elf32-arm", "elf32-thumb", "pe32", "pe64", "macho32", "macho64", "elf64-pie"):
        v1 = open(os.path.join(d, name + "-v1"), "rb").read()
        save("disassemblers", name, v1)
        packed = tool_pack(v1)
        c = packed_replica.Cursor(packed)
        c.varint(), c.varint(), c.varint()
        streams = packed_replica.group(packed_replica.lzma2_section(c))
        save("encoded_program", name, streams[0])
        if name in ("elf32-arm", "pe32"):
            save("packed_file", "executable-" + name, packed)
        patch = os.path.join(d, name + ".patch")
        subprocess.run([tool, "make-patch", os.path.join(d, name + "-v1"), os.path.join(d, name + "-v2"),
                        patch, "--stored"], check=True, stdout=subprocess.DEVNULL)
        save("ensemble_apply", name, len(v1).to_bytes(2, "little") + v1 + open(patch, "rb").read())
    old, new = rng.randbytes(3000), rng.randbytes(3500)
    for p, data in (("o", old), ("n", new)):
        open(os.path.join(d, p), "wb").write(data)
    subprocess.run([tool, "ensemble", os.path.join(d, "o"), os.path.join(d, "n"), os.path.join(d, "z"), "--stored"],
                   check=True)
    save("ensemble_apply", "zero-elements", len(old).to_bytes(2, "little") + old + open(os.path.join(d, "z"), "rb").read())

# Patches whose LZMA2 sections declare far more than the patch can use (each section holds one
# encoded 2 MiB run of zeros, repeated; the body compresses the repeats): three sections of 1 GiB
# and of 256 MiB in a parameter correction of new length 0, and a body that declares 1 GiB, whose
# final correction is followed by zeros (its data stops after 32 MiB, to keep the seed small).
def zero_chunks(size):
    def chunks(data):  # raw LZMA2 chunks without the end marker
        return lzma.compress(data, format=lzma.FORMAT_RAW, filters=[{"id": lzma.FILTER_LZMA2, "preset": 6}])[:-1]
    run = 2 << 20
    return (chunks(bytes(run)) * (size // run) if size >= run else b"") + (chunks(bytes(size % run)) if size % run else b"")


def ensemble(old, target_crc, body):
    crc = zlib.crc32(old) ^ 0xFFFFFFFF
    return varint(7696195) + varint(20110216) + varint(crc) + varint(target_crc) + varint(0) + body


small_old = b"an old file of a few dozen bytes, any will do."
for name, size in (("oversized-sections-1g", 1 << 30), ("oversized-sections-256m", 256 << 20)):
    zero_section = bytes([40]) + varint(size) + zero_chunks(size) + b"\0"
    body = group([b"\0", b"\x01\x00" + zero_section * 3, b"", b""])
    save("ensemble_apply", name, len(small_old).to_bytes(2, "little") + small_old + ensemble(small_old, 0, section(body)))

identity = bytes.fromhex("000F030F001E0000") + bytes(15)  # an empty group as it is
streams = [b"\0", identity, identity, bytes(5)]  # the final correction: method 0, new length 0
size, zeros = 1 << 30, 0
while True:
    header = varint(20090218) + varint(4) + b"".join(varint(len(s) + (zeros if i == 3 else 0)) for i, s in enumerate(streams))
    settled = size - len(header) - sum(len(s) for s in streams)
    if settled == zeros:
        break
    zeros = settled
front = header + b"".join(streams)
prefix = lzma.compress(front, format=lzma.FORMAT_RAW, filters=[{"id": lzma.FILTER_LZMA2, "preset": 6}])[:-1]
body = bytes([40]) + varint(size) + prefix + zero_chunks(32 << 20)
save("ensemble_apply", "oversized-body-1g", len(small_old).to_bytes(2, "little") + small_old + ensemble(small_old, 0xFFFFFFFF, body))
