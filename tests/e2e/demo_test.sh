#!/bin/sh
# The README's first command end to end, on the built tessel and sample-game:
# the demo succeeds, every byte-for-byte comparison in it passes, a second run
# into the same folder starts afresh, and a folder the demo did not make is
# refused and left as it was.
set -u
demo=$1
bin=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$*" >&2; exit 1; }

run_demo() {
    ORDWICK_DEMO_BUILD=$bin bash "$demo" "$1" >"$work/out" 2>&1
}

check_run() {
    run_demo "$work/demo" || { cat "$work/out"; fail "demo failed ($1)"; }
    d=$work/demo
    [ "$(grep -c '^\$ cmp ' "$work/out")" -eq 4 ] || { cat "$work/out"; fail "cmp count ($1)"; }
    for pair in "restored.tq game.tq" "rebuilt/game.nsp game.nsp" \
        "rebuilt/update.nsp update.nsp" "rebuilt/dlc.nsp dlc.nsp"; do
        set -- $pair
        grep -qxF "identical: $d/$1 $d/$2" "$work/out" || { cat "$work/out"; fail "no pass for $1"; }
    done
    grep -qx '  passed: verify; restored.tq identical to game.tq; rebuilt game.nsp, update.nsp and dlc.nsp' \
        "$work/out" || { cat "$work/out"; fail "summary"; }
}

check_run first
echo stray >"$work/demo/stray"
check_run second
[ ! -e "$work/demo/stray" ] || fail "second run kept an earlier file"

mkdir "$work/mine"
echo keep >"$work/mine/notes.txt"
run_demo "$work/mine" && fail "a folder the demo did not make was used"
grep -qF "$work/mine holds files the demo did not write" "$work/out" || fail "refusal: $(cat "$work/out")"
[ "$(ls -A "$work/mine")" = notes.txt ] && [ "$(cat "$work/mine/notes.txt")" = keep ] ||
    fail "the refused folder changed"
exit 0
