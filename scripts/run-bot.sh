#!/usr/bin/env bash
# Installs what is missing, builds only the bot and the stand-in client (no
# tests, benchmarks or fuzzers) into ${BUILD_DIR:-build-run}, a directory of
# its own so that it never switches the test build's options, and starts the
# bot from ./run (scripts/start-bot.sh). Arguments go to the bot.
# The tree is a Release build (${BUILD_TYPE:-Release}): this is the program
# users run and install, about 12 MB; debug information would make it about
# 210 MB.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export BUILD_DIR=${BUILD_DIR:-$root/build-run}
export BUILD_TYPE=${BUILD_TYPE:-Release}
"$root/scripts/install-deps.sh" --run
BUILD_TARGETS="vcjuke hw3client-standin castlink_plugin" "$root/scripts/build.sh" \
  -DHW_BUILD_TESTS=OFF -DHW_BUILD_BENCHMARKS=OFF -DVCJUKE_TEST_OVERRIDES=OFF
exec "$root/scripts/start-bot.sh" "$@"
