#!/usr/bin/env python3
"""Runs the README's backup command for a stopped bot, as written, against a
base directory of its own and checks the archive: it holds the files and only
its owner may read it (mode 0600), also under the usual umask 022.
Usage: readme_backup_test.py <repository>
"""
import os
import re
import subprocess
import sys
import tempfile


def backup_command(readme):
    """The backticked command of the "Backing up." paragraph that runs tar."""
    paragraph = readme.split("**Backing up.**", 1)[1].split("\n\n", 1)[0]
    commands = [c for c in re.findall(r"`([^`]+)`", paragraph) if "tar " in c]
    if len(commands) != 1:
        sys.exit("FAIL: the README's backup paragraph has %d tar commands" % len(commands))
    return " ".join(commands[0].split())


def main():
    with open(os.path.join(sys.argv[1], "README.md")) as f:
        command = backup_command(f.read())
    with tempfile.TemporaryDirectory(prefix="vcjuke-readme-backup.") as work:
        base = os.path.join(work, "base")
        for d in ("data/db", "data/store", "data/hw3"):
            os.makedirs(os.path.join(base, d))
        for name in ("config.ini", "data/db/global.sqlite"):
            with open(os.path.join(base, name), "w") as f:
                f.write("secret\n")
        out = os.path.join(work, "out")
        os.mkdir(out)
        command = command.replace("/opt/vcjuke", base)
        run = subprocess.run(["bash", "-euc", command], cwd=out, preexec_fn=lambda: os.umask(0o022),
                             capture_output=True, text=True)
        if run.returncode != 0:
            sys.exit("FAIL: %s\n%s" % (command, run.stderr))
        archives = os.listdir(out)
        if len(archives) != 1:
            sys.exit("FAIL: the command made %s" % archives)
        archive = os.path.join(out, archives[0])
        mode = os.stat(archive).st_mode & 0o777
        if mode != 0o600:
            sys.exit("FAIL: the archive has mode %o, not 600: %s" % (mode, command))
        listed = subprocess.run(["tar", "-tzf", archive], capture_output=True, text=True).stdout.split()
        for name in ("config.ini", "data/db/global.sqlite"):
            if name not in listed:
                sys.exit("FAIL: the archive lacks %s: %s" % (name, listed))
    print("README backup command: passed")


if __name__ == "__main__":
    main()
