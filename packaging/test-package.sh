#!/usr/bin/env bash
# The Debian packages as a user meets them: lintian over both; then, in a fresh Debian 12 root
# (mmdebstrap --variant=minbase bookworm), installed with apt, used (qvupdater --help as root
# and as a user, qvsim create and show, an unattended update of a simulated player with the kit
# in the package's data folder) and removed again. The packages are also built a second time in
# another folder and compared byte for byte.
#   packaging/test-package.sh BUILD_DIR        (run by `make package-test`)
# Where this machine cannot make a root (not root, no mmdebstrap, no mirror) the root part is
# skipped with a message saying why.
set -euo pipefail
build=${1:-build/release}
shopt -s nullglob
program=("$build"/qvupdater_*.deb)
tools=("$build"/qvupdater-tools_*.deb)
if [ ${#program[@]} -ne 1 ] || [ ${#tools[@]} -ne 1 ]; then
    echo "package-test: expected one qvupdater and one qvupdater-tools package in $build (run make package)" >&2
    exit 1
fi
fail() { echo "package-test: FAILED: $*" >&2; exit 1; }
step() { echo "package-test: $*"; }

step "lintian ${program[0]##*/} ${tools[0]##*/}"
if command -v lintian >/dev/null; then
    lintian_out=$(lintian --fail-on error "${program[0]}" "${tools[0]}") || { echo "$lintian_out"; fail "lintian reports errors"; }
    [ -z "$lintian_out" ] || echo "$lintian_out"
    # The programs run as root: Debian's hardening is not optional for them.
    if grep -q 'hardening-' <<<"$lintian_out"; then fail "lintian reports missing hardening"; fi
    step "lintian: no errors, no hardening warnings ($(grep -c '^W:' <<<"$lintian_out" || true) warnings)"
else
    fail "lintian is not installed (scripts/install-deps.sh package-test)"
fi

# Reproducible: the same source built again in another folder gives the same packages, byte
# for byte (no build time, no build folder in them).
if [ "${QV_SKIP_REBUILD:-0}" != 1 ]; then
    step "building the packages a second time, in another folder"
    # Beside the first build, at the same depth: sources below the build folder's parent are
    # named relative to it (../../src/...), as in the first build.
    again=$(realpath "$(mktemp -d "$(dirname "$build")/rebuild.XXXXXX")")
    cmake --preset release -B "$again" >"$again.log" 2>&1 || { tail -n 20 "$again.log"; fail "the second configure failed"; }
    cmake --build "$again" -j "${QV_JOBS:-4}" >>"$again.log" 2>&1 || { tail -n 20 "$again.log"; fail "the second build failed"; }
    (cd "$again" && cpack -G DEB >>"$again.log" 2>&1) || { tail -n 20 "$again.log"; fail "the second cpack failed"; }
    for deb in "${program[0]}" "${tools[0]}"; do
        cmp -s "$deb" "$again/${deb##*/}" || fail "${deb##*/} differs between two builds (the second is in $again)"
    done
    step "two builds gave byte-identical packages"
    rm -rf "$again" "$again.log"
fi

skip() { echo "package-test: SKIPPED the fresh root: $*"; exit 0; }
[ "$(id -u)" -eq 0 ] || skip "making a root and entering it needs root"
command -v mmdebstrap >/dev/null || skip "mmdebstrap is not installed"
command -v unshare >/dev/null || skip "unshare is not available"

# The host's Debian mirror (the first one its apt sources name).
mirror=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | grep -v security | head -n1 || true)
[ -n "$mirror" ] || mirror=$(sed -n 's/^deb \(\[[^]]*\] \)\?\([^ ]*\) bookworm .*/\2/p' /etc/apt/sources.list 2>/dev/null | head -n1 || true)
[ -n "$mirror" ] || mirror=http://deb.debian.org/debian

# The root is made once and kept as a tar beside the packages.
cache="$build/package-test/bookworm-minbase.tar"
if [ ! -s "$cache" ]; then
    mkdir -p "${cache%/*}"
    step "making a minimal Debian 12 root from $mirror"
    # mmdebstrap tells the format from the name: the file being made ends in .tar too.
    part="${cache%.tar}.part.tar"
    if ! mmdebstrap --quiet --variant=minbase --mode=root bookworm "$part" "$mirror" >"$cache.log" 2>&1; then
        rm -rf "$part"
        tail -n 5 "$cache.log" >&2 || true
        skip "mmdebstrap could not make a root (see $cache.log)"
    fi
    mv "$part" "$cache"
fi

work=$(mktemp -d /tmp/qvupdater-package-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
root="$work/root"
mkdir -p "$root"
tar -C "$root" -xf "$cache"
cp "${program[0]}" "${tools[0]}" "$root/tmp/"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true

# Everything inside the root runs in a mount namespace of its own, so /proc and /dev go away
# with it whatever happens.
cat >"$root/tmp/inside.sh" <<'INSIDE'
set -euo pipefail
fail() { echo "package-test: FAILED (in the root): $*" >&2; exit 1; }
export DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8
apt-get update -qq
# Rules a program wrote before the package came: an older one's under the package's name (it
# would hide the package's) and this one's own; an administrator's rule of another name stays.
mkdir -p /etc/udev/rules.d
printf '%s\n' '# Gives the firmware updater access to the player in its recovery modes.' \
    '# Installed by the updater; it may be removed when no player needs recovering.' >/etc/udev/rules.d/70-qvupdater.rules
echo '# written by qvupdater' >/etc/udev/rules.d/70-qvupdater-local.rules
echo '# the administrator' >/etc/udev/rules.d/71-site.rules
apt-get install -y -qq /tmp/qvupdater_*.deb /tmp/qvupdater-tools_*.deb >/tmp/apt-install.log 2>&1 ||
    { tail -n 20 /tmp/apt-install.log; fail "apt could not install the packages"; }
echo "package-test: installed: $(dpkg-query -W -f='${Package} ${Version}; ' qvupdater qvupdater-tools)"
for f in /etc/udev/rules.d/70-qvupdater.rules /etc/udev/rules.d/70-qvupdater-local.rules; do
    [ ! -e "$f" ] || fail "$f still hides or doubles the package's rule"
done
[ -f /etc/udev/rules.d/71-site.rules ] || fail "the administrator's rule went"
# The rule the program writes when it finds none: purging the package removes it.
echo '# written by qvupdater' >/etc/udev/rules.d/70-qvupdater-local.rules

qvupdater --help >/tmp/help.txt 2>/tmp/help.err || fail "qvupdater --help exited $?"
grep -q '^Usage: qvupdater' /tmp/help.txt || fail "qvupdater --help printed no usage: $(head -c 300 /tmp/help.txt)"
grep -q -- '--progress' /tmp/help.txt || fail "the usage has no --progress"
[ ! -s /tmp/help.err ] || fail "qvupdater --help wrote to standard error: $(cat /tmp/help.err)"
# A desktop user, without privilege, reads the usage too.
useradd --create-home desk
su desk -c 'qvupdater --help' >/tmp/help-user.txt 2>&1 || fail "qvupdater --help as a user exited $?: $(head -c 300 /tmp/help-user.txt)"
grep -q '^Usage: qvupdater' /tmp/help-user.txt || fail "qvupdater --help as a user printed no usage"

qvsim create /tmp/player || fail "qvsim create exited $?"
qvsim show /tmp/player >/tmp/show-before.txt || fail "qvsim show exited $?"
grep -q '001.000.000' /tmp/show-before.txt || fail "a new player does not carry the kit's older firmware"

# The kit where a vendor's firmware package puts it; the run starts in a folder without one.
mkdir -p /usr/share/qvupdater/firmware
cp /usr/share/qvupdater/kit/firmware.sb /usr/share/qvupdater/kit/updater.sb /usr/share/qvupdater/firmware/
mkdir /tmp/work && cd /tmp/work
status=0
env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_RUNTIME_DIR QVUPDATER_SIM=/tmp/player \
    qvupdater /autoall /silent /log run.log --json result.json 2>/tmp/run.err || status=$?
[ "$status" -eq 0 ] || { tail -n 20 run.log; fail "the unattended update exited $status"; }
[ ! -s /tmp/run.err ] || fail "the unattended update wrote to standard error: $(cat /tmp/run.err)"
grep -q '\*Complete' run.log || fail "the log has no *Complete"
grep -q 'Firmware kit: /usr/share/qvupdater/firmware (001.002.000)' run.log || fail "the kit was not the package folder's"
grep -q '"status": 0' result.json || fail "result record: $(cat result.json)"
grep -q '"versionAfter": "001.002.000"' result.json || fail "result record: $(cat result.json)"
qvsim show /tmp/player >/tmp/show-after.txt
grep -q '001.002.000' /tmp/show-after.txt || fail "the player was not updated"
echo "package-test: --help, qvsim create/show and an unattended update work"

entry=/usr/share/applications/qvupdater.desktop
launcher=$(sed -n 's/^Exec=//p' "$entry")
[ -x "$launcher" ] || fail "the desktop entry starts $launcher, which is not there"
policy=/usr/share/polkit-1/actions/org.quillvex.qvupdater.policy
grep -q '/usr/bin/qvupdater' "$policy" || fail "the polkit action names another program"
# The action is the device helper's alone, and no window runs through it.
tr -d ' \n' <"$policy" | grep -q '<annotatekey="org.freedesktop.policykit.exec.argv1">--device-helper</annotate>' ||
    fail "the polkit action does not name the device helper"
! grep -q 'allow_gui' "$policy" || fail "the polkit action keeps the display for a window run as root"
! grep -q 'pkexec\|XAUTHORITY' "$launcher" || fail "the launcher still starts the window through pkexec"
# A password at every start of an active session, nothing for inactive or remote ones.
tr -d ' \n' <"$policy" | grep -q '<allow_any>no</allow_any><allow_inactive>no</allow_inactive><allow_active>auth_admin</allow_active>' ||
    fail "the polkit action's defaults: $(grep -A3 '<defaults>' "$policy")"
[ -f /usr/lib/udev/rules.d/70-qvupdater.rules ] || fail "no udev rule"
[ -f /usr/share/icons/hicolor/scalable/apps/qvupdater.svg ] || fail "no icon"
for page in qvupdater qvsim qvprobe qvmkfw; do
    [ -f /usr/share/man/man1/$page.1.gz ] || fail "no manual page $page.1"
done

rm -rf /usr/share/qvupdater/firmware
apt-get remove --purge -y -qq qvupdater qvupdater-tools >/tmp/apt-remove.log 2>&1 || fail "apt could not remove the packages"
for f in /usr/bin/qvupdater /usr/bin/qvsim /usr/bin/qvprobe /usr/bin/qvmkfw "$entry" "$launcher" \
         /usr/share/polkit-1/actions/org.quillvex.qvupdater.policy /usr/lib/udev/rules.d/70-qvupdater.rules \
         /usr/share/qvupdater /usr/share/doc/qvupdater /usr/share/doc/qvupdater-tools; do
    [ ! -e "$f" ] || fail "$f is still there after the removal"
done
[ ! -e /etc/udev/rules.d/70-qvupdater-local.rules ] || fail "the purge left the rule qvupdater wrote"
[ -f /etc/udev/rules.d/71-site.rules ] || fail "the purge removed the administrator's rule"
if dpkg-query -W -f='${Status}\n' qvupdater qvupdater-tools 2>/dev/null | grep -q installed; then
    fail "dpkg still lists the packages"
fi
echo "package-test: removed cleanly"
INSIDE

step "installing, using and removing the packages in the fresh root"
unshare --mount --fork bash -c '
    set -e
    root=$1
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    chroot "$root" /bin/bash /tmp/inside.sh
' unshare-root "$root" || fail "the packages do not install, run or go cleanly in a fresh root"
step "PASSED"
