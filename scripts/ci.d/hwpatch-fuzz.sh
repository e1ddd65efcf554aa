#!/usr/bin/env bash
# Patch-engine checks that need their own clang builds:
#   1. the libFuzzer harnesses (ASan+UBSan): replay of the seed corpora, then a short smoke run
#      of each; a crash, leak or sanitizer report fails CI;
#   2. the engine's test suite under ASan+UBSan;
#   3. the concurrency tests under ThreadSanitizer.
# Set HWPATCH_FUZZ_SECONDS to change the smoke-run length (default 5 s per harness).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:?BUILD_DIR must be set}
src=$root/update/deps/hwpatch/fuzz
seconds=${HWPATCH_FUZZ_SECONDS:-5}
jobs=$(nproc)
# The engine relies on a failed allocation returning null.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# shellcheck source=../fuzz-corpora.sh
source "$root/scripts/fuzz-corpora.sh"

configure() {  # build dir, extra cmake arguments...
    local dir=$1
    shift
    cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "$@" >/dev/null
}

echo "-- hwpatch fuzzers: build"
configure "$build/fuzz" -DHWPATCH_FUZZERS=ON
cmake --build "$build/fuzz" -j "$jobs" >/dev/null

run_fuzz_corpora "$build/fuzz" "$src/corpus" "$seconds" 65536

echo "-- hwpatch tests under ASan+UBSan (without the 50 MB round trip, minutes under ASan)"
configure "$build/hwpatch-asan" -DHWPATCH_SANITIZER=address
cmake --build "$build/hwpatch-asan" -j "$jobs" >/dev/null
if ! ctest --test-dir "$build/hwpatch-asan" -j "$jobs" --output-on-failure --timeout 900 \
        -E 'FiftyMegabytes' >"$build/hwpatch-asan/ctest.log" 2>&1; then
    cat "$build/hwpatch-asan/ctest.log"
    echo "hwpatch tests failed under ASan+UBSan"
    exit 1
fi
tail -n 3 "$build/hwpatch-asan/ctest.log"

echo "-- hwpatch concurrency tests under TSan"
configure "$build/hwpatch-tsan" -DHWPATCH_SANITIZER=thread
cmake --build "$build/hwpatch-tsan" --target hwpatch_concurrency_tests -j "$jobs" >/dev/null
python3 "$root/update/deps/hwpatch/tests/make_executables.py" "$build/hwpatch-tsan/executables" >/dev/null
HWPATCH_EXECUTABLES=$build/hwpatch-tsan/executables \
TSAN_OPTIONS="halt_on_error=1 suppressions=$src/tsan.supp" \
    "$build/hwpatch-tsan/hwpatch/tests/hwpatch_concurrency_tests" \
    --gtest_filter='Concurrency.*:Crc.*' --gtest_brief=1
