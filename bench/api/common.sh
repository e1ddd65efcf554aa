# Shared by the web API's benchmark scripts (sourced, not run): a private
# network, the real bot started from a fresh base directory with the
# stand-in client, a session token, an nginx beside it, and one wrk run.
#
# The sourcing script sets `build` (the build directory) before calling
# anything; everything made lives in $work, which api_cleanup removes.

api_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vcjuke-api-bench.XXXXXX")
bot_pid=
nginx_pid=

api_cleanup() {
  bot_stop
  nginx_stop
  rm -rf "$work"
}

api_die() {
  echo "error: $*" >&2
  local f
  for f in "${bot_base:-$work/base}"/bot.out "${bot_base:-$work/base}"/bot.err; do
    [[ -s $f ]] && tail -n 20 "$f" >&2
  done
  exit 1
}

# Runs the calling script again in a network namespace of its own when it
# can (root and unshare): the bot's fixed plug-in port and the load cannot
# meet another program on this machine. Elsewhere everything runs on the
# machine's loopback with free ports.
api_private_network() {
  if [[ -z ${VCJUKE_API_BENCH_NETNS:-} && $(id -u) -eq 0 ]] &&
    unshare --net true 2>/dev/null && command -v ip >/dev/null; then
    exec env VCJUKE_API_BENCH_NETNS=1 unshare --net -- bash "$0" "$@"
  fi
  if [[ -n ${VCJUKE_API_BENCH_NETNS:-} ]]; then
    ip link set lo up
  fi
}

api_require() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || api_die "$tool is missing (scripts/install-deps.sh installs it)"
  done
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits up to $2 seconds until the URL $1 answers.
wait_for_url() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    curl -s -o /dev/null "$1" && return 0
    sleep 0.1
  done
  return 1
}

# bot_start CPUS: starts the bot of $build pinned to CPUS (a taskset list)
# from the base directory $bot_base ($work/base), made on the first call;
# sets bot_pid, bot_port and api (the API's URL).
# The first start waits until the client's first run has ended, so that it
# takes no CPU from the measurement.
bot_start() {
  local cpus=$1 base=${bot_base:-$work/base} first=0
  if [[ ! -e $base/vcjuke ]]; then
    first=1
    mkdir -p "$base"
    ln -s "$build/vcjuke/vcjuke" "$base/vcjuke"
    printf 'HW3Path = "%s"\nListenPort = %s\n' "$build/standin/hw3client-standin" \
      "$(free_port)" >"$base/config.ini"
  fi
  bot_port=$(sed -n 's/^ListenPort = //p' "$base/config.ini")
  local extra=()
  [[ $(id -u) -eq 0 ]] && extra+=(-RunningAsRootIsEvilAndIKnowThat)
  (cd "$base" && exec taskset -c "$cpus" ./vcjuke ${extra[@]+"${extra[@]}"} >>bot.out 2>>bot.err) &
  bot_pid=$!
  api=http://127.0.0.1:$bot_port/api/v1
  local i
  for ((i = 0; i < 600; i++)); do
    kill -0 "$bot_pid" 2>/dev/null || api_die "the bot ended early"
    curl -s "$api/botId" 2>/dev/null | jq -e '.defaultBotId | strings' >/dev/null && break
    sleep 0.1
  done
  ((i < 600)) || api_die "the bot did not answer within 60 s"
  if ((first)); then
    for ((i = 0; i < 1200; i++)); do
      grep -q 'HWClient quit\.' "$base/bot.err" && break
      sleep 0.1
    done
  fi
}

bot_stop() {
  if [[ -n $bot_pid ]] && kill -0 "$bot_pid" 2>/dev/null; then
    kill -TERM "$bot_pid"
    wait "$bot_pid" 2>/dev/null || true
  fi
  bot_pid=
}

# Logs the first administrator in; sets token and instance (the main
# instance's identifier).
bot_login() {
  local bot
  bot=$(curl -s "$api/botId" | jq -r .defaultBotId)
  token=$(curl -s "$api/bot/login" -H 'Content-Type: application/json' \
    -d '{"botId":"'"$bot"'","username":"admin","password":"wicker"}' | jq -r .token)
  [[ -n $token && $token != null ]] || api_die "login failed"
  instance=$(curl -s -H "Authorization: Bearer $token" "$api/bot/instances" |
    jq -r '.[] | select(.mainInstance) | .uuid')
  [[ -n $instance ]] || api_die "no main instance"
}

# nginx_start CPUS WORKERS ROOT: nginx pinned to CPUS with WORKERS worker
# processes serving the directory ROOT; sets nginx_url.
nginx_start() {
  local cpus=$1 workers=$2 docs=$3 dir=$work/nginx port
  mkdir -p "$dir/tmp"
  port=$(free_port)
  {
    [[ $(id -u) -eq 0 ]] && echo "user root;"
    cat <<EOF
daemon off;
worker_processes $workers;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 8192; }
http {
  access_log off;
  default_type application/json;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$port;
    root $docs;
  }
}
EOF
  } >"$dir/nginx.conf"
  taskset -c "$cpus" nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" &
  nginx_pid=$!
  nginx_url=http://127.0.0.1:$port
  wait_for_url "$nginx_url/" 10 || api_die "nginx did not start: $(cat "$dir/error.log")"
}

nginx_stop() {
  if [[ -n $nginx_pid ]] && kill -0 "$nginx_pid" 2>/dev/null; then
    kill -TERM "$nginx_pid"
    wait "$nginx_pid" 2>/dev/null || true
  fi
  nginx_pid=
}

# run_wrk SECONDS CONNECTIONS URL [TOKEN [SCRIPT]]: one wrk run pinned to
# $wrk_cpus with $wrk_threads threads and the Lua script SCRIPT of this
# folder (auth.lua); prints "rps p50_ms p99_ms errors non2xx requests".
run_wrk() {
  local seconds=$1 connections=$2 url=$3 out
  out=$(VCJUKE_TOKEN=${4:-} taskset -c "$wrk_cpus" wrk -t"$wrk_threads" -c"$connections" \
    -d"${seconds}s" --latency -s "$api_dir/${5:-auth.lua}" "$url") || api_die "wrk failed on $url"
  grep '^RESULT ' <<<"$out" | sed -E 's/^RESULT //; s/[a-z0-9_]+=//g'
}
