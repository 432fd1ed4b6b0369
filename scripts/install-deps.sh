#!/usr/bin/env bash
# Installs every Debian and npm package the program, its tests and its
# benchmarks need. Safe to run again: apt-get and npm skip what is there.
set -euo pipefail
cd "$(dirname "$0")/.."

# What the program needs to build and run.
BUILD_PKGS=(
  g++ cmake make pkg-config
  libcpp-httplib-dev libssl-dev nlohmann-json3-dev libkainjow-mustache-dev
  libsqlite3-dev libcurl4-gnutls-dev libetpan-dev libgmime-3.0-dev
  libqrencode-dev libpng-dev libsodium-dev libwebkit2gtk-4.1-dev
  libcli11-dev libspdlog-dev libfmt-dev libmimalloc-dev
  ca-certificates xdg-utils
)
# What the test suite and the benchmarks need on top.
TEST_PKGS=(
  libgtest-dev libgmock-dev sqlite3 openssl
  xvfb xauth imagemagick chromium
  wrk nginx-light procps psmisc x11-utils curl
)

want=("${BUILD_PKGS[@]}")
if [ "${1:-}" = "--test" ]; then want+=("${TEST_PKGS[@]}"); fi
command -v node >/dev/null 2>&1 || want+=(nodejs)
command -v npm >/dev/null 2>&1 || want+=(npm)

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
SUDO=""
[ "$(id -u)" = 0 ] || SUDO="sudo"
if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Front-end assets and browser-test driver, pinned by package-lock.json.
if [ -f package-lock.json ]; then
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund --loglevel=error
  fi
fi
