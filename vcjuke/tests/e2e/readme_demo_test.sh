#!/usr/bin/env bash
# Runs the README's demo block (between "<!-- demo -->" and "<!-- /demo -->"),
# as written, against a bot that scripts/start-bot.sh starts in a directory of
# its own, the way the README's run command starts it, and checks what the
# block prints, then the stand-in client's README example of a chat command,
# and, for the run command's base directory run/, the README's -gentoken
# command and its backup of the stopped bot.
# Takes the fixed ports 8087 and 8556.
# Usage: readme_demo_test.sh <repository> <build directory>
set -euo pipefail
repo=$1
build=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/vcjuke-readme-demo.XXXXXX")
bot_pid=
cleanup() {
  if [[ -n $bot_pid ]] && kill -0 "$bot_pid" 2>/dev/null; then
    kill -TERM "$bot_pid"
    wait "$bot_pid" || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in demo.trace demo.out bot.out bot.err; do
    [[ -e $work/$f ]] && { echo "--- $f" >&2; tail -n 60 "$work/$f" >&2; }
  done
  exit 1
}

awk '/^<!-- demo -->$/ { on = 1; next } /^<!-- \/demo -->$/ { on = 0 } on && !/^```/' \
  "$repo/README.md" >"$work/demo.sh"
[[ -s $work/demo.sh ]] || fail "the README has no demo block"

BUILD_DIR=$build RUN_DIR=$work/run "$repo/scripts/start-bot.sh" \
  >"$work/bot.out" 2>"$work/bot.err" &
bot_pid=$!

# The README's reader waits for the first start's client run to end; so does
# this test (a generous bound: CI machines are busy).
for ((i = 0; i < 1200; i++)); do
  grep -q 'HWClient quit\.' "$work/bot.err" && break
  kill -0 "$bot_pid" 2>/dev/null || fail "the bot ended early"
  sleep 0.1
done
grep -q 'HWClient quit\.' "$work/bot.err" || fail "the first client run did not end"
grep -q '^Bot id: ' "$work/bot.out" || fail "no bot id printed"
grep -q '^Web interface: http://127.0.0.1:8087/$' "$work/bot.out" || fail "no web address printed"

mkdir "$work/shell"
# The commands' trace goes to a file of its own (shown on failure), not into
# what the block prints.
# What the block defined (the API's address, the instance) is kept for the
# checks after it.
(cd "$work/shell" && timeout 180 bash -euo pipefail -c \
  'exec 7>"$1"; BASH_XTRACEFD=7; set -x; source "$2"; { set +x; } 2>/dev/null
   declare -p api inst >"$3"' demo "$work/demo.trace" "$work/demo.sh" "$work/demo.vars") \
  >"$work/demo.out" 2>&1 || fail "the demo block failed"

# What the README says the block prints, line by line; numbers vary.
awk '/^It prints/ { on = 1; next }
     on && /^    / { print substr($0, 5); seen = 1; next }
     on && seen { exit }' "$repo/README.md" >"$work/expected"
[[ -s $work/expected ]] || fail "the README does not say what the demo prints"
mapfile -t expected <"$work/expected"
mapfile -t printed <"$work/demo.out"
((${#printed[@]} == ${#expected[@]})) ||
  fail "the demo printed ${#printed[@]} lines, the README shows ${#expected[@]}"
for i in "${!expected[@]}"; do
  pattern=$(sed -E 's/[][\\.^$*+?(){}|/]/\\&/g; s/-?[0-9]+/-?[0-9]+/g' <<<"${expected[i]}")
  [[ ${printed[i]} =~ ^${pattern}$ ]] ||
    fail "line $((i + 1)): printed '${printed[i]}', the README shows '${expected[i]}'"
done
# A token is standard Base64, and some hold "/" (as "+" and "="): written
# into the stream's address as it stands, a "/" splits the token's segment
# and the server answers with the browser application's page. The block's
# own stream-token line, given such a token, must make an address that the
# stream route takes: a forged token is refused there (403).
source "$work/demo.vars"
token_line=$(grep -m1 '^stream=\$(' "$work/demo.sh") || fail "the demo block gets no stream token"
address=$(grep -m1 -o -- '-i [^ ]*/stream/[^ ]*' "$work/demo.sh") ||
  fail "the demo block records no stream"
address=$(FORGED='uQHw/+Ab/Cd+=' bash -c 'api=$1 inst=$2
  curl() { printf "{\"token\":\"%s\"}\n" "$FORGED"; }
  eval "$3"; eval "printf %s \"$4\""' forged "$api" "$inst" "$token_line" "${address#-i }")
answer=$(curl -s -o /dev/null -w '%{http_code}' "$address")
[[ $answer == 403 ]] ||
  fail "a stream token holding / + = makes the demo's address $address, answered $answer, not 403"
# The stand-in client's README sends a chat command the same way; the bot
# answers it only from a user it knows (the block gave "admin" that identity).
ping=$(grep -m1 -o "curl .*standin/chat?.*" "$repo/standin/hw3client/README.md") ||
  fail "the stand-in's README has no chat example"
seen=$(curl -s '127.0.0.1:8556/standin/chatlog?since=0' | jq .last)
(cd "$work/shell" && bash -c "$ping") >/dev/null 2>&1 || fail "the stand-in's example failed: $ping"
answer=$(curl -s "127.0.0.1:8556/standin/chatlog?since=$seen&wait_ms=30000" | jq -r '.entries[].msg')
[[ $answer == PONG ]] || fail "the stand-in's README example got '$answer' from the bot, not PONG: $ping"
bot_id=$(sed -n 's/^Bot id: //p' "$work/bot.out" | head -n 1)
[[ -s $work/run/data/db/$bot_id.sqlite ]] || fail "the printed bot id $bot_id has no database"

# The README's administration commands for the run command's bot, whose
# base directory is run/ in the clone (here $work): -gentoken is refused
# while the bot runs and, as root, without the override; with the bot
# stopped it stores a new token. Then the stopped-bot backup with -C run.
gentoken=$(grep -o '`run/vcjuke -gentoken[^`]*`' "$repo/README.md" | tr -d '`') ||
  fail "the README gives no -gentoken command for the run command's bot"
(cd "$work" && bash -c "$gentoken") >"$work/gentoken.out" 2>&1 &&
  fail "'$gentoken' ran beside the running bot"
grep -q 'another vcjuke' "$work/gentoken.out" || fail "'$gentoken' beside the running bot: $(cat "$work/gentoken.out")"
kill -TERM "$bot_pid"
wait "$bot_pid" || true
bot_pid=
if (($(id -u) == 0)); then
  (cd "$work" && bash -c "${gentoken/ -RunningAsRootIsEvilAndIKnowThat/}") >"$work/gentoken.out" 2>&1 &&
    fail "-gentoken ran as root without the override"
fi
old_token=$(grep -i '^Token' "$work/run/config.ini" || true)
(cd "$work" && bash -c "$gentoken") >"$work/gentoken.out" 2>&1 || fail "'$gentoken' failed: $(cat "$work/gentoken.out")"
grep -q '^AUTH-TOKEN: ' "$work/gentoken.out" || fail "'$gentoken' printed no token"
new_token=$(grep -i '^Token' "$work/run/config.ini") || fail "'$gentoken' stored no token in run/config.ini"
[[ $new_token != "$old_token" ]] || fail "'$gentoken' left the token as it was"
backup=$(python3 -B -c 'import sys; sys.path.insert(0, sys.argv[1]); import readme_backup_test as t; print(t.backup_command(open(sys.argv[2]).read()))' \
  "$(dirname "$0")" "$repo/README.md") || fail "no backup command in the README"
(cd "$work" && bash -euc "${backup//\/opt\/vcjuke/run}") || fail "the backup with -C run failed: $backup"
listed=$(tar -tzf "$work/vcjuke-backup.tar.gz") || fail "no archive vcjuke-backup.tar.gz"
for name in config.ini data/db/global.sqlite "data/db/$bot_id.sqlite"; do
  grep -qx "$name" <<<"$listed" || fail "the backup of run/ lacks $name"
done
echo "README demo block: passed"
