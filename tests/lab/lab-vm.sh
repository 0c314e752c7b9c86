# Runs inside the lab machine as root (busybox sh). Players are in /lab/players; the programs in
# /usr/local/bin with the firmware files beside qvupdater. Prints "CHECK name: PASS|FAIL" lines.
# /lab/only, when present, names the sections to run (probe transport switch full-hostlink
# full-osprey full-mtp station speed hang timing autosuspend sticks udev nonroot, and the hub
# sections); otherwise all run.
cp -a /lab/players /tmp/p
fails=0
check() { n=$1; shift; if "$@" >/dev/null 2>&1; then echo "CHECK $n: PASS"; else echo "CHECK $n: FAIL"; fails=$((fails+1)); fi; }
want() { [ ! -f /lab/only ] || grep -qw "$1" /lab/only; }
disk() { ls /sys/block | grep '^sd' | head -1; }
wait_disk() { i=0; while [ $i -lt 120 ]; do [ -n "$(disk)" ] && [ -e /dev/$(disk) ] && return 0; sleep 0.5; i=$((i+1)); done; return 1; }
wait_no_disk() { i=0; while [ $i -lt 40 ]; do [ -z "$(disk)" ] && return 0; sleep 0.5; i=$((i+1)); done; return 1; }
serve() { qvusbip serve /tmp/p/$1 >/tmp/$1.server.log 2>&1 & SERVER=$!; }
stop_server() { kill $SERVER 2>/dev/null; wait $SERVER 2>/dev/null; wait_no_disk; sleep 1; sed 's/^/  /' /tmp/$1.server.log; }
# The settings drive still holds the content written into it when the player was made.
settings_kept() { lab_mkplayer --settings-kept /tmp/p/$1; }
wait_mtp() { i=0; while [ $i -lt 60 ]; do qvprobe >/tmp/probe-mtp.txt 2>&1; grep -q 'manufacturer "Quillvex" .*vid_f05a&pid_0a01' /tmp/probe-mtp.txt && return 0; sleep 0.5; i=$((i+1)); done; return 1; }
# The data volume of the served player: its first partition, or the whole disk.
volume() { d=$(disk); if [ -e /dev/${d}1 ]; then echo /dev/${d}1; else echo /dev/$d; fi; }

# vfat's default character set; a real system loads it on demand. The machine's start loads it
# when its kernel has it as a module; only a missing one is loaded here.
if [ ! -d /sys/module/nls_ascii ]; then
  if [ -f /lab/nls_ascii.ko ]; then insmod /lab/nls_ascii.ko || echo "  insmod nls_ascii failed"; else echo "  no nls_ascii module"; fi
fi
# The sections about what a real USB port does (lab-usbport.sh).
[ -f /lab/usbport.sh ] && . /lab/usbport.sh
# The sections about udev and a user without root (lab-access.sh).
[ -f /lab/access.sh ] && . /lab/access.sh
qvusbip attach >/tmp/attach.log 2>&1 &
ATTACH=$!

# 1. The player through usb-storage and sd: qvprobe sees its letter, INQUIRY strings and USB identity.
if want probe; then
  serve hostlink
  check enumerate-hostlink wait_disk
  sleep 1
  qvprobe >/tmp/probe.txt 2>&1; sed 's/^/  /' /tmp/probe.txt
  check probe-letter grep -q '^  \[0\] sd[a-z]  *D:  *removable' /tmp/probe.txt
  check probe-inquiry grep -q 'vendor "Quillvex" product "SDK Device"' /tmp/probe.txt
  check probe-usb-identity grep -q "VID_F05A&PID_0A01 .*<- the player's identity" /tmp/probe.txt
  stop_server hostlink
fi

# 2. The transport: search, allocation table, and the sense of a failing vendor command.
if want transport; then
  serve faulty
  check enumerate-faulty wait_disk
  sleep 1
  lab_transport 0107
  stop_server faulty
fi

# 3. Mode switching through the kernel with the backend's services (fresh copies of the players).
switch_run() {  # player how
  if ! command -v lab_switch >/dev/null; then echo "SKIPPED switch-$2: lab_switch is not built"; return; fi
  rm -rf /tmp/p/s-$1; cp -a /lab/players/$1 /tmp/p/s-$1
  serve s-$1
  [ $2 = mtp ] || check switch-$2-enumerate wait_disk
  sleep 1
  lab_switch $2 /usr/local/bin/updater.sb
  stop_server s-$1
}
if want switch; then
  switch_run hostlink msc
  switch_run osprey hid
  switch_run mtp mtp
fi

# 4. Full unattended runs on the Linux backend. With "hds" the player's data volume gets two
# protected files first, through the kernel's vfat: lab.hds hidden (the save must keep it, and its
# hidden attribute) and plain.hds visible (not saved, so the format removes it).
put_hds() {  # player
  wait_disk || return 1
  sleep 1
  mkdir -p /mnt/hds
  mount -t vfat $(volume) /mnt/hds || return 1
  echo "protected content" >/mnt/hds/lab.hds && echo "visible" >/mnt/hds/plain.hds &&
    lab_fatattr set /mnt/hds/lab.hds 22 && lab_fatattr get /mnt/hds/lab.hds | grep -q 22
  st=$?
  umount /mnt/hds
  return $st
}
full_run() {  # name player hds|-  expected-lines...   (checks are named after NAME)
  run=$1; p=$2; hds=$3; shift 3
  if ! command -v qvupdater >/dev/null; then echo "SKIPPED full-run-$p: qvupdater is not built"; return; fi
  serve $p
  if [ $hds = hds ]; then check full-run-$run-hds-prepared put_hds $p; else sleep 3; fi
  rm -f /tmp/$run.log; : >/tmp/$run.log
  tail -f /tmp/$run.log | while read -r l; do echo "LOG $l"; done &
  TAIL=$!
  tail -f /tmp/$p.server.log | while read -r l; do echo "  qvusbip: ${l#qvusbip: }"; done &
  STAIL=$!
  ( cd /usr/local/bin && timeout ${QV_RUN_TIMEOUT:-900} qvupdater /autoall /format /silent /log /tmp/$run.log ); rc=$?
  sleep 1; kill $TAIL $STAIL 2>/dev/null
  echo "  qvupdater exit $rc"
  check full-run-$run-exit [ $rc = 0 ]
  for line in "$@"; do check "full-run-$run-log: $line" grep -qF "$line" /tmp/$run.log; done
  if [ $p = mtp ]; then
    # An MTP player boots its new firmware back into MTP mode; its data volume is not a disk there.
    check full-run-$run-back-in-mtp wait_mtp
    sed 's/^/  /' /tmp/probe-mtp.txt
    stop_server $p
    check full-run-$run-new-versions grep -q '2\.1\.3\|2 1 3' /tmp/p/$p/player.state
    check full-run-$run-settings-kept settings_kept $p
    return
  fi
  check full-run-$run-back-in-hostlink wait_disk
  sleep 2
  qvprobe >/tmp/probe-$run.txt 2>&1; sed 's/^/  /' /tmp/probe-$run.txt
  check full-run-$run-hostlink-identity grep -q "VID_F05A&PID_0A01 .*<- the player's identity" /tmp/probe-$run.txt
  # The volume as the program formatted it, before anything else mounts it.
  fsck.vfat -n $(volume) >/tmp/fsck-$run.txt 2>&1; st=$?; sed 's/^/  fsck: /' /tmp/fsck-$run.txt | tail -4
  check full-run-$run-fsck [ $st = 0 ]
  mkdir -p /mnt/$p
  if mount -t vfat $(volume) /mnt/$p; then
    echo "CHECK full-run-$run-vfat-mount: PASS"
    ls -la /mnt/$p | sed 's/^/  /'
    check full-run-$run-vfat-write sh -c "echo lab >/mnt/$p/lab.txt && sync && grep -q lab /mnt/$p/lab.txt"
    if [ $hds = hds ]; then
      check full-run-$run-hds-restored grep -qx "protected content" /mnt/$p/lab.hds
      a=$(lab_fatattr get /mnt/$p/lab.hds 2>&1); echo "  lab.hds attributes: $a"
      check full-run-$run-hds-hidden-kept sh -c "[ \$(( 0x$a & 0x02 )) = 2 ]"
      check full-run-$run-hds-visible-not-kept [ ! -e /mnt/$p/plain.hds ]
      check full-run-$run-hds-local-folder-removed [ ! -e /usr/local/bin/HDS ]
    fi
    umount /mnt/$p
  else
    echo "CHECK full-run-$run-vfat-mount: FAIL"; fails=$((fails+1))
  fi
  stop_server $p
  check full-run-$run-new-versions grep -q '2\.1\.3\|2 1 3' /tmp/p/$p/player.state
  check full-run-$run-settings-kept settings_kept $p
}
# The first run meets the player's table with its updater drive, which the product's table does
# not have: the media is erased whole. The second run on the same player keeps the Janus drive
# and saves and restores the protected files.
if want full-hostlink; then
  full_run hostlink hostlink - "Sending ResetToRecovery(0x42) cmd to MSC device. (PASS)" "Found Player Recovery Class device." \
    "Downloading firmware to a Player Recovery Class device..." "Found Updater MSC device." \
    "Erasing entire media INCLUDING the Janus drive." "  PASS"
  full_run hostlink-again hostlink hds "Sending ResetToRecovery(0x42) cmd to MSC device. (PASS)" "Found Updater MSC device." \
    "Saving the HDS." "Erasing entire media EXCEPT for the Janus drive." "Restoring the HDS."
fi
if want full-osprey; then
  full_run osprey osprey - "Found HID device." "Downloading firmware to a HID device..." "Found Updater MSC device."
fi
if want full-mtp; then
  full_run mtp mtp - "Found MTP device." "Sending ResetToRecovery(0x97F3) cmd to MTP device. (PASS)" "Found Updater MSC device."
fi

# 5. The production-line station: four players served at once (one of them with a device error),
# updated side by side by `qvupdater --station --once` on their ports; a fifth player on a port
# outside --ports must not get a single vendor command (any would disconnect it).
ports_of_players() { qvprobe 2>/dev/null | sed -n 's/^  port \([0-9.-]*\) .*<- a player$/\1/p' | sort; }
wait_players() {  # count
  i=0; while [ $i -lt 120 ]; do [ "$(ports_of_players | wc -l)" -ge "$1" ] && return 0; sleep 0.5; i=$((i+1)); done; return 1
}
if want station; then
  if ! command -v qvupdater >/dev/null; then echo "SKIPPED station: qvupdater is not built"; else
    mkdir -p /tmp/p/line
    for n in hostlink faulty osprey mtp; do rm -rf /tmp/p/line/$n; cp -a /lab/players/$n /tmp/p/line/$n; done
    # The faulty player's own rule hits a query the run gets past; this one fails a vendor write.
    lab_mkplayer --add-fault /tmp/p/line/faulty "error:C1@3=0x0107"
    qvusbip serve /tmp/p/line >/tmp/line.server.log 2>&1 & LINE=$!
    check station-four-players-enumerate wait_players 4
    sleep 2
    ports=$(ports_of_players | tr '\n' ',' | sed 's/,$//')
    echo "  station ports: $ports"
    rm -rf /tmp/p/outsider; cp -a /lab/players/hostlink /tmp/p/outsider
    lab_mkplayer --add-fault /tmp/p/outsider disconnect:C0@1 && lab_mkplayer --add-fault /tmp/p/outsider disconnect:C1@1
    cp /tmp/p/outsider/player.state /tmp/outsider.before
    qvusbip serve /tmp/p/outsider --port 3241 >/tmp/outsider.server.log 2>&1 & OUTSIDER=$!
    qvusbip attach --port 3241 >/tmp/attach-outsider.log 2>&1 & ATTACH2=$!
    check station-outsider-enumerates wait_players 5
    sleep 2
    ( cd /usr/local/bin && timeout ${QV_RUN_TIMEOUT:-900} qvupdater --station --once --ports "$ports" --logs /tmp/line-logs ) 2>&1 | sed 's/^/  station: /'
    rc=$?
    sed 's/^/  record: /' /tmp/line-logs/results.jsonl
    check station-four-records [ "$(wc -l </tmp/line-logs/results.jsonl)" = 4 ]
    check station-three-succeeded [ "$(grep -c '"status": 0,' /tmp/line-logs/results.jsonl)" = 3 ]
    check station-new-versions [ "$(grep -c '"versionAfter": "002.001' /tmp/line-logs/results.jsonl)" = 3 ]
    check station-fault-reported sh -c "grep -v '\"status\": 0,' /tmp/line-logs/results.jsonl | grep -q '\"status\": [1-9]'"
    kill $OUTSIDER $ATTACH2 2>/dev/null; wait $OUTSIDER 2>/dev/null
    kill $LINE 2>/dev/null; wait $LINE 2>/dev/null
    sleep 1
    sed 's/^/  /' /tmp/line.server.log | tail -20
    for n in hostlink osprey mtp; do check station-settings-kept-$n settings_kept line/$n; done
    # The failed player's settings are on it still, or in the state folder under its identity
    # for its next run, wherever that is.
    check station-settings-kept-faulty sh -c "lab_mkplayer --settings-kept /tmp/p/line/faulty || ls /var/lib/qvupdater/players/*/settings.bin"
    check station-no-command-outside-ports cmp -s /tmp/outsider.before /tmp/p/outsider/player.state
  fi
fi

# 6. Speed against the kernel's own path (tests/lab/lab-speed.sh).
if want speed && [ -f /lab/lab-speed.sh ]; then . /lab/lab-speed.sh; fi

# The sections behind the xHCI controller and hub, when the machine has them.
[ -f /lab/lab-hub.sh ] && . /lab/lab-hub.sh

# 6-8. What a real USB port does (lab-usbport.sh).
if command -v qvupdater >/dev/null && [ -f /lab/usbport.sh ]; then
  want hang && section_hang
  want timing && section_timing
  want autosuspend && section_autosuspend
  want sticks && section_sticks
fi
# 9-10. udev and a user without root (lab-access.sh); udevd stays up from here on.
if command -v qvupdater >/dev/null && [ -f /lab/access.sh ]; then
  want udev && section_udev
  want nonroot && section_nonroot
fi

kill $ATTACH 2>/dev/null
echo "--- attach helper:"; sed 's/^/  /' /tmp/attach.log | tail -20
exit $fails
