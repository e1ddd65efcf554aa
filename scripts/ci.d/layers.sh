#!/usr/bin/env bash
# The bot's folder layering: no folder uses a folder above it, and only app/
# ends the process (see scripts/check-layers.py).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
python3 "$root/scripts/check-layers.py" "$root"
