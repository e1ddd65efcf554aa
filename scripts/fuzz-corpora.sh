# Sourced by the fuzz scripts of scripts/ci.d/.
# run_fuzz_corpora HARNESS_DIR CORPORA_DIR SECONDS MAX_LEN
# For each CORPORA_DIR/<name>/: replays its seeds through HARNESS_DIR/fuzz_<name>, then fuzzes
# a copy of them for SECONDS; returns 1 at the first failure (logs and reproducer in HARNESS_DIR).
run_fuzz_corpora() {
    local out corpora=$2 seconds=$3 max_len=$4 corpus name harness work
    out=$(cd "$1" && pwd)
    for corpus in "$corpora"/*/; do
        name=$(basename "$corpus")
        harness=$out/fuzz_$name
        echo "-- fuzz_$name: replay $(ls "$corpus" | wc -l) seeds, then ${seconds}s"
        "$harness" -runs=0 "$corpus" 2>"$out/$name-replay.log" ||
            { cat "$out/$name-replay.log"; echo "fuzz_$name: seed replay failed"; return 1; }
        work=$(mktemp -d)
        cp "$corpus"/* "$work"/
        if ! (cd "$out" && "$harness" -max_total_time="$seconds" -rss_limit_mb=2560 \
                -max_len="$max_len" -timeout=20 "$work" 2>"$out/$name-smoke.log"); then
            tail -n 60 "$out/$name-smoke.log"
            echo "fuzz_$name: the smoke run found a failure (reproducer in $out)"
            rm -rf "$work"
            return 1
        fi
        grep -E '^Done|stat::number_of_executed_units' "$out/$name-smoke.log" | tail -n 1 || true
        rm -rf "$work"
    done
}
