#!/usr/bin/env bash
# The README's example of an update of an emulated player ("Running the program"), run as a
# reader copies it: the lines of its first indented block, in one shell, from a source folder
# whose build/default is the build (lines marked "(on a desktop)" need a window and are left
# out). Passes when the run says "exit status 0" and the player shows the new versions.
# Usage: readme_examples.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
SRC=$(cd "$1" && pwd) || exit 2
BUILD=$(cd "$2" && pwd) || exit 2
block=$(awk '
    /^## Running the program/ { in_section = 1; next }
    in_section && /^## / { exit }
    in_section && /^    / { started = 1; print substr($0, 5); next }
    in_section && started { exit }
' "$SRC/README.md" | grep -v '(on a desktop)')
[ -n "$block" ] || { echo "readme: no example block under \"## Running the program\"" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/qv-readme.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/tmp"
# The example starts in the source folder; a build elsewhere is shown there as build/default.
HERE=$SRC
if [ "$BUILD" != "$SRC/build/default" ]; then
    HERE=$WORK/src
    mkdir -p "$HERE/build"
    ln -s "$BUILD" "$HERE/build/default"
fi
echo "== the README's example, from $HERE:"
printf '%s\n' "$block" | sed 's/^/   $ /'
out=$(cd "$HERE" && env -u DISPLAY -u WAYLAND_DISPLAY TMPDIR="$WORK/tmp" bash -c "$block" 2>&1)
status=$?
printf '%s\n' "$out" | sed 's/^/   | /'
fail=0
grep -q '^exit status 0$' <<<"$out" || { echo "readme: the update did not say \"exit status 0\"" >&2; fail=1; }
[ "$(grep -c '001\.002\.000' <<<"$out")" -ge 3 ] || { echo "readme: the player does not show 001.002.000 after the run" >&2; fail=1; }
grep -q '001\.000\.000' <<<"$out" || { echo "readme: the player did not show its older versions first" >&2; fail=1; }
[ "$status" -eq 0 ] || { echo "readme: the example ended with status $status" >&2; fail=1; }
[ "$fail" -eq 0 ] && echo "readme: the example ran as written"
exit "$fail"
