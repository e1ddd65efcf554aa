#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
BUILD_DIR=$build "$root/scripts/build.sh" -DHW_BUILD_TESTS=ON -DHW_BUILD_BENCHMARKS=ON
# Extra suites that need their own build (fuzz corpora replay and the like).
# Each step's wall time is printed, so a slow one shows in CI's output.
echo "== install and build: ${SECONDS}s"
for extra in "$root"/scripts/ci.d/*.sh; do
  [[ -e "$extra" ]] || continue
  echo "== $(basename "$extra")"
  started=$SECONDS
  BUILD_DIR=$build bash "$extra"
  echo "== $(basename "$extra"): $((SECONDS - started))s"
done
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 600
