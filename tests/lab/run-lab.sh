#!/usr/bin/env bash
# The lab: boots a throw-away virtual machine with a real Linux kernel and drives the emulated
# players through it (USB/IP server and attach helper inside the machine; usb-storage, sd, sg,
# hidraw, usbfs and vfat of the kernel in between). One machine boot runs every scenario.
#
#   tests/lab/run-lab.sh BUILD_DIR [--from-ctest]
# Exit status: 0 all checks passed, 1 a check failed, 77 skipped (the reason is printed).
# From ctest the lab runs only with QV_LAB=1 (it takes minutes under software emulation).
# QV_LAB_BIN=DIR: take the programs from DIR first (prebuilt elsewhere).
# QV_LAB_ONLY="SECTION...": only those sections; QV_LAB_CONSOLE=FILE: keep the machine's console.
# QV_LAB_RUNVM=FILE: the virtual-machine runner to use.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-build/default}
case "$build" in /*) ;; *) build="$root/$build";; esac
from_ctest=0; [ "${2:-}" = "--from-ctest" ] && from_ctest=1
skip() { echo "SKIP: lab: $*"; exit 77; }

if [ $from_ctest = 1 ] && [ "${QV_LAB:-0}" != 1 ]; then
  skip "not requested (set QV_LAB=1 or run 'make lab'; it boots a virtual machine and takes minutes)"
fi
# QV_LAB_RUNVM=FILE: the virtual-machine runner; by default the project's own.
runvm="${QV_LAB_RUNVM:-$root/tests/lab/qvlab-vm.sh}"
[ -x "$runvm" ] || skip "no virtual-machine runner at $runvm"
if ! command -v qemu-system-x86_64 >/dev/null && [ "$(id -u)" != 0 ]; then
  skip "qemu-system-x86_64 is not installed and cannot be installed without root"
fi

find_bin() {  # name -> path or empty
  local n=$1 p
  if [ -n "${QV_LAB_BIN:-}" ] && [ -x "$QV_LAB_BIN/$n" ]; then echo "$QV_LAB_BIN/$n"; return; fi
  p=$(find "$build" -maxdepth 4 -type f -name "$n" -perm -u+x 2>/dev/null | head -1)
  echo "$p"
}
declare -A bin
for n in qvusbip qvprobe qvmkfw lab_mkplayer lab_transport lab_switch lab_fatattr lab_usbreset qvupdater; do bin[$n]=$(find_bin $n); done
for n in qvusbip qvprobe qvmkfw lab_mkplayer lab_transport; do
  [ -n "${bin[$n]}" ] || skip "$n is not built in $build"
done

work=$(mktemp -d /tmp/qvlab.XXXXXX); trap 'rm -rf "$work"' EXIT
mkdir -p "$work/old" "$work/fw" "$work/players"
mk=${bin[qvmkfw]}
"$mk" --layout new --product 1.0.0 --component 1.0.0 --size 200000 -o "$work/old/firmware.sb" &&
"$mk" --layout new --product 1.0.0 --component 1.0.0 --size 100000 --kind updater -o "$work/old/updater.sb" &&
"$mk" --layout new --product 2.1.0 --component 2.1.3 --size 300000 -o "$work/fw/firmware.sb" &&
"$mk" --layout new --product 2.1.0 --component 2.1.3 --size 120000 --kind updater -o "$work/fw/updater.sb" || { echo "FAIL: firmware files"; exit 1; }
mkp=${bin[lab_mkplayer]}
"$mkp" "$work/players/hostlink" heron hostlink "$work/old/firmware.sb" "$work/old/updater.sb" &&
"$mkp" "$work/players/faulty" heron hostlink "$work/old/firmware.sb" "$work/old/updater.sb" "error:C0/30@1=0x0107" &&
"$mkp" "$work/players/osprey" osprey hostlink "$work/old/firmware.sb" "$work/old/updater.sb" &&
"$mkp" "$work/players/mtp" heron mtp "$work/old/firmware.sb" "$work/old/updater.sb" || { echo "FAIL: player folders"; exit 1; }

args=()
for n in qvusbip qvprobe lab_transport lab_switch lab_fatattr lab_mkplayer lab_usbreset qvupdater; do [ -n "${bin[$n]}" ] && args+=(--bin "${bin[$n]}"); done
# What the machine needs inside beyond the runner's own (Debian's packages, installed on first use).
need=""
command -v udevadm >/dev/null || need="$need udev"
command -v setcap >/dev/null || need="$need libcap2-bin"
command -v fsck.vfat >/dev/null || need="$need dosfstools"
if [ -n "$need" ] && [ "$(id -u)" = 0 ]; then DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $need >/dev/null; fi
# dosfstools' checker looks at the volumes the runs formatted; it converts names through iconv's
# CP850 module (without it, it warns and falls back to a table of its own).
fsck=$(command -v fsck.vfat || true); [ -n "$fsck" ] && args+=(--bin "$fsck")
gconv=/usr/lib/x86_64-linux-gnu/gconv
for f in gconv-modules gconv-modules.cache gconv-modules.d IBM850.so; do
  [ -e "$gconv/$f" ] && args+=(--file "$gconv/$f:$gconv/$f")
done
# The sections about what a real USB port does.
args+=(--file "$root/tests/lab/lab-usbport.sh:/lab/usbport.sh")
# udev as on a desktop (Debian's udevd with the system's rules for disks and the package's rule)
# and a user without root (setcap); without them those sections are skipped.
rule=$(find "$build" -maxdepth 3 -name 70-qvupdater.rules 2>/dev/null | head -1)
udevadm=$(command -v udevadm || true)
if [ -n "$udevadm" ] && [ -n "$rule" ] && [ -f /usr/lib/udev/rules.d/60-persistent-storage.rules ]; then
  args+=(--file "$root/tests/lab/lab-access.sh:/lab/access.sh" --bin "$udevadm"
         --file "$rule:/usr/lib/udev/rules.d/70-qvupdater.rules")
  for r in 50-udev-default 60-block 60-persistent-storage; do
    args+=(--file "/usr/lib/udev/rules.d/$r.rules:/usr/lib/udev/rules.d/$r.rules")
  done
  for h in scsi_id ata_id; do
    [ -x /usr/lib/udev/$h ] && args+=(--bin /usr/lib/udev/$h --file "/usr/lib/udev/$h:/usr/lib/udev/$h")
  done
  for t in setcap getcap; do p=$(command -v $t || true); [ -n "$p" ] && args+=(--bin "$p"); done
fi
# vfat's default character set module of the machine's kernel (the runner loads only a few).
kernel=$(ls /boot/vmlinuz-* 2>/dev/null | sort -V | tail -1)
nls=$(modprobe -S "${kernel#/boot/vmlinuz-}" --show-depends nls_ascii 2>/dev/null | awk '/^insmod/{print $2}' | tail -1)
[ -n "$nls" ] && [ -f "$nls" ] && case "$nls" in *.ko) args+=(--file "$nls:/lab/nls_ascii.ko");; esac
# QV_LAB_ONLY="probe full-hostlink ...": run only those sections (see lab-vm.sh).
if [ -n "${QV_LAB_ONLY:-}" ]; then echo "$QV_LAB_ONLY" >"$work/only"; args+=(--file "$work/only:/lab/only"); fi
# The machine needs the program loader itself, which the runner's library copy leaves out.
ld=$(readlink -f /lib64/ld-linux-x86-64.so.2)
[ -f "$ld" ] && args+=(--file "$ld:/lib64/ld-linux-x86-64.so.2")
args+=(--file "$work/players:/lab/players" --file "$work/fw/firmware.sb:/usr/local/bin/firmware.sb"
       --file "$work/fw/updater.sb:/usr/local/bin/updater.sb")
# The speed section (tests/lab/lab-speed.sh): kits of QV_LAB_SPEED MiB per image (default
# "5 20"), QV_LAB_SPEED_PAIRS pairs each (default 3); dd and sg_dd (sg3-utils) of the host.
if [ -z "${QV_LAB_ONLY:-}" ] || echo " $QV_LAB_ONLY " | grep -qw speed; then
  mkdir -p "$work/speed"; echo "${QV_LAB_SPEED:-5 20}" >"$work/speed/sizes"; echo "${QV_LAB_SPEED_PAIRS:-3}" >"$work/speed/pairs"
  for s in ${QV_LAB_SPEED:-5 20}; do
    mkdir -p "$work/speed/$s"
    "$mk" --layout new --product 2.1.0 --component 2.1.3 --size $((s * 1048576)) -o "$work/speed/$s/firmware.sb" &&
    "$mk" --layout new --product 2.1.0 --component 2.1.3 --size 120000 --kind updater -o "$work/speed/$s/updater.sb" || { echo "FAIL: speed kits"; exit 1; }
  done
  # The players are made inside the machine (their disks are large and sparse).
  cp "$work/old/firmware.sb" "$work/speed/old-firmware.sb"; cp "$work/old/updater.sb" "$work/speed/old-updater.sb"
  command -v sg_dd >/dev/null || bash "$root/scripts/install-deps.sh" lab >/dev/null 2>&1 || true
  for t in "$(find_bin lab_speed)" "$(command -v dd)" "$(command -v sg_dd)"; do [ -n "$t" ] && args+=(--bin "$t"); done
  args+=(--file "$work/speed:/lab/speed" --file "$root/tests/lab/lab-speed.sh:/lab/lab-speed.sh")
fi
out="$work/console.txt"
# The hub sections: players behind the machine's xHCI controller and hub, served from here.
. "$root/tests/lab/hub-host.sh"
hub_prepare "$work" "$mk" "$mkp" || { echo "FAIL: hub player folders"; exit 1; }
args+=("${hub_args[@]}" --file "$root/tests/lab/lab-hub.sh:/lab/lab-hub.sh")
hub_start "${bin[qvusbip]}"
"$runvm" --timeout "${QV_LAB_TIMEOUT:-1800}" --mem 1536 "${args[@]}" "$root/tests/lab/lab-vm.sh" >"$out" 2>&1
st=$?
hub_finish "$mkp" >>"$out" 2>&1
[ $st = 77 ] && { grep -a '^qvlab-vm:' "$out"; skip "the virtual machine cannot run here"; }
grep -a -E '^(CHECK|SKIPPED|HUB-RAN|SPEED|  |qvusbip:|LOG )' "$out" | sed 's/\r$//'
if [ -n "${QV_LAB_CONSOLE:-}" ]; then cp "$out" "$QV_LAB_CONSOLE"; fi
fails=$(grep -a -c '^CHECK .*: FAIL' "$out")
passes=$(grep -a -c '^CHECK .*: PASS' "$out")
echo "lab: $passes passed, $fails failed (machine exit $st)"
[ "$fails" = 0 ] && [ "$passes" -gt 0 ] && [ "$st" = 0 ] && exit 0
echo "--- kernel messages of the machine:"; grep -a -E '^\[ *[0-9]' "$out" | tail -60
exit 1
