#!/usr/bin/env bash
# The tests of the bot's epoll sets (the workers' output reader, the raw
# stream relay, the HTTP connection workers), built with clang + ASan/UBSan
# (vcjuke/tests/sanitized/): a read of freed memory, a leak or a sanitizer
# report fails CI.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:?BUILD_DIR must be set}
jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
out=$build/epoll-asan

echo "-- epoll sets under ASan: build"
cmake -S "$root/vcjuke/tests/sanitized" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$out" -j "$jobs" >/dev/null

for suite in worker_output_tests udp_relay_tests connection_workers_tests; do
    echo "-- $suite"
    "$out/$suite" --gtest_brief=1
done
