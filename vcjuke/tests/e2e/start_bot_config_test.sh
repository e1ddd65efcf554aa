#!/usr/bin/env bash
# scripts/start-bot.sh's config.ini and the downloader: a new config.ini
# names the installed yt-dlp; one without the key gets it at the top level,
# in front of its tables; a value already there, even an empty one, is kept;
# without yt-dlp nothing is added. A stand-in program prints the file
# instead of running the bot, a stand-in yt-dlp on PATH is the installed one.
# Usage: start_bot_config_test.sh <repository>
set -euo pipefail
repo=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/vcjuke-start-bot.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

mkdir -p "$work/build/vcjuke" "$work/bin" "$work/bare"
printf '#!/bin/sh\ncat config.ini\n' >"$work/build/vcjuke/vcjuke"
printf '#!/bin/sh\necho 2024.04.09\n' >"$work/bin/yt-dlp"
chmod 0755 "$work/build/vcjuke/vcjuke" "$work/bin/yt-dlp"
# A search path with what the script uses and no yt-dlp.
for tool in bash cat chmod dirname grep id ln mkdir mv; do
  ln -s "$(command -v "$tool")" "$work/bare/$tool"
done

# start <run directory> [PATH]: the config.ini the bot would be started with.
start() {
  BUILD_DIR=$work/build RUN_DIR=$work/$1 PATH=${2:-$work/bin:$PATH} \
    bash "$repo/scripts/start-bot.sh"
}
# value <key path>: the value in the TOML on standard input, or <absent>.
value() {
  python3 -c 'import sys, tomllib
v = tomllib.loads(sys.stdin.read())
for k in sys.argv[1].split("."):
    v = v.get(k, "<absent>") if isinstance(v, dict) else "<absent>"
print(v)' "$1"
}

config=$(start new)
[[ $(value YoutubeDLPath <<<"$config") == "$work/bin/yt-dlp" ]] ||
  fail "a new config.ini does not name the installed yt-dlp:"$'\n'"$config"
[[ $(value EnableWebStream <<<"$config") == True ]] || fail "a new config.ini lost its other keys"
[[ $(start new) == "$config" ]] || fail "a second start changed the config.ini"

for kept in '/opt/ytdl/yt-dlp' ''; do
  mkdir -p "$work/set"
  printf 'YoutubeDLPath = "%s"\nHW3Path = "/x"\n' "$kept" >"$work/set/config.ini"
  [[ $(start set | value YoutubeDLPath) == "$kept" ]] || fail "the administrator's value '$kept' was not kept"
done

mkdir -p "$work/table"
printf 'HW3Path = "/x"\n\n[Plugins.music]\nType = "GMusic"\n' >"$work/table/config.ini"
chmod 0600 "$work/table/config.ini"
config=$(start table)
[[ $(value YoutubeDLPath <<<"$config") == "$work/bin/yt-dlp" ]] ||
  fail "a config.ini without the key did not get it at the top level:"$'\n'"$config"
[[ $(value Plugins.music.Type <<<"$config") == GMusic && $(value Plugins.music.YoutubeDLPath <<<"$config") == '<absent>' ]] ||
  fail "the key went into a table:"$'\n'"$config"
[[ $(stat -c %a "$work/table/config.ini") == 600 ]] || fail "the config.ini's mode changed"

[[ $(start bare "$work/bare" | value YoutubeDLPath) == '<absent>' ]] ||
  fail "without yt-dlp the config.ini still got a downloader"
echo "start-bot.sh config.ini: passed"
