#!/usr/bin/env bash
# A bounded run of the bridge's fuzz target: the committed seeds plus deep and large bodies
# made here. Usage: tests/fuzz/run.sh <ipc_body_fuzz binary> [seconds, default 20]
set -euo pipefail
fuzzer=$1
seconds=${2:-20}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus"
cp "$here"/corpus/* "$work/corpus/"
mkdir "$work/big"
# 50,000 levels of arrays (about 100 KB), and 65,000 as a relay message.
{ printf '\x00\x00'; head -c 50000 /dev/zero | tr '\0' '['; head -c 50000 /dev/zero | tr '\0' ']'; } \
  >"$work/big/deep-50000"
printf '\x40\xfd\xe8"m"' >"$work/big/deep-envelope-65000"
# A body of about 1 MiB: a long text and many small values.
{ printf '\x00\x09{"credential":"'; head -c 700000 /dev/zero | tr '\0' 'x'; printf '","n":['
  for _ in $(seq 1 2000); do printf '0,1.5,-2,"a",null,true,{},[],'; done; printf '0]}'; } \
  >"$work/big/large-1mib"
# Value amplification: the envelope and 62,499 or 62,500 repeats of 16 values, just within and
# just past the million values a body may hold; and 65,535 repeats of 86 empty arrays, cut at
# the size limit (some five million values).
sixteen=$(printf '0,%.0s' $(seq 1 15))0
printf '\x60\xf4\x23%s' "$sixteen" >"$work/big/values-999993"
printf '\x60\xf4\x24%s' "$sixteen" >"$work/big/values-1000009"
{ printf '\x60\xff\xff'; printf '[],%.0s' $(seq 1 85); printf '[]'; } >"$work/big/values-arrays"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# The big bodies once each, then mutations of small ones (fast; the nesting mode of the target
# still reaches 65,535 levels from a few bytes).
"$fuzzer" "$work"/big/*
"$fuzzer" -max_total_time="$seconds" -max_len=65536 -timeout=20 -print_final_stats=1 \
  "$work/corpus"
