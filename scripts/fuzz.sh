#!/usr/bin/env bash
# `make fuzz`: builds the fuzz targets with clang's libFuzzer (address and undefined-behaviour
# sanitizers; preset "fuzz", in build/fuzz) and runs each for FUZZ_SECONDS (default 180) from its
# seed corpus in tests/fixtures/fuzz/<target>. New inputs go to build/fuzz/corpus/<target>;
# what the fuzzer finds (crash-*, leak-*, timeout-*, oom-*) goes to build/fuzz/findings/<target>,
# which `make test` then runs as regression inputs. A finding that is mended belongs in the
# target's seed folder, named finding-<what>, so that it stays a test for good.
# Usage: scripts/fuzz.sh [TARGET...]   (default: every target). Exits 1 when something was found.
set -uo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${FUZZ_SECONDS:-180}
if ! command -v clang++ >/dev/null 2>&1; then
    echo "fuzz: clang is not installed (apt-get install -y clang); nothing was fuzzed." >&2
    echo "      make test still runs every target over its seeds and past findings." >&2
    exit 2
fi
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
cmake --preset fuzz >/dev/null || { echo "fuzz: configuring build/fuzz failed" >&2; exit 2; }
cmake --build --preset fuzz -j "${JOBS:-$(nproc)}" || { echo "fuzz: building the targets failed" >&2; exit 2; }

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for bin in build/fuzz/tests/fuzz/fuzz_*; do targets+=("${bin##*/fuzz_}"); done
fi
found=()
for t in "${targets[@]}"; do
    bin=build/fuzz/tests/fuzz/fuzz_$t
    [ -x "$bin" ] || { echo "fuzz: no target $t" >&2; found+=("$t (no such target)"); continue; }
    mkdir -p "build/fuzz/corpus/$t" "build/fuzz/findings/$t"
    echo "== fuzz_$t for ${SECONDS_EACH}s"
    before=$(ls "build/fuzz/findings/$t" | wc -l)
    "$bin" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="build/fuzz/findings/$t/" "build/fuzz/corpus/$t" "tests/fixtures/fuzz/$t" \
        >"build/fuzz/$t.log" 2>&1
    status=$?
    after=$(ls "build/fuzz/findings/$t" | wc -l)
    grep -E '^stat::number_of_executed_units|^#[0-9]+ *DONE' "build/fuzz/$t.log" | tail -2
    if [ "$status" -ne 0 ] || [ "$after" -gt "$before" ]; then
        echo "   FOUND: see build/fuzz/$t.log and build/fuzz/findings/$t/"
        found+=("$t")
    fi
done
echo
if [ ${#found[@]} -gt 0 ]; then
    echo "fuzz: findings in: ${found[*]}"
    exit 1
fi
echo "fuzz: nothing found in ${#targets[@]} targets (${SECONDS_EACH}s each)"
