#!/usr/bin/env python3
"""Compares the README's config.ini table with the file a first start writes.

Starts the built vcjuke once in a fresh base directory whose config.ini names
only the stand-in client, stops it once it has printed its bot id, and checks
every table row against the rewritten file: a TOML literal in backticks must
equal the written value, "not written" must be absent, anything else must be
present; every written key must have a row. Takes the fixed ports 8087 and
8556. Usage: readme_config_test.py <repository> <build directory>
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import tomllib


def table_rows(readme):
    """(key, second column) of the rows of the table under "### `config.ini`"."""
    section = readme.split("### `config.ini`", 1)[1]
    rows = []
    for line in section.splitlines():
        if rows and not line.startswith("|"):
            break
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        match = re.fullmatch(r"`([A-Za-z0-9]+)`", cells[0]) if line.startswith("|") else None
        if match and len(cells) >= 3:
            rows.append((match.group(1), cells[1]))
    return rows


def first_start_config(build):
    with tempfile.TemporaryDirectory(prefix="vcjuke-readme-config.") as base:
        os.symlink(os.path.join(build, "vcjuke", "vcjuke"), os.path.join(base, "vcjuke"))
        with open(os.path.join(base, "config.ini"), "w") as f:
            f.write('HW3Path = "%s"\n' % os.path.join(build, "standin", "hw3client-standin"))
        args = ["./vcjuke"]
        if os.getuid() == 0:
            args.append("-RunningAsRootIsEvilAndIKnowThat")
        bot = subprocess.Popen(args, cwd=base, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               text=True)
        try:
            for line in bot.stdout:  # ends when the bot ends
                if line.startswith("Bot id: "):
                    break
            else:
                sys.exit("FAIL: the bot ended before printing its bot id")
        finally:
            bot.send_signal(signal.SIGTERM)
            try:
                bot.wait(timeout=60)
            except subprocess.TimeoutExpired:
                bot.kill()
                bot.wait()
        with open(os.path.join(base, "config.ini"), "rb") as f:
            return tomllib.load(f), os.path.join(build, "standin", "hw3client-standin")


def main():
    repo, build = sys.argv[1], sys.argv[2]
    with open(os.path.join(repo, "README.md")) as f:
        rows = table_rows(f.read())
    if len(rows) < 10:
        sys.exit("FAIL: the README's config.ini table was not found")
    written, standin = first_start_config(build)
    faults = []
    for key, cell in rows:
        literal = re.fullmatch(r"`(.*)`", cell)
        if cell == "not written":
            if key in written:
                faults.append("%s: the table says not written, the file has %r" %
                              (key, written[key]))
        elif key not in written:
            faults.append("%s: the table says %s, the file lacks it" % (key, cell))
        elif literal:
            expected = tomllib.loads("v = " + literal.group(1))["v"]
            if written[key] != expected:
                faults.append("%s: the table says %r, the file has %r" %
                              (key, expected, written[key]))
    if written.get("HW3Path") != standin:
        faults.append("HW3Path: not kept as given: %r" % written.get("HW3Path"))
    secret = written.get("SecretKey")
    if not (isinstance(secret, list) and len(secret) == 32):
        faults.append("SecretKey: not 32 bytes: %r" % (secret,))
    documented = {key for key, _ in rows}
    for key in written:
        if key not in documented:
            faults.append("%s: written, but not in the table" % key)
    if faults:
        sys.exit("FAIL:\n  " + "\n  ".join(faults))
    print("README config.ini table: %d rows match the first start's file" % len(rows))


if __name__ == "__main__":
    main()
