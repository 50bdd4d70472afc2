#!/usr/bin/env bash
# Sets up, builds and runs every test: under Xvfb, in a private D-Bus session with a throw-away
# keyring, with throw-away XDG directories. Extra arguments go to ctest (e.g. -L unit).
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/setup.sh
build=${MIREVO_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
started=$SECONDS
cmake --build "$build" -j"$(nproc)"
echo "== build: $((SECONDS - started)) s =="
# Most GUI and end-to-end tests wait on pages and processes, so twice the cores keeps them busy;
# the suite is proven green that way on two loaded cores.
jobs=$((2 * $(nproc)))
((jobs > 4)) && jobs=4
exec xvfb-run -a -s "-screen 0 1920x1080x24" \
  tests/session/with-keyring.sh \
  ctest --test-dir "$build" --output-on-failure --timeout 600 -j"$jobs" "$@"
