#!/usr/bin/env bash
# Starts the bot built in ${BUILD_DIR:-build-run} from ${RUN_DIR:-run} with the
# stand-in Hollerwire 3 client as its client installation. A new run
# directory gets a config.ini naming the stand-in, with the web stream on;
# an existing config.ini is left as it is, except that a config.ini without
# the key YoutubeDLPath gets the installed yt-dlp (a value an administrator
# set, even an empty one, is kept). Arguments go to the bot.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-run}
run=${RUN_DIR:-$root/run}
mkdir -p "$run"
# The bot's base directory is the directory of the path it is started by.
ln -sfn "$build/vcjuke/vcjuke" "$run/vcjuke"
if [[ ! -e "$run/config.ini" ]]; then
  printf 'HW3Path = "%s"\nEnableWebStream = true\n' "$build/standin/hw3client-standin" \
    >"$run/config.ini"
fi
# Downloads need the downloader's path; the bot finds none by itself. A
# top-level key goes before any table, so it is put in front.
if ! grep -q '^[[:space:]]*YoutubeDLPath[[:space:]]*=' "$run/config.ini" &&
  downloader=$(command -v yt-dlp); then
  { printf 'YoutubeDLPath = "%s"\n' "$downloader"; cat "$run/config.ini"; } >"$run/config.ini.new"
  chmod --reference="$run/config.ini" "$run/config.ini.new"
  mv "$run/config.ini.new" "$run/config.ini"
fi
extra=()
[[ $(id -u) -eq 0 ]] && extra+=(-RunningAsRootIsEvilAndIKnowThat)
cd "$run"
exec ./vcjuke "${extra[@]}" "$@"
