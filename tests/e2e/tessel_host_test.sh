#!/bin/sh
# The tessel host: passes its arguments through, prints through the standard
# streams, prints the failure message on standard error and exits with the result code.
set -u
tessel=$1
fail() { echo "$*" >&2; exit 1; }

out=$("$tessel" --version) || fail "--version failed"
[ "$out" = "tessel 1.0.4" ] || fail "--version printed: $out"

"$tessel" help >/tmp/tessel-help.$$ 2>/dev/null || fail "help failed"
head -n 1 /tmp/tessel-help.$$ | grep -qx 'tessel inspect-tree TREE 2048|3072|none' || fail "help text"
tail -n 1 /tmp/tessel-help.$$ | grep -q '^elapsed_s=[0-9]*\.[0-9]\{6\}$' || fail "help closing line"
rm -f /tmp/tessel-help.$$

err=$("$tessel" info a.tq --workers 256 2>&1 >/dev/null)
rc=$?
[ $rc -eq 1 ] || fail "bad option exited with $rc"
[ "$err" = "number too large to fit in target type" ] || fail "bad option printed: $err"

err=$("$tessel" help "$(printf '\377')" 2>&1 >/dev/null)
rc=$?
[ $rc -eq 3 ] || fail "non-UTF-8 argument exited with $rc"
[ "$err" = "argument 1 is not UTF-8" ] || fail "non-UTF-8 argument printed: $err"

"$tessel" >/dev/null 2>&1
[ $? -eq 1 ] || fail "empty command line"

# Output into a pipe whose reader has gone: the writes fail and are ignored, and
# the command still ends normally (not by SIGPIPE). The pause lets the reader
# leave first; if it has not, the check merely passes.
status=/tmp/tessel-pipe.$$
{ sleep 0.3; "$tessel" help; echo $? >"$status"; } | true
rc=$(cat "$status")
rm -f "$status"
[ "$rc" -eq 0 ] || fail "help into a closed pipe exited with $rc"
exit 0
