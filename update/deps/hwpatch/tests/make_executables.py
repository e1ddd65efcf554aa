#!/usr/bin/env python3
"""Builds old/new pairs of small executables for every kind the readers take, offline, with the
Debian toolchains: a generated C program of N functions (calls between them, a table of function
pointers that needs relocations, strings), whose new version inserts functions and changes
constants. Usage: make_executables.py OUTDIR

Writes OUTDIR/<name>-v1 and -v2 for: elf64-pie, elf64-nopie, elf64-debug, elf32-x86, elf32-arm,
elf32-thumb, pe32, pe64, macho64, macho32 (assembled by hand: no linker here writes i386 Mach-O),
fat (a universal file with an x86-64 and an arm64 slice). An optional second argument sets N
(default 120)."""
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

out = os.path.abspath(sys.argv[1])
function_count = int(sys.argv[2]) if len(sys.argv) > 2 else 120
os.makedirs(out, exist_ok=True)


def source(version, functions):
    rng = random.Random(5)
    names = [f"f{i}" for i in range(functions)]
    if version == 2:  # new functions in the middle, and one near the start
        names[functions // 3:functions // 3] = [f"g{i}" for i in range(6)]
        names[3:3] = ["h0"]
    lines = ['#define HIDDEN __attribute__((visibility("hidden")))',
             "typedef int (*fn)(int);"]
    lines += [f"HIDDEN int {n}(int);" for n in names]
    lines.append(f"HIDDEN fn table[] = {{{', '.join(names)}}};")
    lines.append('HIDDEN const char* texts[] = {"alpha", "beta", "gamma", "delta"};')
    for i, n in enumerate(names):
        a, b = rng.randrange(len(names)), rng.randrange(len(names))
        k = rng.randrange(1, 50) + (7 if version == 2 and i % 17 == 0 else 0)
        lines.append(
            f"HIDDEN int {n}(int x) {{ if (x <= 0) return {k} + texts[x & 3][0];"
            f" if (x & 1) return {names[a]}(x - 1) * {k}; return table[x % {len(names)}](x - 2) + {names[b]}(x / 2); }}")
    lines.append(f"int entry(int x) {{ return {names[0]}(x) + table[x & 7](x); }}")
    lines.append("int main(int argc, char** argv) { (void)argv; return entry(argc); }")
    return "\n".join(lines) + "\n"


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def macho32(code, path):
    """A minimal i386 MH_DYLIB: page zero, a __TEXT segment with __text, and __LINKEDIT."""
    header_size, seg, sect = 28, 56, 68
    commands = 3 * seg + sect
    text_offset = 0x1000
    text_size = (len(code) + 0xFFF) & ~0xFFF
    link_offset = text_offset + text_size
    def segment(name, vmaddr, vmsize, fileoff, filesize, nsects):
        return struct.pack("<II16sIIIIiiII", 1, seg + sect * nsects, name, vmaddr, vmsize, fileoff,
                           filesize, 7, 5, nsects, 0)
    body = segment(b"__PAGEZERO", 0, 0x1000, 0, 0, 0)
    body += segment(b"__TEXT", 0x1000, text_offset + text_size, 0, text_offset + text_size, 1)
    body += struct.pack("<16s16sIIIIIIIII", b"__text", b"__TEXT", 0x1000 + text_offset, len(code),
                        text_offset, 4, 0, 0, 0x80000400, 0, 0)
    body += segment(b"__LINKEDIT", 0x1000 + link_offset, 0x1000, link_offset, 16, 0)
    header = struct.pack("<IiiIIII", 0xFEEDFACE, 7, 3, 6, 3, commands, 0)
    image = bytearray(header + body)
    image += bytes(text_offset - len(image))
    image += code + bytes(text_size - len(code))
    image += b"LINKEDIT-BYTES.."
    open(path, "wb").write(image)


def text_of(elf):
    """The .text bytes of an ELF file (through objcopy)."""
    with tempfile.NamedTemporaryFile() as t:
        run("llvm-objcopy", "-O", "binary", "--only-section=.text", elf, t.name)
        return open(t.name, "rb").read()


with tempfile.TemporaryDirectory() as work:
    for version in (1, 2):
        c = os.path.join(work, f"p{version}.c")
        open(c, "w").write(source(version, function_count))
        o = lambda name: os.path.join(out, f"{name}-v{version}")
        w = lambda name: os.path.join(work, f"{name}{version}")
        run("gcc", "-O2", "-fPIE", "-pie", c, "-o", o("elf64-pie"))
        run("gcc", "-O2", "-no-pie", "-fno-pie", c, "-o", o("elf64-nopie"))
        run("gcc", "-O1", "-g", "-fPIE", "-pie", c, "-o", o("elf64-debug"))
        for name, target, extra in (("elf32-x86", "i686-linux-gnu", []),
                                    ("elf32-arm", "armv7a-linux-gnueabihf", ["-marm"]),
                                    ("elf32-thumb", "armv7a-linux-gnueabihf", ["-mthumb"])):
            run("clang", "-target", target, *extra, "-O2", "-fPIC", "-c", c, "-o", w(name) + ".o")
            run("ld.lld", "-shared", "--hash-style=sysv", w(name) + ".o", "-o", o(name))
        for name, target in (("pe32", "i686-pc-windows-msvc"), ("pe64", "x86_64-pc-windows-msvc")):
            run("clang", "-target", target, "-O2", "-c", c, "-o", w(name) + ".obj")
            run("lld-link", "/dll", "/noentry", "/nodefaultlib", "/export:entry",
                "/implib:" + w(name) + ".lib", w(name) + ".obj", "/out:" + o(name))
        for name, target, arch in (("macho64", "x86_64-apple-macos11", "x86_64"),
                                   ("machoarm", "arm64-apple-macos11", "arm64")):
            run("clang", "-target", target, "-O2", "-c", c, "-o", w(name) + ".o")
            run("ld64.lld-14", "-dylib", "-arch", arch, "-platform_version", "macos", "11.0",
                "11.0", w(name) + ".o", "-o", w(name) + ".dylib")
        shutil.copy(w("macho64") + ".dylib", o("macho64"))
        run("llvm-lipo-14", "-create", w("macho64") + ".dylib", w("machoarm") + ".dylib",
            "-output", o("fat"))
        macho32(text_of(o("elf32-x86")), o("macho32"))
print(out)
