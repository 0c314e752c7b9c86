# Sections of the lab about the access a desktop gives: systemd-udevd with the system's own rules
# and the rule the package installs (in /usr/lib/udev/rules.d, none written by the program), and
# a user without root who has CAP_SYS_RAWIO on the program and the groups of those rules.
# Sourced by lab-vm.sh inside the machine; uses check, serve, stop_server, wait_disk,
# wait_players, settings_kept of lab-vm.sh and the helpers of lab-usbport.sh.

# Starts udevd once; true when it runs.
start_udevd() {
  [ -e /run/udev/control ] && return 0
  command -v udevadm >/dev/null || return 1
  [ -e /usr/local/bin/systemd-udevd ] || ln -s udevadm /usr/local/bin/systemd-udevd
  mkdir -p /run/udev /etc/udev/rules.d
  grep -q '^plugdev:' /etc/group 2>/dev/null || cat >>/etc/group <<'GROUPS'
root:x:0:
disk:x:6:lab
plugdev:x:46:lab,lab2
lab:x:1000:
lab2:x:1001:
GROUPS
  grep -q '^lab:' /etc/passwd 2>/dev/null || { echo 'root:x:0:0::/root:/bin/sh' >>/etc/passwd; echo 'lab:x:1000:1000::/tmp/lab-user:/bin/sh' >>/etc/passwd
    echo 'lab2:x:1001:1001::/tmp/lab-user2:/bin/sh' >>/etc/passwd; }
  systemd-udevd --daemon >/tmp/udevd.log 2>&1 || return 1
  i=0; while [ $i -lt 40 ] && [ ! -e /run/udev/control ]; do sleep 0.25; i=$((i+1)); done
  udevadm trigger --action=add >/dev/null 2>&1
  udevadm settle --timeout=60 >/dev/null 2>&1
  [ -e /run/udev/control ]
}

# Records, while it runs, the group and mode of every node of the player's boot-ROM devices
# (recovery-class USB device, HID recovery) as udev leaves them: /tmp/rom-nodes.
watch_rom_nodes() {
  : >/tmp/rom-nodes
  while :; do
    for d in /sys/bus/usb/devices/*; do
      [ -f $d/idVendor ] && [ "$(cat $d/idVendor)" = f05a ] || continue
      case "$(cat $d/idProduct)" in 0b00) ;; *) continue;; esac
      n=/dev/bus/usb/$(printf %03d $(cat $d/busnum))/$(printf %03d $(cat $d/devnum))
      [ -e $n ] && echo "$n $(stat -c '%G %a' $n)" >>/tmp/rom-nodes
    done
    for h in /sys/class/hidraw/*; do
      [ -e "$h" ] || continue
      [ -e /dev/${h##*/} ] && echo "/dev/${h##*/} $(stat -c '%G %a' /dev/${h##*/})" >>/tmp/rom-nodes
    done
    sleep 0.2
  done
}

# 2. udev as on a desktop: the disk's node gets the system's group, /dev/disk/by-id names it,
# the boot-ROM device gets the package rule's group and mode, and the program finds the player
# through the udev daemon's events (it takes them when the daemon runs) and updates it.
section_udev() {
  check udev-daemon-runs start_udevd || return
  fresh_player udev || { echo "CHECK udev-player: FAIL"; fails=$((fails+1)); return; }
  serve udev
  check udev-enumerate wait_disk
  udevadm settle --timeout=30 >/dev/null 2>&1
  d=$(disk)
  echo "  /dev/$d: $(stat -c '%G %a' /dev/$d 2>&1)"
  ls -l /dev/disk/by-id/ 2>&1 | sed 's/^/  by-id: /'
  check udev-disk-group sh -c "[ \"\$(stat -c %G /dev/$d)\" = disk ]"
  check udev-by-id-link sh -c "ls -l /dev/disk/by-id/ | grep -q 'usb-.*-> ../../$d\$'"
  watch_rom_nodes &
  WATCH=$!
  program_run udev
  kill $WATCH 2>/dev/null
  sort -u /tmp/rom-nodes | sed 's/^/  boot-ROM node: /'
  check udev-run-exit [ $RUN_RC = 0 ]
  check udev-rom-node-group-and-mode sh -c "[ -s /tmp/rom-nodes ] && ! grep -v ' plugdev 660\$' /tmp/rom-nodes | grep -q ."
  check udev-no-rule-written-by-the-program [ ! -e /etc/udev/rules.d/70-qvupdater.rules ]
  stop_server udev
  check udev-new-versions grep -q '2\.1\.3\|2 1 3' /tmp/p/udev/player.state
}

# 3. Without root: the user "lab" (groups disk and plugdev) runs the program, which has
# CAP_SYS_RAWIO as the README's setcap line gives it, from a folder of its own with the kit.
# Without the capability the program says what is missing and touches nothing.
user_run() {  # run program [user]
  u=${3:-lab}; dir=/tmp/lab-user; [ $u = lab ] || dir=/tmp/lab-user2
  rm -f $dir/$1.log
  t0=$(now_s)
  su -s /bin/sh $u -c "cd $dir && timeout ${QV_RUN_TIMEOUT:-900} $2 /autoall /format /silent /log $dir/$1.log" \
    >/tmp/$1.stderr 2>&1
  RUN_RC=$?
  RUN_SECONDS=$(( $(now_s) - t0 ))
  sed 's/^/  stderr: /' /tmp/$1.stderr | head -8
  grep -v 'Opened firmware\|Sending\|^entry\|^\[' $dir/$1.log 2>/dev/null | tail -12 | sed 's/^/LOG /'
  echo "  qvupdater ($1, user $u) exit $RUN_RC after $RUN_SECONDS s"
}
section_nonroot() {
  check nonroot-udev-runs start_udevd || return
  # The machine's root folder comes from a private temporary folder (mode 700).
  chmod 755 /
  mkdir -p /tmp/lab-user /tmp/lab-user2 &&
    cp /usr/local/bin/firmware.sb /usr/local/bin/updater.sb /tmp/lab-user/ && chown -R 1000:1000 /tmp/lab-user &&
    cp /usr/local/bin/firmware.sb /usr/local/bin/updater.sb /tmp/lab-user2/ && chown -R 1001:1001 /tmp/lab-user2
  # A copy without the capability, and the program itself with it (README: sudo setcap ...).
  cp /usr/local/bin/qvupdater /tmp/qvupdater-nocap
  check nonroot-setcap setcap cap_sys_rawio+ep /usr/local/bin/qvupdater
  getcap /usr/local/bin/qvupdater | sed 's/^/  /'
  fresh_player nonroot || { echo "CHECK nonroot-player: FAIL"; fails=$((fails+1)); return; }
  serve nonroot
  check nonroot-enumerate wait_disk
  udevadm settle --timeout=30 >/dev/null 2>&1
  sleep 1
  user_run nonroot-nocap /tmp/qvupdater-nocap
  check nonroot-without-capability-refused [ $RUN_RC = 58 ]
  check nonroot-without-capability-says-so grep -q 'CAP_SYS_RAWIO' /tmp/nonroot-nocap.stderr
  # With the capability but without the disk group: the program says which access is missing.
  user_run nonroot-nodisk /usr/local/bin/qvupdater lab2
  check nonroot-without-disk-group-fails [ $RUN_RC != 0 ]
  check nonroot-without-disk-group-says-so sh -c "grep -q '/dev/sd' /tmp/nonroot-nodisk.stderr /tmp/lab-user2/nonroot-nodisk.log"
  udevadm monitor --udev --subsystem-match=block >/tmp/udev-monitor.log 2>&1 &
  MON=$!
  ls -l /dev/sd* | sed "s/^/  /"
  user_run nonroot /usr/local/bin/qvupdater
  kill $MON 2>/dev/null
  # The kernel's partitions changed through udev's watch of the disk, not through the program.
  grep -E 'change|add|remove' /tmp/udev-monitor.log | tail -12 | sed 's/^/  udev: /'
  check nonroot-run-exit [ $RUN_RC = 0 ]
  stop_server nonroot
  check nonroot-new-versions grep -q '2\.1\.3\|2 1 3' /tmp/p/nonroot/player.state
  check nonroot-settings-kept settings_kept nonroot
  setcap -r /usr/local/bin/qvupdater 2>/dev/null
}
