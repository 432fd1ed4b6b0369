#!/usr/bin/env bash
# Instructions the program runs per request of a page, counted by callgrind:
# unlike times, the count is the same from run to run, so it shows what a
# change to the code bought even on a noisy machine.
#
#   bash bench/instructions.sh --data DIR PATH...
#
# DIR is a data folder (make one with `bash bench/run.sh seed --data DIR`);
# each PATH is a page with its query, for example /customers/1/edit. Needs
# valgrind (Debian package "valgrind") and build-bench/bench/wagbury_probe
# (built by bench/run.sh). Each page is run in-process, signed in as the
# first administrator, 20 and 120 times; the difference over 100 is the
# count of one request, without start-up.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != "--data" ] || [ $# -lt 3 ]; then
  echo "usage: bash bench/instructions.sh --data DIR PATH..." >&2
  exit 2
fi
data=$2
shift 2
command -v valgrind >/dev/null 2>&1 || {
  echo "bench/instructions.sh: valgrind is missing (sudo apt-get install valgrind)" >&2
  exit 2
}
probe=build-bench/bench/wagbury_probe
[ -x "$probe" ] || {
  echo "bench/instructions.sh: $probe is missing; run bash bench/run.sh once, or build the target" >&2
  exit 2
}

count() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$probe" --data "$data" --path "$1" --count "$2" 2>&1 |
    awk '/Collected :/ { print $4 }'
}

for page in "$@"; do
  few=$(count "$page" 20)
  many=$(count "$page" 120)
  printf '%-50s %12d instructions per request\n' "$page" $(((many - few) / 100))
done
