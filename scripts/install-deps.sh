#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Idempotent: when everything is present it only checks and exits.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config ccache clang lld llvm
  # bot
  libsqlite3-dev sqlite3 libavformat-dev libavcodec-dev libavutil-dev
  libswresample-dev libopus-dev libtomlplusplus-dev libsnappy-dev
  libsodium-dev uuid-dev libssl-dev zlib1g-dev libcurl4-openssl-dev
  nlohmann-json3-dev libpugixml-dev
  libboost1.81-dev libboost-url1.81-dev libboost-date-time1.81-dev
  # updater
  qtbase5-dev libprotobuf-dev protobuf-compiler libtomcrypt-dev
  libtommath-dev liblzma-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # tools the programs and their tests run for real
  ffmpeg openssl xz-utils xvfb x11vnc yt-dlp python3 curl procps file
  xdelta3 zstd
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [[ "$status" == installed ]] || missing+=("$p")
done

# Real executables of adjacent releases for the patch-engine tests (cached; the tests skip
# the pairs that are missing).
fetch_test_executables() {
  if command -v npm >/dev/null; then
    "$(dirname "$0")/../update/deps/hwpatch/tests/fetch_real_executables.sh" ||
      echo "warning: test executables not fetched" >&2
  fi
}

if ((${#missing[@]} == 0)); then
  fetch_test_executables
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "Missing packages: ${missing[*]}" >&2
  echo "Run this script as root (or: sudo apt-get install ${missing[*]})." >&2
  exit 1
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
fetch_test_executables
