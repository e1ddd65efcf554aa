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
jobs=$(( $(nproc) > 4 ? 4 : $(nproc) ))
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
out=$build/bot-fuzz

echo "-- bot fuzzers: build"
cmake -S "$src" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVCJUKE_FUZZERS=ON >/dev/null
cmake --build "$out" --target vcjuke_fuzzers -j "$jobs" >/dev/null

for corpus in "$src"/corpus/*/; do
    name=$(basename "$corpus")
    harness=$out/fuzz_$name
    echo "-- fuzz_$name: replay $(ls "$corpus" | wc -l) seeds, then ${seconds}s"
    "$harness" -runs=0 "$corpus" 2>"$out/$name-replay.log" ||
        { cat "$out/$name-replay.log"; echo "fuzz_$name: seed replay failed"; exit 1; }
    work=$(mktemp -d)
    cp "$corpus"/* "$work"/
    if ! (cd "$out" && "$harness" -max_total_time="$seconds" -rss_limit_mb=2560 -max_len=8192 \
            -timeout=20 "$work" 2>"$out/$name-smoke.log"); then
        tail -n 60 "$out/$name-smoke.log"
        echo "fuzz_$name: the smoke run found a failure (reproducer in $out)"
        rm -rf "$work"
        exit 1
    fi
    grep -E '^Done|stat::number_of_executed_units' "$out/$name-smoke.log" | tail -n 1 || true
    rm -rf "$work"
done
