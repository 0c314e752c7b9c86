#!/usr/bin/env bash
# Prints the performance figures of the program, each with its goal and its ratio to the goal
# (a ratio above 1 misses it). Usage: bench/run-bench.sh [BUILD_DIR] [SECTION...]
# (default build/release; sections as qv_bench names them). Never fails because of a figure.
set -u
BUILD=${1:-build/release}
shift || true
BUILD=$(cd "$BUILD" 2>/dev/null && pwd) || { echo "bench: no build folder; run make bench" >&2; exit 2; }
BENCH=$BUILD/bench/qv_bench
[ -x "$BENCH" ] || { echo "bench: $BENCH is missing; build first (make release)" >&2; exit 2; }
command -v valgrind >/dev/null 2>&1 || echo "bench: valgrind is missing, the instruction counts are left out (apt-get install valgrind)"
echo "== QvUpdater benchmarks ($(basename "$BUILD") build, $(nproc) processors)"
echo
exec "$BENCH" "$BUILD" "$@"
