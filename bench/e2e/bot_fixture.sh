# shellcheck shell=bash
# Shell pieces shared by the end-to-end scripts (instances.sh,
# sanitizer-sweep.sh): a real bot on a fresh base directory with the
# stand-in client, its instances made and spawned through the web API, and
# everything it started ended again. Sourced, not run; meant for a network
# namespace of the caller's own (the bot's ports are fixed).
#
# Set on sourcing: root (the repository), build (BUILD_DIR, default
# <root>/build) and standin (the stand-in client there).
#
# State, as globals the caller's exit trap may read:
#   dir       the base directory (e2e_make_base)
#   bot_pid   the bot's process (e2e_start_bot)
#   admin     the admin token (e2e_start_bot)
#   api       the web API's root URL

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
standin=$build/standin/hw3client-standin
api=http://127.0.0.1:8087/api/v1

# e2e_make_base <binary>: a fresh base directory in $dir holding a link to
# <binary> as ./vcjuke and an empty record directory for the stand-ins.
e2e_make_base() {
  dir=$(mktemp -d "${TMPDIR:-/tmp}/vcjuke-e2e.XXXXXX")
  bot_pid=
  ln -s "$1" "$dir/vcjuke"
  mkdir -p "$dir/standin"
}

# e2e_wait_for <tries of 0.1 s> <command...>: until the command succeeds;
# fails at once when the bot ended.
e2e_wait_for() {
  local tries=$1 i
  shift
  for ((i = 0; i < tries; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    kill -0 "$bot_pid" 2>/dev/null || { echo "the bot ended" >&2; tail "$dir/bot.err" >&2; return 1; }
    sleep 0.1
  done
  echo "timed out: $*" >&2
  return 1
}

# e2e_start_bot: makes an admin token (in $admin), starts the bot in $dir
# (config.ini written by the caller; output in bot.out and bot.err) and waits
# for its web API.
e2e_start_bot() {
  admin=$("$dir/vcjuke" -RunningAsRootIsEvilAndIKnowThat -gentoken 2>/dev/null |
    sed -n 's/^AUTH-TOKEN: //p')
  [[ -n $admin ]] || { echo "no admin token" >&2; return 1; }
  (cd "$dir" && STANDIN_RECORD_DIR=$dir/standin exec ./vcjuke -RunningAsRootIsEvilAndIKnowThat \
    >"$dir/bot.out" 2>"$dir/bot.err") &
  bot_pid=$!
  e2e_wait_for 1200 curl -sf "$api/botId"
}

# e2e_login <bot id>: the "Authorization: ..." header of its admin user.
e2e_login() {
  local token
  token=$(curl -sf "$api/bot/login" -H 'Content-Type: application/json' \
    -d '{"botId":"'"$1"'","username":"admin","password":"wicker"}' | jq -r .token)
  echo "Authorization: Bearer $token"
}

# e2e_instances <auth header> <count> <nick prefix>: the ids of <count>
# instances of the bot, the ones it has first, new ones made for the rest.
e2e_instances() {
  local auth=$1 count=$2 nick=$3 k
  local -a mine
  mapfile -t mine < <(curl -sf -H "$auth" "$api/bot/instances" | jq -r '.[].uuid')
  for ((k = ${#mine[@]}; k < count; k++)); do
    mine+=("$(curl -sf -H "$auth" "$api/bot/instances" -d '{"nick":"'"$nick$k"'"}' | jq -r .uuid)")
  done
  printf '%s\n' "${mine[@]:0:count}"
}

# e2e_wait_settings_written <count>: a new instance runs its client once to
# write its settings; spawning waits for that.
e2e_wait_settings_written() {
  local count=$1
  quits() { (($(grep -c 'HWClient quit\.' "$dir/bot.err") >= count)); }
  e2e_wait_for 1200 quits
}

# e2e_spawn <auth header> <instance ids...>: points each instance at the
# stand-in's server, starts its client and waits until it runs.
e2e_spawn() {
  local auth=$1 id
  shift
  for id in "$@"; do
    # Instances made through the API have no server host yet.
    curl -sf -H "$auth" "$api/bot/i/$id/settings" -d '{"serverHost":"127.0.0.1"}' |
      jq -e .success >/dev/null
    curl -sf -X POST -H "$auth" "$api/bot/i/$id/spawn" | jq -e .success >/dev/null
  done
  for id in "$@"; do
    e2e_wait_for 600 eval "curl -sf -H '$auth' $api/bot/i/$id/status | jq -e .running"
  done
}

# e2e_stop_bot [seconds]: ends the bot (SIGTERM, SIGKILL after the given
# time, default 10 s) and every stand-in it left behind (each records its
# pid at start). Returns the bot's exit status (137 when killed, 0 when it
# had been reaped already).
e2e_stop_bot() {
  local wait=$((${1:-10} * 10)) status=0 pid f i
  if [[ -n $bot_pid ]] && kill -0 "$bot_pid" 2>/dev/null; then
    kill -TERM "$bot_pid"
    for ((i = 0; i < wait; i++)); do kill -0 "$bot_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$bot_pid" 2>/dev/null || true
  fi
  if [[ -n $bot_pid ]]; then
    wait "$bot_pid" 2>/dev/null || status=$?
    bot_pid=
  fi
  for f in "$dir"/standin/start-*.json; do
    [[ -e $f ]] || continue
    pid=${f##*/start-}
    pid=${pid%.json}
    kill -KILL "$pid" 2>/dev/null || true
  done
  return "$status"
}
