#!/usr/bin/env bash
# Fetches a real PE32+ pair for the oversized-patch benchmark: esbuild.exe of @esbuild/win32-x64
# (MIT) from two adjacent releases, through npm from its registry. Cached outside the work tree
# and never committed; the benchmark only reads the cache.
# Usage: fetch_esbuild_pair.sh [CACHE_DIR]   (default: the patch tests' cache of real executables)
set -euo pipefail
cache=${1:-${HWPATCH_REAL_EXECUTABLES:-${XDG_CACHE_HOME:-$HOME/.cache}/hwpatch-executables}}
package=@esbuild/win32-x64
mkdir -p "$cache"
for version in 0.27.3 0.27.4; do
    target=$cache/esbuild-win32-x64-$version.exe
    [[ -s $target ]] && continue
    work=$(mktemp -d)
    if (cd "$work" && timeout 300 npm pack --silent "$package@$version" >/dev/null &&
            tar xzf ./*.tgz package/esbuild.exe); then
        mv "$work/package/esbuild.exe" "$target"
    else
        echo "could not fetch $package@$version" >&2
    fi
    rm -rf "$work"
done
