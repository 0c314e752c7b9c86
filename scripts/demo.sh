#!/usr/bin/env bash
# An unattended update of a freshly created emulated player: shows the player's versions before
# and after, and the run's result. Usage: scripts/demo.sh [BUILD_DIR]  (default build/release)
# Exits with the updater's exit status.
set -u

BUILD=${1:-build/release}
BUILD=$(cd "$BUILD" 2>/dev/null && pwd) || { echo "demo: no build folder $1" >&2; exit 2; }
QVUPDATER=$BUILD/bin/qvupdater
QVSIM=$BUILD/tools/qvsim/qvsim
KIT=$BUILD/kit
for f in "$QVUPDATER" "$QVSIM" "$KIT/firmware.sb" "$KIT/updater.sb"; do
    [ -e "$f" ] || { echo "demo: $f is missing; build first (make release)" >&2; exit 2; }
done

DEMO=$(mktemp -d "${TMPDIR:-/tmp}/qvupdater-demo.XXXXXX")
PLAYER=$DEMO/player
WORK=$DEMO/work
LOG=$WORK/updater_log.txt
mkdir -p "$WORK"
cp "$KIT/firmware.sb" "$KIT/updater.sb" "$WORK/"

echo "== Creating an emulated player with older firmware in $PLAYER"
"$QVSIM" create "$PLAYER" >/dev/null || { echo "demo: qvsim create failed" >&2; exit 2; }

echo
echo "== Before the update"
"$QVSIM" show "$PLAYER"

echo
echo "== Running: qvupdater /autoall /silent /log $LOG"
(
    cd "$WORK" &&
    env -u DISPLAY -u WAYLAND_DISPLAY QVUPDATER_SIM="$PLAYER" "$QVUPDATER" /autoall /silent /log "$LOG"
) 2> >(grep -v '^QStandardPaths:' >&2)
STATUS=$?

echo
echo "== After the update"
"$QVSIM" show "$PLAYER"

echo
if [ "$STATUS" -eq 0 ] && grep -q '\*Complete' "$LOG"; then
    echo "== Result: Complete (exit status 0)"
else
    echo "== Result: the update failed with exit status $STATUS; the log's last lines:"
    tail -n 15 "$LOG" 2>/dev/null
fi
echo "   Log: $LOG"
exit "$STATUS"
