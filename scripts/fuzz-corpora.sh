# Sourced by the fuzz scripts of scripts/ci.d/.
# run_fuzz_corpora HARNESS_DIR CORPORA_DIR SECONDS MAX_LEN
# For each CORPORA_DIR/<name>/: replays its seeds through HARNESS_DIR/fuzz_<name>, then fuzzes
# a copy of them for SECONDS. The harnesses run side by side, as many at once as there are
# processors (each fuzzes on one); their reports are printed in order. Returns 1 when any
# failed (logs and reproducers in HARNESS_DIR).
run_fuzz_corpora() {
    local out corpora=$2 seconds=$3 max_len=$4 corpus name running=0 failed=0
    local -a names=()
    out=$(cd "$1" && pwd)
    for corpus in "$corpora"/*/; do
        name=$(basename "$corpus")
        names+=("$name")
        fuzz_one_corpus "$out" "$corpus" "$name" "$seconds" "$max_len" >"$out/$name-report.log" 2>&1 &
        running=$((running + 1))
        if ((running >= $(nproc))); then
            wait -n || true
            running=$((running - 1))
        fi
    done
    wait || true
    for name in "${names[@]}"; do
        cat "$out/$name-report.log"
        [[ -e "$out/$name-failed" ]] && failed=1
    done
    return "$failed"
}

# fuzz_one_corpus OUT CORPUS NAME SECONDS MAX_LEN: one harness's replay and run. OUT/NAME-failed
# stands until the run has passed, so a step that ends it early counts as a failure too.
fuzz_one_corpus() {
    local out=$1 corpus=$2 name=$3 seconds=$4 max_len=$5 harness work
    harness=$out/fuzz_$name
    touch "$out/$name-failed"
    echo "-- fuzz_$name: replay $(ls "$corpus" | wc -l) seeds, then ${seconds}s"
    if ! "$harness" -runs=0 "$corpus" 2>"$out/$name-replay.log"; then
        cat "$out/$name-replay.log"
        echo "fuzz_$name: seed replay failed"
        return 1
    fi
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
    rm -f "$out/$name-failed"
}
