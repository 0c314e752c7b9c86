#!/usr/bin/env bash
# `make fresh-root`: a newcomer's first hour, checked. Makes a brand-new minimal Debian 12 root
# (mmdebstrap --variant=minbase bookworm, or debootstrap), clones this project into /root of it
# (the committed HEAD, no build folder), and runs there, as root in a chroot, the lines of the
# README's "## Commands" block exactly as written, then the README's example of an update.
# `make demo` must end with "Complete" and every line must succeed; nothing is installed by
# hand first.
#
# Slow (it installs the build dependencies and builds twice): not part of `make test`. Needs
# root, mount namespaces and Debian's package mirror; where the machine cannot, it says why and
# ends with status 77. The root stays in FRESH_ROOT_DIR (default build/fresh-root) for a look
# afterwards, with the log of each step beside it; it is made anew on every run.
set -uo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
DIR=${FRESH_ROOT_DIR:-$SRC/build/fresh-root}
ROOT=$DIR/root
LOGS=$DIR/logs
SUITE=bookworm

skip() {
    echo "fresh-root: SKIPPED: $*" >&2
    exit 77
}
fail() {
    echo "fresh-root: FAILED: $*" >&2
    exit 1
}

[ "$(id -u)" -eq 0 ] || skip "needs root (to make the root, mount /proc into it and chroot)"
command -v unshare >/dev/null && command -v chroot >/dev/null || skip "unshare or chroot is missing"
unshare --mount --propagation private true 2>/dev/null || skip "no mount namespace can be made here"
command -v git >/dev/null || skip "git is needed to clone the project into the root"
if ! command -v mmdebstrap >/dev/null && ! command -v debootstrap >/dev/null; then
    echo "fresh-root: installing mmdebstrap"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq mmdebstrap >/dev/null 2>&1 ||
        { apt-get update -qq >/dev/null 2>&1 && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq mmdebstrap >/dev/null 2>&1; } ||
        skip "neither mmdebstrap nor debootstrap is installed, and apt-get cannot install mmdebstrap"
fi
HEAD=$(git -C "$SRC" rev-parse HEAD) || fail "$SRC is not a git clone"
[ -z "$(git -C "$SRC" status --porcelain --untracked-files=no)" ] ||
    echo "fresh-root: note: uncommitted changes are not part of the check (it clones HEAD $HEAD)"

# The root, made anew. Mount points of an earlier run that was killed are gone with its
# namespace, so the folder can simply be removed.
rm -rf "$DIR"
mkdir -p "$LOGS"
echo "== Making a minimal Debian 12 root in $ROOT"
started=$(date +%s)
if command -v mmdebstrap >/dev/null; then
    mmdebstrap --variant=minbase --quiet "$SUITE" "$ROOT" >"$LOGS/mkroot.log" 2>&1
else
    debootstrap --variant=minbase "$SUITE" "$ROOT" >"$LOGS/mkroot.log" 2>&1
fi || skip "the root could not be made (is Debian's package mirror reachable?); see $LOGS/mkroot.log"
for tool in make git gcc cmake; do
    [ ! -x "$ROOT/usr/bin/$tool" ] || echo "fresh-root: note: the new root already has $tool"
done

echo "== Cloning $HEAD into /root/qvupdater"
git clone --quiet --no-checkout "$SRC" "$ROOT/root/qvupdater" && git -C "$ROOT/root/qvupdater" checkout --quiet "$HEAD" ||
    fail "the clone into the root failed"
[ ! -e "$ROOT/root/qvupdater/build" ] || fail "the clone has a build folder"
cp /etc/resolv.conf "$ROOT/etc/resolv.conf" 2>/dev/null

# The README's command lines, as written.
mapfile -t commands < <(awk '
    /^## Commands/ { in_section = 1; next }
    in_section && /^## / { exit }
    in_section && /^    / { started = 1; print substr($0, 5); next }
    in_section && started { exit }
' "$SRC/README.md")
[ ${#commands[@]} -gt 0 ] || fail "no command block under \"## Commands\" in the README"

# One step in the root: a mount namespace of its own with /proc, /sys, /dev and /run as a
# machine has them, a clean root environment, the source folder as the working folder.
in_root() {
    unshare --mount --propagation private --fork bash -c '
        set -e
        ROOT=$1; shift
        mount -t proc proc "$ROOT/proc"
        mount --rbind /sys "$ROOT/sys"
        mount --rbind /dev "$ROOT/dev"
        mount -t tmpfs -o mode=0755 tmpfs "$ROOT/run"
        exec chroot "$ROOT" /usr/bin/env -i HOME=/root USER=root LOGNAME=root TERM=dumb LANG=C.UTF-8 \
            PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
            /bin/bash -c "cd /root/qvupdater && $1"
    ' in-root "$ROOT" "$1"
}

n=0
for line in "${commands[@]}"; do
    n=$((n + 1))
    log=$LOGS/step$n.log
    echo "== [$n/${#commands[@]}] $line"
    t0=$(date +%s)
    in_root "$line" >"$log" 2>&1 </dev/null
    status=$?
    echo "   status $status after $(( $(date +%s) - t0 )) s; log: $log"
    tail -n 4 "$log" | sed 's/^/   | /'
    if [ "$status" -ne 0 ]; then
        tail -n 40 "$log" | sed 's/^/   | /' >&2
        fail "\"$line\" ended with status $status"
    fi
    case $line in
        "make demo"*) grep -q 'Complete' "$log" || fail "make demo did not end with \"Complete\"" ;;
        "make test"*) grep -Eq '100% tests passed' "$log" || fail "make test did not report every test passed" ;;
    esac
done

echo "== The README's example of an update"
in_root "bash tests/e2e/readme_examples.sh /root/qvupdater /root/qvupdater/build/default" >"$LOGS/example.log" 2>&1 </dev/null ||
    { tail -n 40 "$LOGS/example.log" >&2; fail "the README's example did not run as written"; }
tail -n 1 "$LOGS/example.log" | sed 's/^/   | /'

# What make test skipped in the root, for the record.
grep -h -E '^\[  SKIPPED \]|SKIPPED:|\(Skipped\)' "$LOGS"/step*.log 2>/dev/null | sort -u | sed 's/^/   skipped: /'
echo "fresh-root: PASSED in $(( $(date +%s) - started )) s: the README's commands ran as written in a new Debian 12 root"
