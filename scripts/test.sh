#!/usr/bin/env bash
# Installs everything, builds, and runs the whole test suite twice: a normal
# build (unit, end-to-end and browser tests) and a build under
# AddressSanitizer and UndefinedBehaviorSanitizer (unit and end-to-end tests).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"

bash scripts/install-deps.sh --test

echo "== build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
echo "== tests"
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 900 -LE desktop
# The end-to-end runs of the program (real windows under Xvfb, real ports)
# go alone, so that start-up waits are not competing with the rest.
ctest --test-dir build --output-on-failure --timeout 900 -L desktop --repeat until-pass:2

echo "== build with sanitizers"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DWAGBURY_SANITIZE=ON -DWAGBURY_WINDOW=OFF >/dev/null
cmake --build build-asan -j"$jobs"
echo "== tests with sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 900 -LE 'browser|desktop'
