#!/usr/bin/env bash
# Builds and runs the bot's decoder and mixer benchmarks and prints the
# README's two tables in its units: CPU per 60 s of audio (the ffmpeg CLI's
# child process counted) with the multiple of real time, and the mixer's cost
# per instance and 100 ms tick with the instances one core carries. The
# figures mean something only on an otherwise idle machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
BUILD_DIR=$build BUILD_TARGETS="decoder_bench mixer_bench" "$root/scripts/build.sh" \
  -DHW_BUILD_BENCHMARKS=ON
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$build/bench/decoder/decoder_bench" --benchmark_format=json >"$out/decoder.json"
"$build/bench/mixer/mixer_bench" --benchmark_min_time=1 --benchmark_format=json >"$out/mixer.json"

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
jq -r '.benchmarks[] | select(.name | test("^BM_FfmpegCliStartOnly/")) |
  "\nThe ffmpeg CLI'"'"'s start-up alone: \(.real_time | round) ms."' "$out/decoder.json"
echo
echo "Mixer cost per instance and 100 ms tick:"
echo
echo "| instances | web stream | cost per tick | instances per core |"
echo "|---|---|---|---|"
jq -r '.benchmarks[] | select(.name | test("^BM_MixerTick/")) |
  (.name | capture("instances:(?<n>[0-9]+)/webstream:(?<w>[0-9]+)")) as $a |
  "| \($a.n) | \(if $a.w == "1" then "on" else "off" end) | \(.s_per_instance_tick * 1e6 | round) µs | \(.instances_per_core | round) |"' \
  "$out/mixer.json"
