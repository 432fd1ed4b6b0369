#!/usr/bin/env bash
# The benchmark: how fast Wagbury CRM answers at design scale.
#
#   bash bench/run.sh [--scale 10] [--duration SECONDS] [--keep] [--only NAMES] [--data DIR] [--out DIR]
#   bash bench/run.sh seed --data DIR [--scale X]
#
# Installs what it needs (wrk and nginx come with the test packages), builds
# a Release tree in build-bench/ and runs build-bench/bench/wagbury_bench:
# a temp data folder with 20,000 customers, 30,000 dogs and 200,000
# appointments (times --scale); for ten pages the time under wrk (1 thread,
# 1 connection) set against two floors measured in the same run: the
# page's own SQL statements timed bare on a raw SQLite connection, and
# nginx serving the page's bytes as a static file; start-up of the program
# against a bare cpp-httplib server; resident memory at rest and after the
# load. Milliseconds change from machine to machine; ratios to floors taken
# on the same machine at the same time do not, so the targets are ratios.
#
# Prints a table with PASS/FAIL per target and exits 1 when one fails; the
# table (text, TSV, JSON) and each page's statements stay in
# build-bench/bench/runs/<time>/. Never run by scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$(date +%s)

# Only the table goes to standard output; the steps report on standard error.
bash scripts/install-deps.sh --test >&2
for tool in wrk nginx; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || {
    echo "bench/run.sh: $tool is missing after the install step" >&2
    exit 2
  }
done

# The desktop window is not needed: the program runs in browser mode here.
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DWAGBURY_WINDOW=OFF >/dev/null
cmake --build build-bench --target wagburycrm wagbury_bench wagbury_bare_server -j"$(nproc)" >&2

command=run
if [ "${1:-}" = "seed" ] || [ "${1:-}" = "run" ]; then
  command=$1
  shift
fi
set +e
build-bench/bench/wagbury_bench "$command" "$@"
status=$?
set -e
echo "bench/run.sh: done in $(($(date +%s) - started)) s (exit status $status)" >&2
exit "$status"
