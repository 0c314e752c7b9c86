#!/usr/bin/env bash
# The lab's virtual machine: boots Debian's kernel with a busybox root in qemu, runs one script
# inside it as root and exits with the script's exit status (125 when the machine did not report
# one, 77 when something it needs is missing; the missing Debian package is named).
#
#   qvlab-vm.sh [--bin FILE]... [--file SRC:DEST]... [--mem MIB] [--timeout S]
#               [--usb-dir DIR --hub-ports N --root-ports M] SCRIPT
#
#   --bin FILE       copy an executable (static or dynamic) to /usr/local/bin with every shared
#                    library it needs and the program loader (Qt programs also get the offscreen
#                    platform plugin)
#   --file SRC:DEST  copy a file or folder to DEST inside the machine
#   --usb-dir DIR    give the machine an xHCI controller and put the sockets of its usb-redir
#                    ports in DIR: with --hub-ports N, a hub on root port 1 with usb-redir devices
#                    on its ports 1..N (DIR/hub1.sock ...), with --root-ports M, usb-redir devices
#                    on root ports 2..M+1 (DIR/root1.sock ...), and DIR/control.sock, the
#                    machine's second serial port (/dev/ttyS1 inside). A host-side program
#                    (qvusbip redir) serves the sockets; they exist once qemu has started.
#   SCRIPT           run by the machine's busybox sh; /dev, /proc, /sys, /tmp are mounted, the
#                    loopback interface is up, the USB, storage, HID and vfat modules are loaded
#
# QV_LAB_ACCEL=kvm|tcg: the accelerator (default tcg).
set -euo pipefail
bins=(); files=(); mem=1024; tmo=600; usbdir=""; hubports=0; rootports=0
while [ $# -gt 1 ]; do
  case "$1" in
    --bin) bins+=("$2"); shift 2;;
    --file) files+=("$2"); shift 2;;
    --mem) mem=$2; shift 2;;
    --timeout) tmo=$2; shift 2;;
    --usb-dir) usbdir=$2; shift 2;;
    --hub-ports) hubports=$2; shift 2;;
    --root-ports) rootports=$2; shift 2;;
    *) break;;
  esac
done
script=${1:?usage: qvlab-vm.sh [options] SCRIPT}

# What the machine needs from the host, by the Debian package that provides it.
missing=""
command -v qemu-system-x86_64 >/dev/null || missing="$missing qemu-system-x86"
[ -x /bin/busybox ] && /bin/busybox --list >/dev/null 2>&1 || missing="$missing busybox-static"
kernel=$(ls /boot/vmlinuz-* 2>/dev/null | sort -V | tail -1 || true)
[ -n "$kernel" ] || missing="$missing linux-image-amd64"
command -v cpio >/dev/null || missing="$missing cpio"
command -v modprobe >/dev/null && command -v depmod >/dev/null || missing="$missing kmod"
if [ -n "$missing" ]; then
  echo "qvlab-vm: missing Debian package(s):$missing (scripts/install-deps.sh lab installs them)"
  exit 77
fi
if file -L "$(command -v busybox 2>/dev/null || echo /bin/busybox)" 2>/dev/null | grep -q 'dynamically linked'; then
  echo "qvlab-vm: /bin/busybox is not the static one: install busybox-static"; exit 77
fi
[ -r "$kernel" ] || { echo "qvlab-vm: $kernel is not readable (Debian installs it for root only)"; exit 77; }
K=${kernel#/boot/vmlinuz-}
[ -d "/lib/modules/$K" ] || { echo "qvlab-vm: no modules for $K: install linux-image-$K"; exit 77; }

root=$(mktemp -d /tmp/qvlab-root.XXXXXX)
trap 'rm -rf "$root" "$root.cpio.gz"' EXIT
mkdir -p "$root"/{bin,sbin,etc,proc,sys,dev,tmp,run,mnt,lab,usr/local/bin,lib64,lib/modules/$K}
cp /bin/busybox "$root/bin/busybox"
for a in $(/bin/busybox --list); do [ -e "$root/bin/$a" ] || ln -s busybox "$root/bin/$a"; done

# Modules, each with what it depends on; the machine loads them in this order.
modules="usbcore xhci-pci xhci-hcd usbip-core vhci-hcd usb-storage sd_mod sg hid usbhid hid-generic
         vfat nls_cp437 nls_iso8859-1 nls_ascii nls_utf8 loop"
for m in $modules; do
  for f in $(modprobe -S "$K" --show-depends "$m" 2>/dev/null | awk '/^insmod/{print $2}'); do
    rel=${f#/lib/modules/$K/}
    mkdir -p "$root/lib/modules/$K/$(dirname "$rel")"
    cp -n "$f" "$root/lib/modules/$K/$rel"
  done
done
cp /lib/modules/$K/modules.{order,builtin,builtin.modinfo} "$root/lib/modules/$K/" 2>/dev/null || true
depmod -b "$root" "$K"

# An executable with the libraries it loads: ldd lists them for a dynamic one (the loader without
# "=>"), nothing for a static one.
copy_exe() {
  local f=$1 dest=$2 lib
  mkdir -p "$root$(dirname "$dest")"
  cp -L "$f" "$root$dest"
  ldd "$f" 2>/dev/null | awk '/=> \//{print $3} /^[ \t]*\//{print $1}' | while read -r lib; do
    [ -e "$root$lib" ] || { mkdir -p "$root$(dirname "$lib")"; cp -L "$lib" "$root$lib"; }
  done
}
ld=$(readlink -f /lib64/ld-linux-x86-64.so.2 2>/dev/null || true)
[ -f "$ld" ] && cp -L "$ld" "$root/lib64/ld-linux-x86-64.so.2"
for b in ${bins[@]+"${bins[@]}"}; do
  copy_exe "$b" "/usr/local/bin/$(basename "$b")"
  if ldd "$b" 2>/dev/null | grep -q libQt6Gui; then
    plug=$(dirname "$(ldd "$b" | awk '/libQt6Gui/{print $3}')")/qt6/plugins/platforms/libqoffscreen.so
    [ -f "$plug" ] && copy_exe "$plug" /usr/local/lib/qt6/plugins/platforms/libqoffscreen.so
  fi
done
for pair in ${files[@]+"${files[@]}"}; do
  src=${pair%%:*}; dst=${pair#*:}
  mkdir -p "$root$(dirname "$dst")"; cp -a "$src" "$root$dst"
done
cp "$script" "$root/lab/run"
cat >"$root/init" <<INIT
#!/bin/sh
mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev; mount -t tmpfs tmp /tmp
mkdir -p /dev/pts /dev/shm; mount -t devpts devpts /dev/pts; mount -t tmpfs shm /dev/shm
ip link set lo up 2>/dev/null || ifconfig lo 127.0.0.1 up
for m in $(echo $modules); do modprobe \$m 2>/dev/null; done
export PATH=/usr/local/bin:/bin:/sbin QT_PLUGIN_PATH=/usr/local/lib/qt6/plugins QT_QPA_PLATFORM=offscreen HOME=/tmp
cd /tmp; sh /lab/run; echo "LAB-EXIT: \$?"
sync; poweroff -f
INIT
chmod +x "$root/init"
( cd "$root" && find . | cpio -o -H newc 2>/dev/null | gzip -1 ) >"$root.cpio.gz"

# Software emulation by default: a nested KVM (a build machine that is itself a virtual
# machine) may hang the guest kernel early, and the lab's waits are made for tcg's pace.
accel=${QV_LAB_ACCEL:-tcg}
cpu=max; [ "$accel" = kvm ] && cpu=host
usb=()
if [ -n "$usbdir" ]; then
  mkdir -p "$usbdir"
  usb+=(-device qemu-xhci,id=xhci)
  if [ "$hubports" -gt 0 ]; then
    usb+=(-device usb-hub,bus=xhci.0,port=1)
    for i in $(seq 1 "$hubports"); do
      usb+=(-chardev "socket,id=hub$i,path=$usbdir/hub$i.sock,server=on,wait=off"
            -device "usb-redir,chardev=hub$i,bus=xhci.0,port=1.$i")
    done
  fi
  for i in $(seq 1 "$rootports"); do
    usb+=(-chardev "socket,id=root$i,path=$usbdir/root$i.sock,server=on,wait=off"
          -device "usb-redir,chardev=root$i,bus=xhci.0,port=$((i + 1))")
  done
  usb+=(-chardev "socket,id=control,path=$usbdir/control.sock,server=on,wait=off"
        -serial chardev:control)
fi
out=$(mktemp /tmp/qvlab-console.XXXXXX)
set +e
timeout "$tmo" qemu-system-x86_64 -accel "$accel" -cpu "$cpu" -m "$mem" -smp 2 -nographic -no-reboot -nic none \
  -serial mon:stdio ${usb[@]+"${usb[@]}"} -kernel "$kernel" -initrd "$root.cpio.gz" -append "console=ttyS0 quiet panic=-1" \
  </dev/null 2>&1 | tee "$out" | grep -a -v -E '^\s*$'
st=$(grep -a -o 'LAB-EXIT: [0-9]*' "$out" | tail -1 | awk '{print $2}')
rm -f "$out"
exit "${st:-125}"
