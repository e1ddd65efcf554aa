#!/usr/bin/env bash
# The web server's load check (a script to run by hand, not a test): the
# real bot under sustained load and under thousands of idle connections.
#
#   1. wrk for $DURATION s (60) at $CONNECTIONS connections, each request
#      the next of: the authenticated instance status and current-user
#      routes, the web application's page, a script, the icon and the logo
#      (embedded files), and a 1 MiB file below /cache/. Passes with zero errors and
#      zero failed replies, and the bot's resident memory (VmRSS) at the end
#      at most $RSS_GROWTH_KIB (16 MiB) above its value after a warm-up.
#   2. The per-address cap: 200 idle connections from 127.0.0.2; the bot
#      keeps at most 64 of them open and closes the rest at once.
#   3. 4,500 idle connections from 127.0.0.10 on (64 per address, the cap)
#      while a normal client keeps requesting the current-user route for
#      $IDLE_CLIENT_SECONDS s (10): every one of its requests must succeed.
#
# Runs in a network namespace of its own when run as root. Prints one
# PASS/FAIL line per check and exits 1 when one failed.
# Usage: bench/api/load-check.sh   (env: BUILD_DIR, DURATION, CONNECTIONS,
#        RSS_GROWTH_KIB, IDLE_CONNECTIONS, IDLE_CLIENT_SECONDS)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
duration=${DURATION:-60}
connections=${CONNECTIONS:-50}
rss_growth_kib=${RSS_GROWTH_KIB:-16384}
idle_total=${IDLE_CONNECTIONS:-4500}
idle_client_seconds=${IDLE_CLIENT_SECONDS:-10}
per_address_cap=64
wrk_cpus=0-$(($(nproc) - 1))
wrk_threads=2

# shellcheck source=common.sh
source "$root/bench/api/common.sh"
idle_pid=
cleanup() {
  [[ -n $idle_pid ]] && kill "$idle_pid" 2>/dev/null && wait "$idle_pid" 2>/dev/null
  api_cleanup
}
trap cleanup EXIT
api_private_network "$@"
api_require wrk taskset curl jq python3
[[ -x $build/vcjuke/vcjuke && -x $build/standin/hw3client-standin ]] ||
  api_die "build vcjuke and hw3client-standin in $build first"

failed=0
verdict() {  # verdict PASS|FAIL text...
  local result=$1
  shift
  echo "$result: $*"
  [[ $result == PASS ]] || failed=1
}
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$bot_pid/status"; }
threads() { awk '/^Threads:/ { print $2 }' "/proc/$bot_pid/status"; }

bot_start "$wrk_cpus"
bot_login
head -c 1048576 /dev/urandom >"$work/base/data/cache/load-check.bin"
index=$(curl -sf "http://127.0.0.1:$bot_port/") || api_die "the page does not load"
script=$(sed -n 's/.*<script src="\(\/js\/[^"]*\)".*/\1/p' <<<"$index" | head -n 1)
[[ -n $script ]] || api_die "the page names no script"
paths="/api/v1/bot/i/$instance/status /api/v1/bot/user / $script /favicon.ico"
paths+=" /img/melodrift-logo.png /cache/load-check.bin"
for p in $paths; do
  curl -sf -o /dev/null -H "Authorization: Bearer $token" "http://127.0.0.1:$bot_port$p" ||
    api_die "GET $p fails"
done

# 1. Sustained load.
echo "1. wrk, $connections connections, ${duration} s over: $paths"
export VCJUKE_PATHS=$paths
run_wrk 5 "$connections" "http://127.0.0.1:$bot_port" "$token" rotate.lua >/dev/null
rss_start=$(rss_kib)
read -r rps _ p99 errors bad requests < <(run_wrk "$duration" "$connections" \
  "http://127.0.0.1:$bot_port" "$token" rotate.lua)
rss_end=$(rss_kib)
echo "   $requests requests, $rps/s, p99 $p99 ms; VmRSS $rss_start -> $rss_end KiB;" \
  "$(threads) threads"
if ((errors == 0 && bad == 0 && requests > 0)); then
  verdict PASS "sustained load: no errors, no failed replies"
else
  verdict FAIL "sustained load: $errors errors, $bad failed replies"
fi
if ((rss_end - rss_start <= rss_growth_kib)); then
  verdict PASS "memory flat: grew $((rss_end - rss_start)) KiB (bound $rss_growth_kib)"
else
  verdict FAIL "memory grew $((rss_end - rss_start)) KiB (bound $rss_growth_kib)"
fi

# 2. The per-address cap.
echo "2. 200 idle connections from 127.0.0.2"
cap=$(python3 "$api_dir/idle_connections.py" --port "$bot_port" --count 200 \
  --per-address 200 --first 2 --hold 0 | sed -n 1p)
echo "   $cap"
kept=$(sed -E 's/.* open=([0-9]+).*/\1/' <<<"$cap")
if ((kept > 0 && kept <= per_address_cap)); then
  verdict PASS "per-address cap: $kept of 200 kept open"
else
  verdict FAIL "per-address cap: $kept of 200 kept open (cap $per_address_cap)"
fi

# 3. Thousands of idle connections and a normal client.
echo "3. $idle_total idle connections from 127.0.0.10 on, $per_address_cap per address"
python3 "$api_dir/idle_connections.py" --port "$bot_port" --count "$idle_total" \
  --per-address "$per_address_cap" --first 10 --hold $((idle_client_seconds + 60)) \
  >"$work/idle.out" &
idle_pid=$!
for ((i = 0; i < 1200; i++)); do
  [[ -s $work/idle.out ]] && break
  sleep 0.1
done
[[ -s $work/idle.out ]] || api_die "the idle connections were not opened within 120 s"
echo "   $(head -n 1 "$work/idle.out"); the bot runs $(threads) threads"
read -r rps _ p99 errors bad requests < <(run_wrk "$idle_client_seconds" 4 \
  "http://127.0.0.1:$bot_port/api/v1/bot/user" "$token")
kill "$idle_pid"
wait "$idle_pid" || true
idle_pid=
echo "   normal client: $requests requests, $rps/s, p99 $p99 ms; at the end idle" \
  "$(tail -n 1 "$work/idle.out")"
if ((errors == 0 && bad == 0 && requests > 0)); then
  verdict PASS "a normal client is served beside $idle_total idle connections"
else
  verdict FAIL "normal client beside idle connections: $errors errors, $bad failed replies," \
    "$requests requests"
fi

echo
((failed == 0)) && echo "load check: PASS" || echo "load check: FAIL"
exit "$failed"
