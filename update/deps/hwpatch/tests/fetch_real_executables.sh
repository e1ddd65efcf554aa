#!/usr/bin/env bash
# Fetches real executables of two adjacent releases for the patch-engine tests: the prebuilt
# native module of @parcel/watcher (MIT) for ELF x86-64, ELF ARM, PE32, PE32+ and Mach-O x86-64.
# Cached; tests read the cache and never fetch. Usage: fetch_real_executables.sh [CACHE_DIR]
set -euo pipefail
cache=${1:-${HWPATCH_REAL_EXECUTABLES:-${XDG_CACHE_HOME:-$HOME/.cache}/hwpatch-executables}}
mkdir -p "$cache"
for platform in linux-x64-glibc linux-arm-glibc win32-ia32 win32-x64 darwin-x64; do
    for version in 2.4.1 2.5.0; do
        target=$cache/parcel-watcher-$platform-$version.node
        [[ -s $target ]] && continue
        work=$(mktemp -d)
        if (cd "$work" && timeout 120 npm pack --silent "@parcel/watcher-$platform@$version" >/dev/null &&
                tar xzf ./*.tgz package/watcher.node); then
            mv "$work/package/watcher.node" "$target"
        else
            echo "could not fetch @parcel/watcher-$platform@$version" >&2
        fi
        rm -rf "$work"
    done
done
