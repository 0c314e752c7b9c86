#!/usr/bin/env bash
# Installs what building and testing need, from Debian's packages. Idempotent and quiet when
# everything is already present.
set -euo pipefail
pkgs=(
  build-essential cmake ninja-build ccache pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-base-dev-tools libgl1-mesa-dev
  libudev-dev libusb-1.0-0-dev libusbredirparser-dev
  dosfstools mtools fdisk
  xvfb xauth fonts-dejavu-core fonts-wqy-microhei qt6-translations-l10n
)
# With an argument only the extras of one target: `package` what building the Debian packages
# needs besides the build itself, `package-test` what their test in a fresh root needs, `bench`
# the instruction counter of the benchmarks, `lab` the virtual machine of `make lab` (qemu, the
# kernel it boots, the busybox of its root, and what builds the root) and the lab's SG_IO
# reference (sg_dd), and what its udev and no-root sections copy into the machine.
case "${1:-}" in
  package) pkgs=(dpkg-dev file) ;;
  package-test) pkgs=(mmdebstrap lintian) ;;
  bench) pkgs=(valgrind) ;;
  lab) pkgs=(qemu-system-x86 linux-image-amd64 busybox-static cpio kmod dosfstools sg3-utils udev libcap2-bin) ;;
esac
missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "install-deps: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
