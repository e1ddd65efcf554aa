#!/usr/bin/env bash
# Installs what is missing, builds, and runs the bot from ./run with the
# stand-in Hollerwire 3 client as its client installation.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
run=${RUN_DIR:-$root/run}
"$root/scripts/install-deps.sh"
BUILD_DIR=$build "$root/scripts/build.sh"
mkdir -p "$run"
# The bot's base directory is the directory it was started from.
ln -sf "$build/vcjuke/vcjuke" "$run/vcjuke"
if [[ ! -e "$run/config.ini" ]]; then
  printf 'HW3Path = "%s"\n' "$build/standin/hw3client-standin" >"$run/config.ini"
fi
extra=()
[[ $(id -u) -eq 0 ]] && extra+=(-RunningAsRootIsEvilAndIKnowThat)
cd "$run"
exec ./vcjuke "${extra[@]}" "$@"
