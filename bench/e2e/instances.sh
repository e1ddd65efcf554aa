#!/usr/bin/env bash
# End-to-end cost of playing instances: starts the real bot with the stand-in
# client on a fresh base directory, creates the instances through the web API
# (20 per bot, more bots beyond that), plays one 192 kbit/s MP3 on every
# instance (from the library, or from a URL: see ROAD), and measures over a
# window the CPU of the bot and of its decoder
# processes (the decoder host and one worker per playing source: utime + stime
# of /proc/<pid>/stat), their memory together, and what the stand-ins
# received. Memory is the sum of PSS (/proc/<pid>/smaps_rollup): the workers
# share most of their pages with the decoder host, and a sum of RSS would
# count those pages once per process. The stand-in clients are not counted.
#
# Every configuration runs in a network namespace of its own (unshare -rn), so
# the bot's fixed ports (8087, 8556 and up) never meet another bot or a test.
#
# Usage: bench/e2e/instances.sh [name=path-to-vcjuke ...]
#   Without arguments: result=<build>/vcjuke/vcjuke. Several binaries are run
#   in turn for every configuration, so their figures share the machine's state.
# Environment:
#   BUILD_DIR   build directory (default <repo>/build): stand-in client
#   COUNTS      instances per run (default "1 10 20 100")
#   WEBSTREAM   any of "off", "on" (the web stream enabled, nobody listening)
#               and "listened" (enabled, one listener per instance reading
#               the stream with curl) (default "off on listened")
#   ROAD        where the MP3 is played from: any of "library" (uploaded,
#               played by id), "url" (played by URL from a small HTTP
#               server on 127.0.0.2 in the namespace, which the bot's
#               FetchAllowedNetworks admits; its CPU is not counted) and
#               "hls" (the same server, the music made an HLS media playlist
#               of 2 s segments of AAC) (default "library")
#   WARMUP      seconds of playing before the window (default 5)
#   WINDOW      seconds of the measured window (default 20)
#   KEEP        1: keep the base directories (printed) for inspection
#
# Output: one Markdown table row per binary and configuration (the URL road's
# rows name the binary as "<name> (url)"):
#   CPU per instance  process CPU in the window / window / instances (% of a core)
#   per core          instances one core carries at that cost
#   memory per instance  PSS of the bot and its decoder processes at the
#                     window's end / instances
#   audio             the worst instance's received audio as a share of real time
#   violations        datagrams that were not whole stereo frames (all instances, window)
#   longest silence   the longest run of zero samples that a stand-in saw grow in
#                     the window (ms; a stand-in keeps only its longest run)
set -euo pipefail
script=$(readlink -f "$0")
# shellcheck source=SCRIPTDIR/bot_fixture.sh
source "$(dirname "$script")/bot_fixture.sh"

# --- One configuration, inside its own network namespace ----------------------
# run_one <vcjuke> <instances> <webstream off|on|listened> <road library|url|hls>
#         <mp3> <result file>
run_one() {
  local binary=$1 count=$2 web=$3 road=$4 mp3=$5 result=$6
  ip link set lo up
  # Globals: the exit trap reads them after this function returned.
  e2e_make_base "$binary"
  server_pid=
  listener_pids=()
  # shellcheck disable=SC2317
  finish() {
    local pid
    for pid in "${listener_pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
    [[ -z $server_pid ]] || kill -KILL "$server_pid" 2>/dev/null || true
    e2e_stop_bot || true
    if [[ ${KEEP:-0} == 1 ]]; then echo "kept $dir" >&2; else rm -rf "$dir"; fi
  }
  trap finish EXIT

  local webflag=false
  [[ $web != off ]] && webflag=true
  printf 'HW3Path = "%s"\nEnableWebStream = %s\n' "$standin" "$webflag" >"$dir/config.ini"
  local media_url=
  if [[ $road == url || $road == hls ]]; then
    # The origin: the same file over plain HTTP from a loopback address the
    # fetch guard refuses unless the configuration admits it.
    local origin=127.0.0.2 origin_port=8090
    mkdir "$dir/media"
    ln -s "$mp3" "$dir/media/music.mp3"
    ln -s "$(dirname "$mp3")"/hls/* "$dir/media/" 2>/dev/null || true
    python3 -m http.server --bind "$origin" --directory "$dir/media" "$origin_port" \
      >"$dir/media.log" 2>&1 &
    server_pid=$!
    printf 'FetchAllowedNetworks = ["%s/32"]\n' "$origin" >>"$dir/config.ini"
    media_url=http://$origin:$origin_port/music.mp3
    [[ $road == url ]] || media_url=http://$origin:$origin_port/index.m3u8
  fi
  e2e_start_bot
  wait_for() { e2e_wait_for "$@"; }
  [[ -z $media_url ]] || wait_for 600 curl -sfI "$media_url"

  local bots=$(((count + 19) / 20)) left=$count b k
  local -a auths=() sizes=() instances=()
  for ((b = 0; b < bots; b++)); do
    local id
    if ((b == 0)); then
      id=$(curl -sf "$api/botId" | jq -r .defaultBotId)
    else
      id=$(curl -sf -X POST "$api/bots" -H "X-Authorization: Bearer $admin" \
        -d '{"adminPassword":"wicker","alias":"bench'$b'"}' | jq -r .uuid)
    fi
    local auth
    auth=$(e2e_login "$id")
    local here=$((left < 20 ? left : 20))
    left=$((left - here))
    local -a mine
    mapfile -t mine < <(e2e_instances "$auth" "$here" bench)
    auths+=("$auth")
    sizes+=("$here")
    instances+=("${mine[@]}")
  done
  e2e_wait_settings_written "$count"

  local first=0
  for ((b = 0; b < bots; b++)); do
    local auth=${auths[b]} here=${sizes[b]} item
    local -a mine=("${instances[@]:first:here}")
    first=$((first + here))
    local play
    if [[ $road != library ]]; then
      play="playUrl?url=$media_url"
    else
      item=$(curl -sf -H "$auth" --data-binary @"$mp3" "$api/bot/upload?filename=music.mp3" |
        jq -r .uuid)
      play="play/byId/$item"
    fi
    e2e_spawn "$auth" "${mine[@]}"
    for ((k = 0; k < here; k++)); do
      curl -sf -X POST -H "$auth" "$api/bot/i/${mine[k]}/$play" | jq -e .success >/dev/null
    done
    if [[ $web == listened ]]; then
      for ((k = 0; k < here; k++)); do
        local stream_token
        stream_token=$(curl -sf -X POST -H "$auth" "$api/bot/i/${mine[k]}/streamToken" | jq -r '.token | @uri')
        # One loopback address per bot: the server caps connections per address.
        # The token is Base64, percent-encoded above: a "/" would split the path.
        curl -sfN --interface "127.0.$((b + 1)).1" "$api/bot/i/${mine[k]}/stream/$stream_token" \
          >/dev/null 2>&1 &
        listener_pids+=($!)
      done
    fi
  done

  # The stand-ins' control ports: 8556 and up, one per instance started.
  local -a ports
  mapfile -t ports < <(cat "$dir"/standin/start-*.json | jq -r '.environment.BOT_PORT // empty' | sort -nu)
  # Every stand-in rewrites its state file once a second: one jq reads them all.
  receiving() {
    (($(jq -s '[.[] | select(.audio.seconds > 0)] | length' \
      "$dir"/standin/state-*.json 2>/dev/null || echo 0) >= count))
  }
  wait_for 1200 receiving
  sleep "${WARMUP:-5}"

  # stats_all <file>: per port "time seconds violations longest_zero_run".
  stats_all() {
    local p
    for p in "${ports[@]}"; do
      local t s
      t=$(date +%s.%N)
      s=$(curl -sf "127.0.0.1:$p/standin/pcm/stats" || echo '{}')
      jq -r --arg t "$t" --arg p "$p" \
        '"\($p) \($t) \(.seconds // 0) \(.frame_violations // 0) \(.longest_zero_run_samples // 0)"' \
        <<<"$s"
    done >"$1"
  }
  # The bot and its decoder processes (named by the bot; the stand-ins are
  # its children too but are not counted).
  counted_pids() {
    echo "$bot_pid"
    local stat pid
    for stat in /proc/[0-9]*/stat; do
      pid=${stat#/proc/}
      pid=${pid%/stat}
      case $(cat "/proc/$pid/comm" 2>/dev/null) in
        decoder-host | decoder-worker) ;;
        *) continue ;;
      esac
      # Only this bot's: the host is its child, the workers the host's.
      local ppid host
      ppid=$(sed 's/.*) //' "$stat" 2>/dev/null | awk '{print $2}') || continue
      host=$(sed 's/.*) //' "/proc/$ppid/stat" 2>/dev/null | awk '{print $2}') || continue
      [[ $ppid == "$bot_pid" || $host == "$bot_pid" ]] && echo "$pid"
    done
  }
  # CPU ticks of the counted processes; a worker that ended in between is
  # still counted through the host's cutime and cstime.
  cpu_ticks() {
    local pid total=0 t
    for pid in $(counted_pids); do
      local fields='$12 + $13'
      [[ $(cat "/proc/$pid/comm" 2>/dev/null) == decoder-host ]] && fields='$12 + $13 + $14 + $15'
      t=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | awk "{print $fields}") || t=0
      total=$((total + ${t:-0}))
    done
    echo "$total"
  }
  pss_kb() {
    local pid total=0 k
    for pid in $(counted_pids); do
      k=$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null) || k=0
      total=$((total + ${k:-0}))
    done
    echo "$total"
  }

  stats_all "$dir/before"
  local t0 c0 t1 c1
  t0=$(date +%s.%N)
  c0=$(cpu_ticks)
  sleep "${WINDOW:-20}"
  c1=$(cpu_ticks)
  t1=$(date +%s.%N)
  local rss_kb
  rss_kb=$(pss_kb)
  stats_all "$dir/after"

  local hz
  hz=$(getconf CLK_TCK)
  join "$dir/before" "$dir/after" | awk -v count="$count" -v web="$web" -v hz="$hz" \
    -v c0="$c0" -v c1="$c1" -v t0="$t0" -v t1="$t1" -v rss="$rss_kb" -v bots="$bots" '
    { ratio = ($7 - $3) / ($6 - $2); if (NR == 1 || ratio < worst) worst = ratio
      violations += $8 - $4
      # A stand-in keeps only its longest run of zeros: one that grew in the
      # window (not the part-filled first tick of the start) shows as a change.
      if ($9 > $5 && $9 > silence) silence = $9; seen++ }
    END {
      cpu = (c1 - c0) / hz / (t1 - t0)
      per = cpu / count
      printf "%d %d %s %.4f %.6f %.1f %.3f %d %.1f %d\n", count, bots, web, cpu, per,
        rss / 1024, (seen ? worst : 0), violations, silence / 96, seen
    }' >"$result"
}

if [[ ${1:-} == --one ]]; then
  shift
  run_one "$@"
  exit
fi

# --- The driver ------------------------------------------------------------------
[[ -x $standin ]] || { echo "build the stand-in first: $standin" >&2; exit 1; }
for tool in curl jq ffmpeg unshare ip python3; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done
unshare -rn true 2>/dev/null || { echo "skipped: no network namespaces here (unshare -rn)"; exit 77; }
declare -a names=() binaries=()
if (($# == 0)); then set -- "result=$build/vcjuke/vcjuke"; fi
for arg in "$@"; do
  names+=("${arg%%=*}")
  binaries+=("$(readlink -f "${arg#*=}")")
done
work=$(mktemp -d "${TMPDIR:-/tmp}/vcjuke-e2e-bench-run.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Long enough for the slowest start (100 instances take a minute or two).
seconds=$((${WARMUP:-5} + ${WINDOW:-20} + 300))
# Music-like stereo content with no digital silence, 44.1 kHz, 192 kbit/s.
ffmpeg -nostdin -v error -y -f lavfi -i \
  "aevalsrc=exprs='0.3*sin(440*2*PI*t)*sin(3*t)+0.1*(random(0)-0.5)|0.3*sin(554*2*PI*t)*cos(2*t)+0.1*(random(1)-0.5)':s=44100:d=$seconds" \
  -c:a libmp3lame -b:a 192k "$work/music.mp3"
if [[ " ${ROAD:-library} " == *" hls "* ]]; then
  mkdir "$work/hls"
  ffmpeg -nostdin -v error -i "$work/music.mp3" -c:a aac -f hls -hls_time 2 \
    -hls_playlist_type vod "$work/hls/index.m3u8"
fi

echo "Machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) at the start"
echo
echo "| bot | instances | bots | web stream | CPU per instance | instances per core | memory (PSS) per instance | audio (worst) | violations | longest silence |"
echo "|---|---|---|---|---|---|---|---|---|---|"
for count in ${COUNTS:-1 10 20 100}; do
  for web in ${WEBSTREAM:-off on listened}; do
    for road in ${ROAD:-library}; do
      for i in "${!names[@]}"; do
        name=${names[i]}
        [[ $road == library ]] || name="$name ($road)"
        out=$work/result
        rm -f "$out"
        if ! unshare -rn "$script" --one "${binaries[i]}" "$count" "$web" "$road" "$work/music.mp3" \
          "$out" >"$work/log" 2>&1 || [[ ! -s $out ]]; then
          echo "| $name | $count | | $web | failed: $(tail -n 1 "$work/log") |||||"
          continue
        fi
        read -r n bots w cpu per rss audio violations silence seen <"$out"
        awk -v name="$name" -v n="$n" -v bots="$bots" -v w="$w" -v per="$per" -v rss="$rss" \
          -v audio="$audio" -v v="$violations" -v s="$silence" -v seen="$seen" 'BEGIN {
          printf "| %s | %d | %d | %s | %.2f%% | %s | %.1f MiB | %.1f%% (%d of %d) | %d | %.1f ms |\n",
            name, n, bots, w, per * 100, (per > 0 ? sprintf("%.0f", 1 / per) : "-"), rss / n,
            audio * 100, seen, n, v, s }'
      done
    done
  done
done
echo
echo "Load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
