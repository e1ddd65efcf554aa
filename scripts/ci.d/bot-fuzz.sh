#!/usr/bin/env bash
# The bot's libFuzzer harnesses (vcjuke/fuzz/), built with clang + ASan/UBSan:
# replay of every seed corpus, then a short run of each harness; a crash,
# leak, sanitizer report or broken property fails CI.
# Set BOT_FUZZ_SECONDS to change the run length (default 15 s per harness).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:?BUILD_DIR must be set}
src=$root/vcjuke/fuzz
seconds=${BOT_FUZZ_SECONDS:-15}
jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
out=$build/bot-fuzz
# shellcheck source=../fuzz-corpora.sh
source "$root/scripts/fuzz-corpora.sh"

echo "-- bot fuzzers: build"
cmake -S "$src" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVCJUKE_FUZZERS=ON >/dev/null
cmake --build "$out" --target vcjuke_fuzzers -j "$jobs" >/dev/null

run_fuzz_corpora "$out" "$src/corpus" "$seconds" 8192
