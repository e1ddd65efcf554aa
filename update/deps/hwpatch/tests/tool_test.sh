#!/usr/bin/env bash
# hwpatch-tool: each command works on real files, fails with status 1 and the engine's line on
# bad input, and 2 on a usage error.
set -u
tool=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failed=0
check() {  # description, expected status, command...
    local what=$1 want=$2
    shift 2
    "$@" >"$dir/stdout" 2>"$dir/stderr"
    local got=$?
    if [[ $got -ne $want ]]; then
        echo "FAIL: $what: status $got, wanted $want"; cat "$dir/stderr"; failed=1
    fi
}
printf abc >"$dir/abc"
check "crc" 0 "$tool" crc "$dir/abc"
[[ $(cat "$dir/stdout") == cadbbe3d ]] || { echo "FAIL: crc of abc"; failed=1; }
: >"$dir/empty"
check "crc of an empty file" 0 "$tool" crc "$dir/empty"
[[ $(cat "$dir/stdout") == ffffffff ]] || { echo "FAIL: crc of nothing"; failed=1; }

cp /bin/sh "$dir/old"
cat /bin/sh /bin/sh >"$dir/new"
for method in 0 1 2; do
    check "diff method $method" 0 "$tool" diff "$dir/old" "$dir/new" "$dir/d$method" --method $method --header
    check "apply method $method" 0 "$tool" apply-diff "$dir/old" "$dir/d$method" "$dir/out$method" --header
    cmp -s "$dir/new" "$dir/out$method" || { echo "FAIL: method $method result differs"; failed=1; }
done
printf keep >"$dir/x"
check "apply to the wrong old file" 1 "$tool" apply-diff "$dir/abc" "$dir/d0" "$dir/x" --header
[[ $(cat "$dir/x") == keep ]] || { echo "FAIL: existing output changed on failure"; failed=1; }
check "pack" 0 "$tool" pack "$dir/new" "$dir/packed"
check "unpack" 0 "$tool" unpack "$dir/packed" "$dir/unpacked"
cmp -s "$dir/new" "$dir/unpacked" || { echo "FAIL: unpacked file differs"; failed=1; }
check "unpack a non-packed file" 1 "$tool" unpack "$dir/abc" "$dir/y"
grep -q "not lzma file" "$dir/stderr" || { echo "FAIL: no engine line"; failed=1; }
[[ ! -e "$dir/y" ]] || { echo "FAIL: output written on failure"; failed=1; }
check "zero-element ensemble" 0 "$tool" ensemble "$dir/old" "$dir/new" "$dir/ensemble"
[[ $(head -c 8 "$dir/ensemble" | od -An -tx1 | tr -d ' \n') == c3ded50388b7cb09 ]] ||
    { echo "FAIL: ensemble header"; failed=1; }
check "stored ensemble" 0 "$tool" ensemble "$dir/old" "$dir/new" "$dir/ensemble-stored" --stored
check "ensemble from a missing file" 1 "$tool" ensemble "$dir/missing" "$dir/new" "$dir/e2"
[[ ! -e "$dir/e2" ]] || { echo "FAIL: ensemble written on failure"; failed=1; }
check "make-patch" 0 "$tool" make-patch "$dir/old" "$dir/new" "$dir/made"
check "apply-patch" 0 "$tool" apply-patch "$dir/old" "$dir/made" "$dir/patched"
check "make-patch keeping its elements" 0 "$tool" make-patch "$dir/old" "$dir/new" "$dir/made2" --keep-elements
grep -q "^ELF_64_X64 old 0+" "$dir/stdout" || { echo "FAIL: no element listed"; failed=1; }
cmp -s "$dir/new" "$dir/patched" || { echo "FAIL: patched file differs"; failed=1; }
check "apply the zero-element patch" 0 "$tool" apply-patch "$dir/old" "$dir/ensemble" "$dir/patched0"
cmp -s "$dir/new" "$dir/patched0" || { echo "FAIL: zero-element result differs"; failed=1; }
check "apply-patch to the wrong file" 1 "$tool" apply-patch "$dir/abc" "$dir/made" "$dir/x"
grep -qx "patch status 8 (PATCH_CRC_MISMATCH)" "$dir/stderr" || { echo "FAIL: no status"; failed=1; }
check "describe" 0 "$tool" describe "$dir/old"
grep -q "^ELF_64_X64" "$dir/stdout" || { echo "FAIL: describe"; failed=1; }
check "unknown command" 2 "$tool" frobnicate
check "bad method" 2 "$tool" diff a b c --method 7
[[ $failed -eq 0 ]] && echo "tool commands: all passed"
exit $failed
