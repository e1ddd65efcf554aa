#!/usr/bin/env bash
# Configures and builds into ${BUILD_DIR:-build} with all cores: everything, or
# only the targets named in BUILD_TARGETS (blank-separated). Arguments go to
# CMake's configure step (for example -DHW_BUILD_TESTS=OFF).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} "$@"
read -r -a targets <<<"${BUILD_TARGETS:-}"
cmake --build "$build" -j "$(nproc)" ${targets[@]+--target "${targets[@]}"}
