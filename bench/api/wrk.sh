#!/usr/bin/env bash
# Requests per second and p99 latency of the web API's authenticated routes
# against nginx serving a file of the same size, in one run on this machine.
#
# Starts the real bot (fresh base directory, the stand-in client, a free
# port; in a network namespace of its own when run as root), logs the first
# administrator in, and drives with wrk, at $CONNECTIONS connections:
#   - GET /api/v1/bot/i/<main instance>/status  (session token checked)
#   - GET /api/v1/bot/user                      (session token checked)
#   - nginx serving each route's own reply as a static file.
# Server and nginx are pinned with taskset to 1 and then 4 cores
# ($CPUS_1 and $CPUS_4); wrk runs on $WRK_CPUS with $WRK_THREADS threads, so
# the servers never share cores with the load. The figures mean something
# only on an otherwise idle machine.
#
# With BASELINE_DIR (the build directory of another version) that version
# is measured too, in the same run, for a before/after table.
#
# Usage: bench/api/wrk.sh   (env: BUILD_DIR, BASELINE_DIR, DURATION (s),
#        CONNECTIONS, CPUS_1, CPUS_4, WRK_CPUS, WRK_THREADS)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
duration=${DURATION:-10}
connections=${CONNECTIONS:-50}
cpus_1=${CPUS_1:-0}
cpus_4=${CPUS_4:-0-3}
wrk_cpus=${WRK_CPUS:-4-7}
wrk_threads=${WRK_THREADS:-4}

# shellcheck source=common.sh
source "$root/bench/api/common.sh"
trap api_cleanup EXIT
api_private_network "$@"
api_require wrk nginx taskset curl jq python3
builds=(result)
declare -A build_of=([result]=$build)
if [[ -n ${BASELINE_DIR:-} ]]; then
  builds=(baseline result)
  build_of[baseline]=$BASELINE_DIR
fi
for b in "${builds[@]}"; do
  [[ -x ${build_of[$b]}/vcjuke/vcjuke && -x ${build_of[$b]}/standin/hw3client-standin ]] ||
    api_die "build vcjuke and hw3client-standin in ${build_of[$b]} first"
done

# Each version gets its own base directory, session and instance.
routes=(status user)
declare -A path token_of
for b in "${builds[@]}"; do
  build=${build_of[$b]} bot_base=$work/base-$b
  bot_start "$cpus_1"
  bot_login
  token_of[$b]=$token
  path[$b.status]="/bot/i/$instance/status"
  path[$b.user]="/bot/user"
  # nginx serves each route's reply as a file: the same bytes on the wire.
  mkdir -p "$work/www"
  for r in "${routes[@]}"; do
    curl -sf -H "Authorization: Bearer $token" "$api${path[$b.$r]}" >"$work/www/$r.json" ||
      api_die "GET ${path[$b.$r]} failed"
  done
  bot_stop
done

printf '%s\n' "wrk: $connections connections, ${duration} s per run, $wrk_threads threads on CPUs $wrk_cpus"
printf '\n| version | route | body | cores | vcjuke req/s | vcjuke p99 | nginx req/s | nginx p99 | req/s vcjuke/nginx |\n'
printf '|---|---|---|---|---|---|---|---|---|\n'
declare -A rps
failed=0
for cores in 1 4; do
  cpus_var=cpus_$cores
  cpus=${!cpus_var}
  nginx_start "$cpus" "$cores" "$work/www"
  for b in "${builds[@]}"; do
    build=${build_of[$b]} bot_base=$work/base-$b
    bot_start "$cpus"
    for r in "${routes[@]}"; do
      read -r b_rps _ b_p99 b_err b_bad _ < <(run_wrk "$duration" "$connections" \
        "$api${path[$b.$r]}" "${token_of[$b]}")
      read -r n_rps _ n_p99 n_err n_bad _ < <(run_wrk "$duration" "$connections" \
        "$nginx_url/$r.json")
      rps[$b.$r.$cores]=$b_rps
      ratio=$(awk -v a="$b_rps" -v b="$n_rps" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
      printf '| %s | %s | %s B | %s | %s | %s ms | %s | %s ms | %s |\n' "$b" "$r" \
        "$(stat -c %s "$work/www/$r.json")" "$cores" "$b_rps" "$b_p99" "$n_rps" "$n_p99" "$ratio"
      if ((b_err + b_bad + n_err + n_bad > 0)); then
        echo "  errors: vcjuke $b_err, non-2xx $b_bad; nginx $n_err, non-2xx $n_bad" >&2
        failed=1
      fi
    done
    bot_stop
  done
  nginx_stop
done
echo
for b in "${builds[@]}"; do
  for r in "${routes[@]}"; do
    awk -v v="$b" -v r="$r" -v a="${rps[$b.$r.1]}" -v b="${rps[$b.$r.4]}" \
      'BEGIN { printf "%s %s: 4 cores give %.2f times the requests/s of 1 core\n", v, r, (a > 0 ? b / a : 0) }'
  done
done
exit "$failed"
