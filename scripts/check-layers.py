#!/usr/bin/env python3
"""Checks the bot's folder layering (vcjuke/<folder>/).

Fails when
  - a folder includes a header of a folder on its own level or above it,
  - a folder's CMakeLists.txt links such a folder (FOLDERS of
    vcjuke_folder_library),
  - a folder holds sources but has no level here (new folders are placed
    deliberately),
  - the top of vcjuke/ holds more than 12 source files,
  - two source modules (x.h with x.cpp) include each other, directly or
    through others,
  - code outside app/ ends the process (exit, _exit, _Exit, quick_exit,
    abort, terminate); util/fatal_error.cpp alone may abort, as the fallback
    when no program installed its handler, util/child_process.cpp may end
    a forked child whose program cannot start, and decoder/worker_host.cc
    is the entry of the decoder host and its workers, processes of their
    own that it ends.

The build enforces the include rule as well (a folder sees only the headers
of the folders it links); this check also names the offending line and runs
without a build. Usage: check-layers.py [repository root]
"""
import pathlib
import re
import sys

# Bottom to top; a folder may use only folders on lower levels.
LEVELS = [
    ["util"],
    ["router", "jsonex", "opus"],
    ["core", "store"],
    ["decoder"],  # opens user-given addresses under the configured fetch policy
    ["model"],
    ["clientlink", "playback", "library", "webstream", "updater"],
    ["instance"],
    ["chat"],
    ["http"],
    ["api"],
    ["app"],
]
NOT_CODE = {"tests", "fuzz", "web"}  # tests and fuzz harnesses may use any folder; web/: browser app
EXIT_ALLOWED = {"app"}
# child_process.cpp: a forked child that cannot exec its program ends itself
# (never the bot's own process).
EXIT_EXCEPTIONS = {"util/fatal_error.cpp", "util/child_process.cpp", "decoder/worker_host.cc"}
MAX_TOP_LEVEL_SOURCES = 12
SOURCE_SUFFIXES = {".h", ".hpp", ".c", ".cc", ".cpp"}

LEVEL = {folder: rank for rank, folders in enumerate(LEVELS) for folder in folders}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([A-Za-z0-9_]+)/')
INCLUDED_FILE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
EXIT = re.compile(r"\b(?:std::)?(?:exit|_exit|_Exit|quick_exit|abort|terminate)\s*\(")
FOLDERS_ARG = re.compile(r"\bFOLDERS\b((?:\s+[A-Za-z0-9_]+)+)")


def code_lines(path):
    """Lines of a source file with comments and string literals blanked."""
    text = path.read_text(errors="replace")
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    for line in text.splitlines():
        if INCLUDE.match(line):
            yield line
            continue
        line = re.sub(r'"(?:\\.|[^"\\])*"', '""', line)
        yield line.split("//", 1)[0]


def module_circles(uses):
    """Groups of modules that reach each other through includes (Tarjan)."""
    index, low, stack, on_stack, circles = {}, {}, [], set(), []

    def visit(module):
        index[module] = low[module] = len(index)
        stack.append(module)
        on_stack.add(module)
        for used in uses.get(module, ()):
            if used not in index:
                visit(used)
                low[module] = min(low[module], low[used])
            elif used in on_stack:
                low[module] = min(low[module], index[used])
        if low[module] == index[module]:
            group = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.append(member)
                if member == module:
                    break
            if len(group) > 1:
                circles.append(sorted(group))

    sys.setrecursionlimit(10000)
    for module in list(uses):
        if module not in index:
            visit(module)
    return circles


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent)
    bot = root / "vcjuke"
    problems = []
    uses = {}  # module ("store/db") -> modules its files include

    top = [p.name for p in bot.iterdir() if p.is_file() and p.suffix in SOURCE_SUFFIXES]
    if len(top) > MAX_TOP_LEVEL_SOURCES:
        problems.append(f"vcjuke/ holds {len(top)} source files at its top, at most "
                        f"{MAX_TOP_LEVEL_SOURCES}: {' '.join(sorted(top))}")

    for folder_path in sorted(p for p in bot.iterdir() if p.is_dir()):
        folder = folder_path.name
        if folder in NOT_CODE:
            continue
        sources = sorted(p for p in folder_path.rglob("*")
                         if p.suffix in SOURCE_SUFFIXES and "tests" not in p.relative_to(bot).parts)
        if folder not in LEVEL:
            if sources:
                problems.append(f"vcjuke/{folder}/ has no level in {pathlib.Path(__file__).name}")
            continue
        rank = LEVEL[folder]
        for source in sources:
            rel = source.relative_to(bot).as_posix()
            module = rel.rsplit(".", 1)[0]
            for number, line in enumerate(code_lines(source), 1):
                included = INCLUDED_FILE.match(line)
                if included:
                    target = included.group(1).rsplit(".", 1)[0]
                    if target != module:
                        uses.setdefault(module, set()).add(target)
                include = INCLUDE.match(line)
                if include:
                    used = include.group(1)
                    if used != folder and used in LEVEL and LEVEL[used] >= rank:
                        problems.append(f"vcjuke/{rel}:{number}: {folder} includes {used}, "
                                        "which is not below it")
                    continue
                if folder not in EXIT_ALLOWED and rel not in EXIT_EXCEPTIONS and EXIT.search(line):
                    problems.append(f"vcjuke/{rel}:{number}: ends the process outside app: "
                                    f"{line.strip()}")
        cmake = folder_path / "CMakeLists.txt"
        if cmake.exists():
            for match in FOLDERS_ARG.finditer(cmake.read_text()):
                for used in match.group(1).split():
                    if used in ("SOURCES", "LIBS"):
                        break
                    if used not in LEVEL or LEVEL[used] >= rank:
                        problems.append(f"vcjuke/{folder}/CMakeLists.txt: {folder} links {used}, "
                                        "which is not below it")

    for circle in module_circles(uses):
        problems.append("include circle among: " + ", ".join(circle))

    for problem in problems:
        print(problem)
    if problems:
        print(f"layer check: {len(problems)} problem(s)")
        return 1
    print("layer check: every folder uses only folders below it, no include circles, "
          "process exits only in app")
    return 0


if __name__ == "__main__":
    sys.exit(main())
