#!/bin/sh
# The dynamic symbols that libordwick.so defines are exactly the nine exports.
set -eu
lib=$1
expected='ordwick_abi_version
ordwick_cancel_free
ordwick_cancel_new
ordwick_cancel_set
ordwick_run
ordwick_source_free
ordwick_source_new
ordwick_source_path
ordwick_version'
actual=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort)
if [ "$actual" != "$expected" ]; then
  echo "exported symbols differ:" >&2
  echo "$actual" >&2
  exit 1
fi
count=$(printf '%s\n' "$actual" | wc -l)
[ "$count" -eq 9 ] || { echo "expected 9 symbols, found $count" >&2; exit 1; }
