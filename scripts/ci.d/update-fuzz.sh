#!/usr/bin/env bash
# The updater's libFuzzer harnesses (update/fuzz/), built with clang + ASan/UBSan: replay of
# every seed corpus, then a short run of each harness; a crash, leak, sanitizer report or broken
# property fails CI. Set UPDATE_FUZZ_SECONDS to change the run length (default 5 s per harness).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:?BUILD_DIR must be set}
src=$root/update/fuzz
seconds=${UPDATE_FUZZ_SECONDS:-5}
jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
out=$build/update-fuzz
# QSettings syncs every file it writes to disk: in memory the harness runs some ten times as
# many inputs in its seconds.
if [[ -d /dev/shm && -w /dev/shm ]]; then
    TMPDIR=$(mktemp -d /dev/shm/update-fuzz.XXXXXX)
    export TMPDIR
    trap 'rm -rf "$TMPDIR"' EXIT
fi
# shellcheck source=../fuzz-corpora.sh
source "$root/scripts/fuzz-corpora.sh"

echo "-- updater fuzzers: build"
cmake -S "$src" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_COMPILER=clang++ -DUPDATE_FUZZERS=ON >/dev/null
cmake --build "$out" -j "$jobs" >/dev/null

run_fuzz_corpora "$out" "$src/corpus" "$seconds" 2048
