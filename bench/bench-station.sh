#!/usr/bin/env bash
# Production-line station in real time (QVUPDATER_SIM_SPEED=1): the wall time of updating eight
# emulated players at once against updating one, and the station's own CPU while it waits for
# players. Prints the figures and their goals; never fails on a figure.
#   bench/bench-station.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build/default}
build=$(cd "$build" && pwd)
qvupdater=$build/bin/qvupdater
qvsim=$build/tools/qvsim/qvsim
work=$(mktemp -d /tmp/qv-bench-station-XXXXXX)
trap 'rm -rf "$work"' EXIT
cp "$build/kit/firmware.sb" "$build/kit/updater.sb" "$work/"

now() { date +%s.%N; }

# One --station --once over n freshly made players; prints the wall seconds.
run_players() {
    local n=$1 dir=$work/players-$1
    mkdir -p "$dir"
    for i in $(seq 1 "$n"); do "$qvsim" create "$dir/p$i" --port "1-$i" >/dev/null; done
    local start end
    start=$(now)
    (cd "$work" && QVUPDATER_SIM="$dir" QVUPDATER_SIM_SPEED=1 "$qvupdater" --station --once --logs "logs-$n" 2>/dev/null) ||
        echo "  (the run over $n players ended with status $?)" >&2
    end=$(now)
    awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}

one=$(run_players 1)
eight=$(run_players 8)
ratio=$(awk -v a="$eight" -v b="$one" 'BEGIN { print a / b }')
printf 'station, 8 players against 1 (real time): %.1f s against %.1f s = %.2fx   (goal <= 1.25x)\n' "$eight" "$one" "$ratio"

# Idle: a station with no player for 10 s; its user and system ticks from /proc.
mkdir -p "$work/empty"
(cd "$work" && QVUPDATER_SIM="$work/empty" QVUPDATER_SIM_SPEED=1 exec "$qvupdater" --station --logs logs-idle 2>/dev/null) &
pid=$!
sleep 1
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
t0=$(ticks)
start=$(now)
sleep 10
t1=$(ticks)
end=$(now)
kill -INT "$pid"
wait "$pid" 2>/dev/null || true
hz=$(getconf CLK_TCK)
share=$(awk -v t0="$t0" -v t1="$t1" -v hz="$hz" -v a="$start" -v b="$end" 'BEGIN { print (t1 - t0) / hz / (b - a) * 100 }')
printf 'station idle, waiting for players: %.2f %% of one core   (goal <= 0.5 %%)\n' "$share"
