#!/usr/bin/env bash
# cmake --install into a prefix other than the configured one: the program and every tool are
# installed, every installed file that names a path names one of that prefix, and the installed
# qvsim and qvupdater work together from there.
set -euo pipefail
build=$1
top=$(mktemp -d /tmp/qv-install-test.XXXXXX)
trap 'rm -rf "$top"' EXIT
prefix="$top/opt/qv updater"  # a blank in the path as well
fail() { echo "FAILED: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$top/install.log" 2>&1 || { cat "$top/install.log"; fail "cmake --install"; }

for f in bin/qvupdater bin/qvsim bin/qvprobe bin/qvmkfw libexec/qvupdater/qvupdater-launcher; do
    [ -x "$prefix/$f" ] || fail "$f is not installed as a program"
done
for f in share/applications/qvupdater.desktop share/polkit-1/actions/org.quillvex.qvupdater.policy \
         lib/udev/rules.d/70-qvupdater.rules share/icons/hicolor/scalable/apps/qvupdater.svg \
         share/qvupdater/kit/firmware.sb share/qvupdater/kit/updater.sb share/qvupdater/kit/firmware-old.sb \
         share/man/man1/qvupdater.1.gz share/man/man1/qvsim.1.gz share/man/man1/qvprobe.1.gz share/man/man1/qvmkfw.1.gz; do
    [ -f "$prefix/$f" ] || fail "$f is not installed"
done

entry="$prefix/share/applications/qvupdater.desktop"
grep -qxF "Exec=$prefix/libexec/qvupdater/qvupdater-launcher" "$entry" || fail "desktop entry: $(grep Exec "$entry")"
grep -qxF "TryExec=$prefix/bin/qvupdater" "$entry" || fail "desktop entry: $(grep TryExec "$entry")"
grep -qF "exe=\"$prefix/bin/qvupdater\"" "$prefix/libexec/qvupdater/qvupdater-launcher" || fail "the launcher starts another program"
grep -qF ">$prefix/bin/qvupdater</annotate>" "$prefix/share/polkit-1/actions/org.quillvex.qvupdater.policy" ||
    fail "the polkit action names another program"
# The window runs as the user: the launcher starts no pkexec, the action is the device helper's.
! grep -q 'pkexec\|XAUTHORITY' "$prefix/libexec/qvupdater/qvupdater-launcher" || fail "the launcher starts the window through pkexec"
grep -qF '"org.freedesktop.policykit.exec.argv1">--device-helper</annotate>' "$prefix/share/polkit-1/actions/org.quillvex.qvupdater.policy" ||
    fail "the polkit action is not the device helper's"
! grep -q 'allow_gui' "$prefix/share/polkit-1/actions/org.quillvex.qvupdater.policy" || fail "the polkit action keeps the display"
zcat "$prefix/share/man/man1/qvsim.1.gz" | grep -qF "$prefix/share/qvupdater/kit" || fail "qvsim.1 names another kit"
# No installed text names the configured prefix (or any other).
for f in "$entry" "$prefix/libexec/qvupdater/qvupdater-launcher" "$prefix/share/polkit-1/actions/org.quillvex.qvupdater.policy"; do
    ! grep -q '/usr/local\|/usr/bin' "$f" || fail "$f names a path outside the prefix: $(grep '/usr/local\|/usr/bin' "$f")"
done
for page in qvupdater qvsim qvprobe qvmkfw; do
    ! zcat "$prefix/share/man/man1/$page.1.gz" | grep -q '/usr/local' || fail "$page.1 names /usr/local"
done

# The installed tools work from the prefix: qvsim finds the kit beside it, qvupdater updates.
player="$top/player"
"$prefix/bin/qvsim" create "$player" || fail "installed qvsim create"
"$prefix/bin/qvsim" show "$player" | grep -q '001.000.000' || fail "installed qvsim show"
mkdir "$top/work"
cp "$prefix/share/qvupdater/kit/firmware.sb" "$prefix/share/qvupdater/kit/updater.sb" "$top/work/"
(cd "$top/work" && env -u DISPLAY -u WAYLAND_DISPLAY QVUPDATER_SIM="$player" "$prefix/bin/qvupdater" /autoall /silent /log run.log) ||
    fail "installed qvupdater exited $?"
"$prefix/bin/qvsim" show "$player" | grep -q '001.002.000' || fail "the player was not updated"
echo "cmake --install into $prefix: all installed, paths of the prefix, the installed programs work"
