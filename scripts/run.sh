#!/usr/bin/env bash
# Installs what the program needs, builds it and starts it: in a desktop
# window where a display exists, in the default browser where none does.
# The shop's data lives in ~/WagburyCRM unless WAGBURY_DATA_DIR says otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"

export WAGBURY_DATA_DIR="${WAGBURY_DATA_DIR:-$HOME/WagburyCRM}"
mode=()
case " $* " in
  *" --mode "*|*" --mode="*) ;;
  *) if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then mode=(--mode localhost); fi ;;
esac
exec build/wagburycrm "${mode[@]}" "$@"
