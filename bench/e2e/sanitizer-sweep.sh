#!/usr/bin/env bash
# Stress run of an ordinary playback sweep's mix against a bot built under a
# sanitizer (scripts/build.sh -DHW_SANITIZER=address or thread): one bot with
# the stand-in client and INSTANCES instances whose actors play library files
# (made by ffmpeg), play URLs from a local HTTP server, seek, stop, speak over
# the music (a stand-in speech service: the same server answers any text with
# a short clip), play raw udp:// streams (administrator's rewrite rules, fed by
# a local sender) and add download jobs as the administrator (yt-dlp on a
# local URL), at random, for DURATION seconds or MAX_ACTIONS actions, then
# stop the bot. Everything runs in a network namespace of its own
# (unshare -rn): traffic stays on its loopback.
#
# Reports: the count of each action and how many the API accepted, whether
# the bot survived (alive at the end, answering, ended by SIGTERM in time
# with its status 1),
# and every sanitizer finding: the bot's and its stand-ins' reports (files
# <out>/sanitizer.<pid>) and those of decoder workers and their host, which
# get none of the bot's environment and write to their standard error (the
# bot's log, bot.err). Exit status 0 only when the bot survived and nothing
# was found.
#
# Usage: bench/e2e/sanitizer-sweep.sh [path-to-vcjuke]
#   Default: $BUILD_DIR/vcjuke/vcjuke (BUILD_DIR: <repo>/build).
# Environment:
#   BUILD_DIR        build directory of the stand-in client (default <repo>/build)
#   INSTANCES        instances (default 20)
#   ACTORS           concurrent actors, each driving every ACTORS-th instance
#                    (default 4)
#   DURATION         seconds of actions (default 180)
#   MAX_ACTIONS      actions at most, all actors together (default 3000)
#   SEED             random seed (default: the time)
#   KEEP_PIPE_READS  1: preload keep_pipe_reads.c into the bot (every pipe's
#                    read end stays open elsewhere, as in a forked child)
#   SUPPRESSIONS     a ThreadSanitizer suppressions file (default
#                    bench/e2e/tsan.supp)
#   OUT              directory for the logs and reports (default: a new one
#                    under TMPDIR, printed)
# Not part of the test suite (it takes minutes).
set -euo pipefail
script=$(readlink -f "$0")
# shellcheck source=SCRIPTDIR/bot_fixture.sh
source "$(dirname "$script")/bot_fixture.sh"

origin=127.0.0.2
origin_port=8090
raw_ports=(9100 9101 9102 9103)

# --- One actor: random actions on its instances until time or count ends -----
# actor <index> <deadline epoch> <actions budget> <auth> <admin auth> <items file>
#       <instance ids...>; writes "action http_ok" lines to $out/actor-<index>.
actor() {
  local index=$1 deadline=$2 budget=$3 auth=$4 items=$5
  shift 5
  local -a ids=("$@") library
  mapfile -t library <"$items"
  local -a urls=(music.mp3 music.ogg music.flac short.mp3)
  RANDOM=$((SEED + index))
  local log=$out/actor-$index n=0
  : >"$log"
  while ((n < budget && $(date +%s) < deadline)); do
    kill -0 "$bot_pid" 2>/dev/null || break
    local id=${ids[RANDOM % ${#ids[@]}]} roll=$((RANDOM % 100)) action path method=POST body=
    local base=$api/bot/i/$id
    if ((roll < 25)); then
      action=play-library path=$base/play/byId/${library[RANDOM % ${#library[@]}]}
    elif ((roll < 40)); then
      action=play-url path="$base/playUrl?url=http://$origin:$origin_port/${urls[RANDOM % ${#urls[@]}]}"
    elif ((roll < 58)); then
      action=seek path=$base/seek/$((5 + RANDOM % 90))
    elif ((roll < 70)); then
      action=stop path=$base/stop
    elif ((roll < 84)); then
      action=speech path=$base/say body='{"text":"sweep '"$n"'","locale":"en"}'
    elif ((roll < 94)); then
      action=raw-udp path="$base/playUrl?url=http://raw.invalid/$((RANDOM % ${#raw_ports[@]}))"
    elif [[ -n $ytdl ]]; then
      action=download-job path=$api/bot/jobs
      body='{"url":"http://'"$origin:$origin_port"'/'"${urls[RANDOM % ${#urls[@]}]}"'?job='"$index-$n"'"}'
    else
      action=status path=$base/status method=GET
    fi
    local reply ok=0
    local -a data=()
    [[ -z $body ]] || data=(-d "$body")
    reply=$(curl -s -m 60 -X "$method" -H "$auth" "${data[@]}" "$path" 2>/dev/null) || true
    # Most routes answer {"success": ...}; say answers nothing when it went.
    if [[ -z $reply && $action == speech ]] || jq -e '.success != false' <<<"$reply" >/dev/null 2>&1; then
      ok=1
    fi
    echo "$action $ok" >>"$log"
    n=$((n + 1))
    sleep "0.$((2 + RANDOM % 8))"
  done
}

# --- The run, inside its own network namespace ---------------------------------
# inside <vcjuke> <media dir> <out dir>
inside() {
  local binary=$1 media=$2
  out=$3
  ip link set lo up
  e2e_make_base "$binary"
  # Globals: the exit trap reads them after this function returned.
  server_pid=
  sender_pid=
  # shellcheck disable=SC2317
  finish() {
    local pid
    for pid in $sender_pid $server_pid; do
      kill -KILL "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    done
    if [[ ! -e $out/survival ]]; then  # the set-up failed
      local alive=no
      [[ -n $bot_pid ]] && kill -0 "$bot_pid" 2>/dev/null && alive=yes
      echo "alive=$alive answering=unknown exit=unknown (the set-up failed)" >"$out/survival"
    fi
    e2e_stop_bot 1 || true
    cp -f "$dir/bot.err" "$dir/bot.out" "$out/" 2>/dev/null || true
    rm -rf "$dir"
  }
  trap finish EXIT

  python3 -m http.server --bind "$origin" --directory "$media" "$origin_port" \
    >"$out/media.log" 2>&1 &
  server_pid=$!
  # Raw streams: 10 ms of 48 kHz stereo 16-bit PCM every 10 ms to each port,
  # nobody listening until an instance plays its rule's address.
  python3 - "${raw_ports[@]}" <<'EOF' &
import socket, sys, time
ports = [int(p) for p in sys.argv[1:]]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
chunk = (b"\x00\x10\x00\x10") * 480
end = time.monotonic() + 3600
while time.monotonic() < end:
    for p in ports:
        try:
            s.sendto(chunk, ("127.0.0.1", p))
        except OSError:
            pass
    time.sleep(0.01)
EOF
  sender_pid=$!

  ytdl=$(command -v yt-dlp || true)
  {
    printf 'HW3Path = "%s"\n' "$standin"
    printf 'FetchAllowedNetworks = ["%s/32"]\n' "$origin"
    [[ -z $ytdl ]] || printf 'YoutubeDLPath = "%s"\n' "$ytdl"
    printf '[StreamRewrites]\n'
    local k
    for k in "${!raw_ports[@]}"; do
      printf '"http://raw.invalid/%d" = "udp://127.0.0.1:%d"\n' "$k" "${raw_ports[k]}"
    done
  } >"$dir/config.ini"

  # Sanitizer reports of the bot and its stand-ins go to files of their own
  # (the decoder host and workers get none of this environment).
  export ASAN_OPTIONS=${ASAN_OPTIONS:-log_path=$out/sanitizer:detect_leaks=1:halt_on_error=1:exitcode=86}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-log_path=$out/sanitizer:print_stacktrace=1}
  export TSAN_OPTIONS=${TSAN_OPTIONS:-log_path=$out/sanitizer:halt_on_error=0:second_deadlock_stack=1:history_size=4:suppressions=${SUPPRESSIONS:-$root/bench/e2e/tsan.supp}}
  if [[ ${KEEP_PIPE_READS:-0} == 1 ]]; then
    export LD_PRELOAD=$out/keep_pipe_reads.so
  fi
  e2e_start_bot
  unset LD_PRELOAD
  local started
  started=$(date +%s)
  e2e_wait_for 600 curl -sfI "http://$origin:$origin_port/music.mp3"

  local bot_id auth
  bot_id=$(curl -sf "$api/botId" | jq -r .defaultBotId)
  auth=$(e2e_login "$bot_id")
  local -a ids
  mapfile -t ids < <(e2e_instances "$auth" "$INSTANCES" sweep)
  e2e_wait_settings_written "$INSTANCES"
  e2e_spawn "$auth" "${ids[@]}"
  local id
  for id in "${ids[@]}"; do
    curl -sf -H "$auth" "$api/bot/i/$id/settings" -d '{"ttsExternalURL":"http://'"$origin:$origin_port"'/speech.mp3?text=__TEXT&locale=__LOCALE","ttsDefaultLocale":"en"}' |
      jq -e .success >/dev/null
  done
  local f
  for f in music.mp3 music.ogg music.flac short.mp3; do
    curl -sf -H "$auth" --data-binary @"$media/$f" "$api/bot/upload?filename=$f" | jq -r .uuid
  done >"$out/items"
  echo "setup: $(($(date +%s) - started)) s; actions for ${DURATION} s" >&2

  local deadline=$(($(date +%s) + DURATION)) a
  local -a actors=()
  local budget=$(((MAX_ACTIONS + ACTORS - 1) / ACTORS))
  for ((a = 0; a < ACTORS; a++)); do
    local -a mine=()
    for ((k = a; k < ${#ids[@]}; k += ACTORS)); do mine+=("${ids[k]}"); done
    actor "$a" "$deadline" "$budget" "$auth" "$out/items" "${mine[@]}" &
    actors+=($!)
  done
  wait "${actors[@]}" || true

  # That the mix played: audio the stand-ins received (each rewrites its
  # state once a second) and how the download jobs ended.
  jq -s '[.[] | .audio.seconds // 0] | add // 0 | floor' "$dir"/standin/state-*.json \
    >"$out/audio" 2>/dev/null || true
  curl -sf -m 30 -H "$auth" "$api/bot/jobs" |
    jq -r '[.[] | (.status // "?") + (if (.msg // "") != "" then " (\(.msg))" else "" end)]
           | group_by(.) | map("\(.[0]) \(length)") | join(", ")' >"$out/jobs" 2>/dev/null || true

  # The verdict on survival: alive, answering, and ended by SIGTERM in time.
  local alive=no answering=no
  kill -0 "$bot_pid" 2>/dev/null && alive=yes
  curl -sf -m 30 "$api/botId" >/dev/null && answering=yes
  local status=0
  # Under a sanitizer the bot stops slowly; 60 s before it is killed.
  e2e_stop_bot 60 || status=$?
  echo "alive=$alive answering=$answering exit=$status" >"$out/survival"
}

if [[ ${1:-} == --inside ]]; then
  shift
  inside "$@"
  exit
fi

# --- The driver -------------------------------------------------------------------
binary=$(readlink -f "${1:-$build/vcjuke/vcjuke}")
[[ -x $binary ]] || { echo "no bot at $binary" >&2; exit 1; }
[[ -x $standin ]] || { echo "build the stand-in first: $standin" >&2; exit 1; }
for tool in curl jq ffmpeg unshare ip python3 cc; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done
unshare -rn true 2>/dev/null || { echo "skipped: no network namespaces here (unshare -rn)"; exit 77; }
export INSTANCES=${INSTANCES:-20} ACTORS=${ACTORS:-4} DURATION=${DURATION:-180}
export MAX_ACTIONS=${MAX_ACTIONS:-3000} SEED=${SEED:-$(date +%s)}
out=${OUT:-$(mktemp -d "${TMPDIR:-/tmp}/vcjuke-sanitizer-sweep.XXXXXX")}
mkdir -p "$out/media"
media=$out/media
cc -shared -fPIC -O1 -o "$out/keep_pipe_reads.so" "$root/bench/e2e/keep_pipe_reads.c" -ldl
# Library files and URLs: three formats of a minute of music-like sound, a
# 3 s clip, and the speech service's answer to any text.
tone="aevalsrc=exprs='0.3*sin(440*2*PI*t)*sin(3*t)|0.3*sin(554*2*PI*t)*cos(2*t)':s=44100"
ffmpeg -nostdin -v error -y -f lavfi -i "$tone:d=60" -c:a libmp3lame -b:a 192k "$media/music.mp3"
ffmpeg -nostdin -v error -y -f lavfi -i "$tone:d=60" -c:a libvorbis "$media/music.ogg"
ffmpeg -nostdin -v error -y -f lavfi -i "$tone:d=60" -c:a flac "$media/music.flac"
ffmpeg -nostdin -v error -y -f lavfi -i "$tone:d=3" -c:a libmp3lame "$media/short.mp3"
ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=300:sample_rate=22050:duration=2" \
  -c:a libmp3lame "$media/speech.mp3"

echo "Machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); seed $SEED; output $out"
t0=$(date +%s)
unshare -rn "$script" --inside "$binary" "$media" "$out" >"$out/run.log" 2>&1 || true
t1=$(date +%s)
cat "$out/run.log" >&2

echo
echo "Run: $((t1 - t0)) s in all, $INSTANCES instances, $ACTORS actors, ${DURATION} s of actions"
if [[ -s $out/actor-0 || -s $out/actor-1 ]]; then
  echo "| action | sent | accepted |"
  echo "|---|---|---|"
  cat "$out"/actor-* | awk '{ sent[$1]++; ok[$1] += $2; total++ }
    END { for (a in sent) printf "| %s | %d | %d |\n", a, sent[a], ok[a]; printf "| all | %d | |\n", total }' |
    sort
fi
echo
echo "Audio received by the stand-ins: $(cat "$out/audio" 2>/dev/null || echo "?") s in all"
echo "Download jobs: $(cat "$out/jobs" 2>/dev/null || echo "?")"
survival=$(cat "$out/survival" 2>/dev/null || echo "alive=unknown")
echo "Bot: $survival"

findings=0
echo "Sanitizer reports:"
for f in "$out"/sanitizer.*; do
  [[ -e $f ]] || continue
  findings=$((findings + 1))
  echo "  $f:"
  grep -m 3 -E 'ERROR: |WARNING: |runtime error|SUMMARY' "$f" | sed 's/^/    /'
done
# Decoder workers and their host write reports to standard error, which the
# bot logs (a worker's as "decoder worker <pid>: ...").
if grep -q -E 'Sanitizer|runtime error:' "$out/bot.err" 2>/dev/null; then
  findings=$((findings + 1))
  echo "  $out/bot.err (decoder host or workers):"
  grep -E 'ERROR: [A-Za-z]+Sanitizer|WARNING: [A-Za-z]+Sanitizer|runtime error:|SUMMARY' "$out/bot.err" |
    sort | uniq -c | sort -rn | head -n 10 | sed 's/^/    /'
fi
if grep -q -E 'terminate called|std::length_error' "$out/bot.err" 2>/dev/null; then
  findings=$((findings + 1))
  echo "  the bot aborted:"
  grep -E -A1 'terminate called' "$out/bot.err" | head -n 4 | sed 's/^/    /'
fi
((findings > 0)) || echo "  none"
# The bot ends with status 1 after SIGTERM (shutdown.h).
[[ $survival == "alive=yes answering=yes exit=1" ]] && ((findings == 0))
