#!/usr/bin/env bash
# Installs every Debian package that build, tests and the run command need. Idempotent and quiet.
set -euo pipefail
packages=(
  build-essential cmake pkg-config clang-format clang-14 libclang-rt-14-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev libbrotli-dev nlohmann-json3-dev
  libgtest-dev googletest
  xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools
  x11-utils xdotool imagemagick brotli fonts-wqy-microhei
  dpkg-dev file desktop-file-utils
  locales
  nodejs
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node.js may come from outside Debian's packages; any working node on PATH is enough.
if command -v node >/dev/null 2>&1; then
  missing=("${missing[@]/nodejs}")
fi
read -r -a missing <<<"${missing[*]}"
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
