#!/usr/bin/env bash
# Fetches a large real ELF x86-64 pair for the apply benchmark: the native module of
# @next/swc-linux-x64-gnu (MIT) from two adjacent releases, through npm from its registry.
# Cached outside the work tree and never committed; the benchmark only reads the cache.
# Usage: fetch_large_pair.sh [CACHE_DIR]   (default: the patch tests' cache of real executables)
set -euo pipefail
cache=${1:-${HWPATCH_REAL_EXECUTABLES:-${XDG_CACHE_HOME:-$HOME/.cache}/hwpatch-executables}}
package=@next/swc-linux-x64-gnu
mkdir -p "$cache"
for version in 15.5.0 15.5.1; do
    target=$cache/next-swc-linux-x64-gnu-$version.node
    [[ -s $target ]] && continue
    work=$(mktemp -d)
    if (cd "$work" && timeout 600 npm pack --silent "$package@$version" >/dev/null &&
            tar xzf ./*.tgz --wildcards 'package/*.node'); then
        mv "$work"/package/*.node "$target"
    else
        echo "could not fetch $package@$version" >&2
    fi
    rm -rf "$work"
done
