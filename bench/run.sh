#!/usr/bin/env bash
# Benchmarks the staged shell with the demo product against the floor programs (the least that
# GTK 3 + WebKitGTK 4.1 need for the same job), side by side in one run, and prints one table;
# the table also goes to bench/last-results.md. Takes a few minutes.
#
#   bench/run.sh
#
# MIREVO_BENCH_FLOOR_DIR: the floor sources (default ../shared/bench-floor beside the checkout);
# MIREVO_BENCH_BUILD_DIR: the build tree (default build-bench); MIREVO_BENCH_RUNS: warm
# start-ups per program (default 7, at least 5); MIREVO_BENCH_REPS: bridge runs (default 4).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
floor_dir=${MIREVO_BENCH_FLOOR_DIR:-"$(dirname "$0")/../../shared/bench-floor"}
build=${MIREVO_BENCH_BUILD_DIR:-"$repo/build-bench"}

for file in floor.c t0exec.c memsample.c memtree.h bench.html; do
  if [ ! -f "$floor_dir/$file" ]; then
    echo "bench: the floor programs are missing ($floor_dir/$file); set MIREVO_BENCH_FLOOR_DIR" >&2
    exit 2
  fi
done
floor_dir=$(cd "$floor_dir" && pwd)

if [ -z "${MIREVO_BENCH_INNER:-}" ]; then
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DMIREVO_TESTS=OFF -DMIREVO_BENCH=ON \
    >/dev/null
  cmake --build "$build" -j"$(nproc)" --target mirevo_stage \
    mirevo-bench-driver mirevo-bench-xmapwatch mirevo-bench-idn-host >/dev/null
  # The floor is compiled as its README says, into the build tree only.
  floor_bin="$build/bench-floor"
  mkdir -p "$floor_bin"
  gcc -O2 -o "$floor_bin/t0exec" "$floor_dir/t0exec.c"
  gcc -O2 -I"$floor_dir" -o "$floor_bin/memsample" "$floor_dir/memsample.c"
  # shellcheck disable=SC2046  # pkg-config prints several words on purpose
  gcc -O2 -o "$floor_bin/floor" "$floor_dir/floor.c" \
    $(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0)

  export MIREVO_BENCH_INNER=1 MIREVO_BENCH_FLOOR_DIR="$floor_dir" MIREVO_BENCH_BUILD_DIR="$build"
  # A private session bus with a throw-away keyring: the shell reads its credential at start.
  if [ -n "${DISPLAY:-}" ]; then
    exec "$repo/tests/session/with-keyring.sh" "$0"
  fi
  exec xvfb-run -a -s "-screen 0 1280x900x24" "$repo/tests/session/with-keyring.sh" "$0"
fi

export MIREVO_BENCH_STAGE="$build/stage"
export MIREVO_BENCH_BIN="$build/bench"
export MIREVO_BENCH_FLOOR_BIN="$build/bench-floor"
export MIREVO_BENCH_WORK="$build/bench-work"
export MIREVO_BENCH_RESULTS="$here/last-results.md"
node "$here/bench.mjs"
# The URL host row needs no display; it adds its own section to the results.
exec node "$here/idn-host.mjs"
