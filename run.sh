#!/usr/bin/env bash
# Sets up, builds and starts the shell with the demo product. Without a display it runs under
# Xvfb, saves a screenshot to build/run-screenshot.png after a few seconds and quits gracefully.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target mirevo_stage
shell=build/stage/bin/mirevo-web-desktop
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$shell"
fi
seconds=${MIREVO_RUN_SECONDS:-8}
exec xvfb-run -a -s "-screen 0 1280x900x24" bash -c '
  "$1" & shell=$!
  sleep "$2"
  import -window root build/run-screenshot.png && echo "screenshot: build/run-screenshot.png"
  kill -TERM "$shell"; wait "$shell"' _ "$shell" "$seconds"
