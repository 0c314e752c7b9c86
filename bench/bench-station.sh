#!/usr/bin/env bash
# Production-line station in real time (QVUPDATER_SIM_SPEED=1): the wall time of updating 1, 8
# and 32 emulated players at once on one high-speed hub (bus 1), whose bandwidth the players
# share, against one player and against the time the shared bus itself needs for their bytes;
# and the station's own CPU while it waits for players. Prints the figures and their goals;
# never fails on a figure.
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

# The bus time used on bus 1 of a simulated computer so far, in seconds (the second 64-bit word
# of its bus file).
bus_seconds() {
    local file=$1/.qvsim-bus-1
    [ -f "$file" ] || { echo 0; return; }
    od -An -t u8 -j 8 -N 8 "$file" | awk '{ print $1 / 1e6 }'
}

# One --station --once over n freshly made players on bus 1; prints the wall seconds and the
# bus seconds.
run_players() {
    local n=$1 dir=$work/players-$1
    mkdir -p "$dir"
    for i in $(seq 1 "$n"); do "$qvsim" create "$dir/p$i" --port "1-$i" >/dev/null; done
    local start end status=0
    start=$(now)
    (cd "$work" && QVUPDATER_SIM="$dir" QVUPDATER_SIM_SPEED=1 "$qvupdater" --station --once --logs "logs-$n" 2>/dev/null) ||
        status=$?
    end=$(now)
    [ "$status" = 0 ] || echo "  (the run over $n players ended with status $status)" >&2
    awk -v a="$start" -v b="$end" -v bus="$(bus_seconds "$dir")" 'BEGIN { print b - a, bus }'
}

read -r one one_bus < <(run_players 1)
read -r eight eight_bus < <(run_players 8)
read -r many many_bus < <(run_players 32)
printf 'station, 1 player (real time): %.1f s, of which the bus carries data %.2f s\n' "$one" "$one_bus"
for n in 8 32; do
    if [ "$n" = 8 ]; then wall=$eight bus=$eight_bus; else wall=$many bus=$many_bus; fi
    printf 'station, %d players on one hub against 1: %.1f s against %.1f s = %.2fx; the shared bus needs %.1f s for their bytes: %.2fx of that\n' \
        "$n" "$wall" "$one" "$(awk -v a="$wall" -v b="$one" 'BEGIN { print a / b }')" "$bus" \
        "$(awk -v a="$wall" -v b="$bus" 'BEGIN { print (b > 0 ? a / b : 0) }')"
done
# What 32 players cannot beat: the bus's time for all their bytes, or one player's own time
# when the bus is not what holds them up.
floor=$(awk -v bus="$many_bus" -v one="$one" 'BEGIN { print (bus > one ? bus : one) }')
printf 'station, 32 players on one hub: %.1f s against %.1f s (the larger of the bus time and one update) = %.2fx   (goal <= 1.1x)\n' \
    "$many" "$floor" "$(awk -v a="$many" -v b="$floor" 'BEGIN { print a / b }')"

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
