#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Idempotent: when everything is present it only checks and exits.
# --run: only what building and running the bot needs, without the test
# fixtures (the browser tests' node packages, the patch engine's executables).
set -euo pipefail
tests=1
[[ ${1:-} == --run ]] && tests=0

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config ccache clang lld llvm
  # bot
  libsqlite3-dev sqlite3 libavformat-dev libavcodec-dev libavutil-dev
  libswresample-dev libopus-dev libtomlplusplus-dev libsnappy-dev
  libsodium-dev uuid-dev libssl-dev zlib1g-dev libcurl4-openssl-dev
  nlohmann-json3-dev libpugixml-dev libre2-dev libicu-dev
  libboost1.81-dev libboost-url1.81-dev libboost-date-time1.81-dev
  # updater
  qtbase5-dev libprotobuf-dev protobuf-compiler libtomcrypt-dev
  libtommath-dev liblzma-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # tools the programs and their tests run for real
  ffmpeg openssl xz-utils xvfb x11vnc yt-dlp python3 curl procps file opus-tools
  xdelta3 zstd
  # the README's commands
  jq
  # the web API's benchmark and load check (bench/api/)
  wrk nginx iproute2
  # browser tests: Debian's Chromium driven by playwright-core under node
  chromium nodejs
)
# npm comes with some builds of nodejs and as a package of its own with others.
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [[ "$status" == installed ]] || missing+=("$p")
done

if ((${#missing[@]} > 0)); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "Missing packages: ${missing[*]}" >&2
    echo "Run this script as root (or: sudo apt-get install ${missing[*]})." >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

((tests)) || exit 0

# The browser tests' node packages, exactly as locked (no browser download:
# playwright-core drives the chromium package above).
root=$(cd "$(dirname "$0")/.." && pwd)
browser_tests=$root/vcjuke/tests/e2e/browser
lock=$browser_tests/package-lock.json
stamp=$browser_tests/node_modules/.installed-lock
if [[ ! -f $stamp ]] || ! cmp -s "$lock" "$stamp"; then
  echo "Installing the browser tests' node packages"
  (cd "$browser_tests" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
  cp "$lock" "$stamp"
fi

# Real executables of adjacent releases for the patch-engine tests (cached; the
# tests skip the pairs that are missing).
if command -v npm >/dev/null; then
  "$root/update/deps/hwpatch/tests/fetch_real_executables.sh" ||
    echo "warning: test executables not fetched" >&2
fi
