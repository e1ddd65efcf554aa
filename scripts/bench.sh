#!/usr/bin/env bash
# Builds and runs the bot's decoder, mixer and patch benchmarks and prints the
# README's tables in its units: CPU per 60 s of audio (the ffmpeg CLI's child
# process counted, its start-up also shown alone and taken out), the mixer's
# cost per instance and 100 ms tick with the instances one core carries, and
# the patch engine's in-memory ApplyDiff beside the whole-file apply of
# `hwpatch-tool apply-diff`. The end-to-end figure comes from
# bench/e2e/instances.sh (not run here: it takes minutes). The figures mean
# something only on an otherwise idle machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
BUILD_DIR=$build BUILD_TARGETS="decoder_bench mixer_bench hwpatch_bench hwpatch-tool" \
  "$root/scripts/build.sh" \
  -DHW_BUILD_BENCHMARKS=ON
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$build/bench/decoder/decoder_bench" --benchmark_format=json >"$out/decoder.json"
"$build/bench/mixer/mixer_bench" --benchmark_min_time=1 --benchmark_format=json >"$out/mixer.json"
"$build/bench/hwpatch/hwpatch_bench" --benchmark_filter='^BM_ApplyDiff/' --benchmark_format=json \
  >"$out/hwpatch.json"

echo "Decoding a 60 s MP3 (44.1 kHz, 128 kbit/s) to 48 kHz stereo, CPU time:"
echo
echo "| path | CPU per 60 s | speed |"
echo "|---|---|---|"
jq -r '.benchmarks[] | select(.name | test("^BM_(DecodeResample|StreamBlocks|FfmpegCli)/")) |
  ({"BM_DecodeResample": "our decoder, frame by frame",
    "BM_StreamBlocks": "our decoder, through the decode thread and block queues",
    "BM_FfmpegCli": "ffmpeg CLI (child process, start-up included)"}[.name | sub("/.*"; "")])
  + " | \(.real_time | round) ms | \(.x_realtime | round)× real time |" | "| " + .' \
  "$out/decoder.json"
jq -r '[.benchmarks[] | select(.name | test("^BM_FfmpegCli/")) | .real_time][0] as $all |
  [.benchmarks[] | select(.name | test("^BM_FfmpegCliStartOnly/")) | .real_time][0] as $start |
  "| ffmpeg CLI, its start-up taken out | \($all - $start | round) ms | \(60000 / ($all - $start) | round)× real time |",
  "\nThe ffmpeg CLI'"'"'s start-up alone (a 0.1 s file): \($start | round) ms."' "$out/decoder.json"
echo
echo "Mixer cost per instance and 100 ms tick:"
echo
echo "| instances | web stream | cost per tick | instances per core |"
echo "|---|---|---|---|"
jq -r '.benchmarks[] | select(.name | test("^BM_MixerTick/")) |
  (.name | capture("instances:(?<n>[0-9]+)/webstream:(?<w>[0-9]+)")) as $a |
  "| \($a.n) | \(if $a.w == "1" then "on" else "off" end) | \(.s_per_instance_tick * 1e6 | round) µs | \(.instances_per_core | round) |"' \
  "$out/mixer.json"
echo
echo "Applying a byte diff: in memory (ApplyDiff) and as a whole-file apply (hwpatch-tool apply-diff, CPU):"
echo
echo "| pair | ApplyDiff in memory | hwpatch-tool apply-diff | of which tool start-up |"
echo "|---|---|---|---|"
jq -r '.benchmarks[] | select(.name | test("^BM_ApplyDiff/")) |
  "| \(.name | sub(".*/"; "")) MB | \(.real_time * 100 | round / 100) ms (\(.bytes_per_second / 1e6 | round) MB/s) | \(.tool_cpu_ms | round) ms (\(.tool_mb_per_s | round) MB/s) | \(.tool_start_ms * 10 | round / 10) ms |"' \
  "$out/hwpatch.json"
