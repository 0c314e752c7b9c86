# The lab's sections behind the machine's xHCI controller and hub, sourced by lab-vm.sh inside the
# machine (it uses check, want, disk, wait_disk, wait_no_disk, wait_mtp, volume and
# ports_of_players from there). The players are served on the host by `qvusbip redir`; this
# script plugs and unplugs them through the second serial port (hub-host.sh lists the players
# and ports: 1-4 behind the hub, at full speed; 5 a root port, at high speed).
# Sections: hub-full-hostlink hub-full-osprey hub-full-mtp hub-reset hub-never hub-hang hub-autosuspend
# hub-station hub-swap hub-speed ("hub" in /lab/only runs them all).

hub_want() { want "$1" || { [ -f /lab/only ] && tr ' ' '\n' </lab/only | grep -qx hub; }; }
# One line to the host, one line back; false unless the host answered "ok".
host() {
  echo "$*" >&3
  reply=""; read -t 30 -r reply <&3
  echo "  host: $* -> $reply"
  case "$reply" in ok*) return 0;; esac
  return 1
}
# The player's USB device name behind port N of the hub ("1-1.N"), or of root port 2 ("1-2").
# The port resets the player on port N took, and the reset packets that came for them.
hub_resets() {
  host status >/dev/null
  echo "${reply#ok }" | tr ';' '\n' | awk -v p=$1 '$1 == p { sub("resets=", "", $5); sub("reset-packets=", "", $6); print $5, $6 }'
}
hub_dev() { if [ "$1" -le 4 ]; then echo "1-1.$1"; else echo "1-2"; fi; }
# qvupdater's unattended run; its log lines go to the console as they come.
hub_run() {  # log-name -> rc in $rc
  rm -f /tmp/$1.log; : >/tmp/$1.log
  tail -f /tmp/$1.log | while read -r l; do echo "LOG $l"; done &
  HTAIL=$!
  t0=$(date +%s)
  ( cd /usr/local/bin && timeout ${QV_RUN_TIMEOUT:-900} qvupdater /autoall /format /silent /log /tmp/$1.log ); rc=$?
  t1=$(date +%s)
  sleep 1; kill $HTAIL 2>/dev/null
  echo "  qvupdater exit $rc after $((t1 - t0)) s"
}
hub_wait_mtp_gone() { i=0; while [ $i -lt 40 ]; do qvprobe 2>/dev/null | grep -q '<- a player' || return 0; sleep 0.5; i=$((i+1)); done; return 1; }
hub_unplug() {  # port
  host unplug $1
  wait_no_disk; hub_wait_mtp_gone; sleep 1
}
# The checks of a player back in hostlink mode behind its port: identity at the port, the
# volume as formatted, vfat on it.
hub_back_in_hostlink() {  # check-prefix port
  check $1-back-in-hostlink wait_disk
  sleep 2
  qvprobe >/tmp/$1.probe 2>&1; sed 's/^/  /' /tmp/$1.probe
  check $1-identity-at-port grep -q "VID_F05A&PID_0A01 .* at $(hub_dev $2)  <- the player's identity" /tmp/$1.probe
  fsck.vfat -n $(volume) >/tmp/$1.fsck 2>&1; st=$?; sed 's/^/  fsck: /' /tmp/$1.fsck | tail -3
  check $1-fsck [ $st = 0 ]
  mkdir -p /mnt/hub
  check $1-vfat-write sh -c "mount -t vfat $(volume) /mnt/hub && echo lab >/mnt/hub/lab.txt && sync && grep -q lab /mnt/hub/lab.txt && umount /mnt/hub"
}

if [ -e /dev/ttyS1 ] && { hub_want hub-full-hostlink || hub_want hub-full-osprey || hub_want hub-full-mtp ||
     hub_want hub-reset || hub_want hub-never || hub_want hub-hang || hub_want hub-autosuspend || hub_want hub-station || hub_want hub-swap ||
     hub_want hub-speed; }; then
exec 3<>/dev/ttyS1
stty -F /dev/ttyS1 raw -echo 115200
check hub-host-answers host status

# 1. Full runs behind the hub: the player leaves and arrives again behind the same hub port in
# each mode (hostlink, recovery or HID recovery, updater), at full speed.
hub_full() {  # player port expected-lines...
  p=$1; port=$2; shift 2
  hn=hub-full-run-$p
  echo "HUB-RAN hub-full-$p"
  host plug $port h-$p
  if [ $p = mtp ]; then check $hn-enumerate wait_mtp; else check $hn-enumerate wait_disk; fi
  sleep 2
  check $hn-full-speed grep -qx 12 /sys/bus/usb/devices/$(hub_dev $port)/speed
  hub_run $hn
  check $hn-exit [ $rc = 0 ]
  for line in "$@"; do check "$hn-log: $line" grep -qF "$line" /tmp/$hn.log; done
  if [ $p = mtp ]; then check $hn-back-in-mtp wait_mtp; else hub_back_in_hostlink $hn $port; fi
  hub_unplug $port
}
if hub_want hub-full-hostlink; then
  hub_full hostlink 1 "Sending ResetToRecovery(0x42) cmd to MSC device. (PASS)" "Found Player Recovery Class device." \
    "Downloading firmware to a Player Recovery Class device..." "Found Updater MSC device." "  PASS"
  # Full-speed descriptors behind the USB 1.1 hub: the kernel took the packet sizes as given.
  check hub-no-packet-size-warnings sh -c "! dmesg | grep -q 'maxpacket'"
fi
if hub_want hub-full-osprey; then
  hub_full osprey 2 "Found HID device." "Downloading firmware to a HID device..." "Found Updater MSC device." "  PASS"
fi
if hub_want hub-full-mtp; then
  hub_full mtp 3 "Found MTP device." "Sending ResetToRecovery(0x97F3) cmd to MTP device. (PASS)" "Found Updater MSC device." "  PASS"
fi

# 2. Port resets from the machine while the updater writes the firmware: the run ends with a
# status of its own (no time-out of the lab), and the next run completes.
if hub_want hub-reset; then
  echo "HUB-RAN hub-reset"
  host plug 2 h-reset
  check hub-reset-enumerate wait_disk
  sleep 2
  # The resets go out as the first image is written (the writes take about a second); each
  # one is a burst of reset packets on the bus, which the player counts once.
  ( i=0; while [ $i -lt 3000 ] && ! grep -qF "*Writing: Application Image 1" /tmp/hub-reset-1.log 2>/dev/null; do
      sleep 0.05; i=$((i+1)); done
    before=$(hub_resets 2)
    for k in 1 2 3; do lab_usbreset $(hub_dev 2) && echo "  port reset $k sent"; sleep 0.2; done
    sleep 1; echo "$before $(hub_resets 2)" >/tmp/hub-resets ) &
  RESETTER=$!
  hub_run hub-reset-1
  wait $RESETTER
  # The kernel resets the port twice for each reset it is asked for (once more after reading the
  # device descriptor); each reset may come as more than one packet.
  read -r before bpackets after apackets </tmp/hub-resets
  echo "  port resets the player took: $((after - before)), from $((apackets - bpackets)) reset packets"
  check hub-reset-each-reset-reached-player [ $((after - before)) -ge 3 ]
  check hub-reset-bursts-taken-once [ $((after - before)) -lt $((apackets - bpackets)) ]
  check hub-reset-run-ended-itself [ $rc != 124 ]
  check hub-reset-run-has-status grep -q '^\*Complete\|: \*Complete\|FAIL\|rror' /tmp/hub-reset-1.log
  sleep 3
  hub_run hub-reset-2
  check hub-reset-next-run-exit [ $rc = 0 ]
  check hub-reset-next-run-passes grep -qF "  PASS" /tmp/hub-reset-2.log
  hub_back_in_hostlink hub-reset 2
  hub_unplug 2
fi

# 3. A recovery-class piece the player never completes: the program gives up on it (the host
# controller cancels the transfer), the run ends with a clear status, and the next run completes.
if hub_want hub-never; then
  echo "HUB-RAN hub-never"
  host plug 3 h-never
  check hub-never-enumerate wait_disk
  sleep 2
  hub_run hub-never-1
  check hub-never-run-fails [ $rc != 0 ]
  check hub-never-run-ended-itself [ $rc != 124 ]
  check hub-never-run-has-status grep -q 'FAIL\|rror' /tmp/hub-never-1.log
  sleep 3
  hub_run hub-never-2
  check hub-never-next-run-exit [ $rc = 0 ]
  hub_back_in_hostlink hub-never 3
  hub_unplug 3
fi

# 3b. A vendor write the player takes and never answers, behind the hub: the kernel's time-out
# and usb-storage's reset of the port end it, the run ends with a clear status, and the next run
# completes.
if hub_want hub-hang; then
  echo "HUB-RAN hub-hang"
  host plug 3 h-hang
  check hub-hang-enumerate wait_disk
  sleep 2
  hub_run hub-hang-1
  check hub-hang-run-fails [ $rc != 0 ]
  check hub-hang-run-ended-itself [ $rc != 124 ]
  check hub-hang-run-logs-the-time-out grep -q 'Connection timed out' /tmp/hub-hang-1.log
  sleep 3
  hub_run hub-hang-2
  check hub-hang-next-run-exit [ $rc = 0 ]
  hub_back_in_hostlink hub-hang 3
  hub_unplug 3
fi

# 4. Autosuspend: the player, the hub and the bus suspend while idle, resume on the next read,
# and a whole run completes with autosuspend on.
if hub_want hub-autosuspend; then
  echo "HUB-RAN hub-autosuspend"
  host plug 4 h-suspend
  check hub-autosuspend-enumerate wait_disk
  sleep 2
  d=$(hub_dev 4); b=$(disk)
  for f in /sys/bus/usb/devices/$d/power /sys/bus/usb/devices/1-1/power /sys/bus/usb/devices/usb1/power; do
    echo auto >$f/control; echo 500 >$f/autosuspend_delay_ms 2>/dev/null
  done
  echo 500 >/sys/block/$b/device/power/autosuspend_delay_ms; echo auto >/sys/block/$b/device/power/control
  suspended() { grep -qx suspended /sys/bus/usb/devices/$1/power/runtime_status; }
  wait_suspended() { i=0; while [ $i -lt 60 ]; do suspended $1 && return 0; sleep 0.5; i=$((i+1)); done; return 1; }
  check hub-autosuspend-player-suspends wait_suspended $d
  check hub-autosuspend-hub-suspends wait_suspended 1-1
  echo "  runtime status: player $(cat /sys/bus/usb/devices/$d/power/runtime_status), hub $(cat /sys/bus/usb/devices/1-1/power/runtime_status), bus $(cat /sys/bus/usb/devices/usb1/power/runtime_status)"
  check hub-autosuspend-read-resumes dd if=/dev/$b of=/dev/null bs=4096 count=16 iflag=direct
  hub_run hub-autosuspend
  check hub-autosuspend-run-exit [ $rc = 0 ]
  # The player that came back after the run suspends again (its new device keeps the setting of
  # its bus only; the hub's and the bus's stay).
  check hub-autosuspend-hub-suspends-after-run wait_suspended 1-1
  hub_unplug 4
fi

# 5. A station of five players: four behind the hub (one fails a vendor write) and one on a root
# port at high speed, updated side by side on their ports.
if hub_want hub-station; then
  echo "HUB-RAN hub-station"
  host plug 1 s-hostlink; host plug 2 s-faulty; host plug 3 s-osprey; host plug 4 s-mtp; host plug 5 s-root
  check hub-station-five-players-enumerate wait_players 5
  sleep 2
  check hub-station-root-port-high-speed grep -qx 480 /sys/bus/usb/devices/1-2/speed
  ports=$(ports_of_players | tr '\n' ',' | sed 's/,$//')
  echo "  station ports: $ports"
  ( cd /usr/local/bin && timeout ${QV_RUN_TIMEOUT:-900} qvupdater --station --once --ports "$ports" --logs /tmp/hub-line ) 2>&1 | sed 's/^/  station: /'
  sed 's/^/  record: /' /tmp/hub-line/results.jsonl
  check hub-station-five-records [ "$(wc -l </tmp/hub-line/results.jsonl)" = 5 ]
  check hub-station-four-succeeded [ "$(grep -c '"status": 0,' /tmp/hub-line/results.jsonl)" = 4 ]
  check hub-station-new-versions [ "$(grep -c '"versionAfter": "002.001' /tmp/hub-line/results.jsonl)" = 4 ]
  check hub-station-fault-reported sh -c "grep -v '\"status\": 0,' /tmp/hub-line/results.jsonl | grep -q '\"status\": [1-9]'"
  for port in 1 2 3 4 5; do host unplug $port; done
  sleep 2
fi
# 5b. A station that keeps running while the line works: four players on the hub, one of them
# failing; once their records are in, the first player is unplugged and another one plugged into
# its port, which the station updates too. Ctrl-C then ends the station.
if hub_want hub-swap; then
  echo "HUB-RAN hub-swap"
  host plug 1 w-a; host plug 2 w-faulty; host plug 3 w-b; host plug 4 w-c
  check hub-swap-four-players-enumerate wait_players 4
  sleep 2
  ports=$(ports_of_players | tr '\n' ',' | sed 's/,$//')
  echo "  station ports: $ports"
  records() { [ -f /tmp/swap-line/results.jsonl ] && wc -l </tmp/swap-line/results.jsonl || echo 0; }
  wait_records() { i=0; while [ $i -lt 600 ]; do [ "$(records)" -ge "$1" ] && return 0; sleep 1; i=$((i+1)); done; return 1; }
  ( cd /usr/local/bin && exec qvupdater --station --ports "$ports" --logs /tmp/swap-line ) >/tmp/swap-station.txt 2>&1 &
  SWAP=$!
  check hub-swap-four-records wait_records 4
  # Well after the first player's own final reset: this is a new player in that port.
  sleep 5
  host unplug 1; wait_players_gone() { i=0; while [ $i -lt 60 ]; do [ "$(ports_of_players | wc -l)" -le 3 ] && return 0; sleep 0.5; i=$((i+1)); done; return 1; }
  check hub-swap-first-player-gone wait_players_gone
  sleep 2
  host plug 1 w-d
  check hub-swap-fifth-record wait_records 5
  kill -INT $SWAP; i=0; while kill -0 $SWAP 2>/dev/null && [ $i -lt 120 ]; do sleep 1; i=$((i+1)); done
  wait $SWAP; st=$?
  echo "  station exit $st"; sed 's/^/  station: /' /tmp/swap-station.txt | tail -15
  sed 's/^/  record: /' /tmp/swap-line/results.jsonl
  last=$(ls -t /tmp/swap-line/*.log 2>/dev/null | head -1)
  [ -n "$last" ] && tr -d '\r' <"$last" | tail -60 | sed 's/^/  last worker: /'
  check hub-swap-station-ended [ $i -lt 120 ]
  check hub-swap-four-succeeded [ "$(grep -c '"status": 0,' /tmp/swap-line/results.jsonl)" = 4 ]
  check hub-swap-fault-reported sh -c "grep -v '\"status\": 0,' /tmp/swap-line/results.jsonl | grep -q '\"status\": [1-9]'"
  first=$(echo "$ports" | cut -d, -f1)
  check hub-swap-swapped-port-updated sh -c "tail -1 /tmp/swap-line/results.jsonl | grep -q '\"port\": \"$first\"' && tail -1 /tmp/swap-line/results.jsonl | grep -q '\"status\": 0,'"
  for port in 1 2 3 4; do host unplug $port; done
  sleep 2
fi
# 6. Throughput through the usbredir path: 16 MiB written and read back with O_DIRECT in 64 KiB
# blocks on the data volume, behind the hub (full speed) and on the root port (high speed).
# Printed only: the figures depend on the machine.
# (busybox's dd prints no rate: the machine's uptime, in hundredths of a second, times it.)
uptime_s() { cut -d' ' -f1 /proc/uptime; }
mbps() { awk -v a=$1 -v b=$2 'BEGIN { d = b - a; if (d <= 0) d = 0.01; printf "%.1f", 16 * 1.048576 / d }'; }
if hub_want hub-speed; then
  echo "HUB-RAN hub-speed"
  for port in 1 5; do
    host plug $port h-speed
    if wait_disk; then
      sleep 2
      b=$(disk)
      dd if=/dev/urandom of=/tmp/speed.in bs=65536 count=256 2>/dev/null
      t0=$(uptime_s); dd if=/tmp/speed.in of=/dev/$b bs=65536 count=256 oflag=direct 2>/dev/null
      t1=$(uptime_s); dd if=/dev/$b of=/tmp/speed.out bs=65536 count=256 iflag=direct 2>/dev/null
      t2=$(uptime_s)
      echo "SPEED usbredir $(hub_dev $port) ($(cat /sys/bus/usb/devices/$(hub_dev $port)/speed) Mbit/s):" \
        "write $(mbps $t0 $t1) MB/s, read $(mbps $t1 $t2) MB/s (16 MiB, O_DIRECT, 64 KiB blocks)"
      check hub-speed-$(hub_dev $port)-read-back cmp -s /tmp/speed.in /tmp/speed.out
      rm -f /tmp/speed.in /tmp/speed.out
    else
      check hub-speed-$(hub_dev $port)-enumerate false
    fi
    hub_unplug $port
  done
fi
host status
exec 3>&-
fi
