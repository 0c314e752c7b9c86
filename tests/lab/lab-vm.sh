# Runs inside the lab machine as root (busybox sh). Players are in /lab/players; the programs in
# /usr/local/bin with the firmware files beside qvupdater. Prints "CHECK name: PASS|FAIL" lines.
cp -a /lab/players /tmp/p
fails=0
check() { n=$1; shift; if "$@" >/dev/null 2>&1; then echo "CHECK $n: PASS"; else echo "CHECK $n: FAIL"; fails=$((fails+1)); fi; }
disk() { ls /sys/block | grep '^sd' | head -1; }
wait_disk() { i=0; while [ $i -lt 120 ]; do [ -n "$(disk)" ] && [ -e /dev/$(disk) ] && return 0; sleep 0.5; i=$((i+1)); done; return 1; }
wait_no_disk() { i=0; while [ $i -lt 40 ]; do [ -z "$(disk)" ] && return 0; sleep 0.5; i=$((i+1)); done; return 1; }
serve() { qvusbip serve /tmp/p/$1 >/tmp/$1.server.log 2>&1 & SERVER=$!; }
stop_server() { kill $SERVER 2>/dev/null; wait $SERVER 2>/dev/null; wait_no_disk; sleep 1; sed 's/^/  /' /tmp/$1.server.log; }

qvusbip attach >/tmp/attach.log 2>&1 &

# 1. The player through usb-storage and sd: qvprobe sees its letter, INQUIRY strings and USB identity.
serve hostlink
check enumerate-hostlink wait_disk
sleep 1
qvprobe >/tmp/probe.txt 2>&1; sed 's/^/  /' /tmp/probe.txt
check probe-letter grep -q '^  \[0\] sd[a-z]  *D:  *removable' /tmp/probe.txt
check probe-inquiry grep -q 'vendor "Quillvex" product "SDK Device"' /tmp/probe.txt
check probe-usb-identity grep -q "VID_F05A&PID_0A01 .*<- the player's identity" /tmp/probe.txt
stop_server hostlink

# 2. The transport: search, allocation table, and the sense of a failing vendor command.
serve faulty
check enumerate-faulty wait_disk
sleep 1
lab_transport 0107 | sed 's/^  /  /'
stop_server faulty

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
switch_run hostlink msc
switch_run osprey hid
switch_run mtp mtp

# 4. Full unattended runs on the Linux backend.
full_run() {  # player expected-lines...
  p=$1; shift
  if ! command -v qvupdater >/dev/null; then echo "SKIPPED full-run-$p: qvupdater is not built"; return; fi
  serve $p
  sleep 3
  rm -f /tmp/$p.log
  ( cd /usr/local/bin && qvupdater /autoall /format /silent /log /tmp/$p.log ); rc=$?
  echo "  qvupdater exit $rc"; sed 's/^/LOG /' /tmp/$p.log 2>/dev/null | tr -d '\r' | tail -150
  check full-run-$p-exit [ $rc = 0 ]
  for line in "$@"; do check "full-run-$p-log: $line" grep -qF "$line" /tmp/$p.log; done
  check full-run-$p-back-in-hostlink wait_disk
  sleep 2
  qvprobe >/tmp/probe-$p.txt 2>&1
  check full-run-$p-hostlink-identity grep -q "VID_F05A&PID_0A01 .*<- the player's identity" /tmp/probe-$p.txt
  d=$(disk)
  mkdir -p /mnt/$p
  if mount -t vfat /dev/${d}1 /mnt/$p 2>/dev/null || mount -t vfat /dev/$d /mnt/$p; then
    echo "CHECK full-run-$p-vfat-mount: PASS"
    check full-run-$p-vfat-write sh -c "echo lab >/mnt/$p/lab.txt && sync && grep -q lab /mnt/$p/lab.txt"
    umount /mnt/$p
  else
    echo "CHECK full-run-$p-vfat-mount: FAIL"; fails=$((fails+1))
  fi
  stop_server $p
  check full-run-$p-new-versions grep -q '2\.1\.3\|2 1 3' /tmp/p/$p/player.state
}
full_run hostlink "Sending ResetToRecovery(0x42) cmd to MSC device. (PASS)" "Found Player Recovery Class device." \
  "Downloading firmware to a Player Recovery Class device..." "Found Updater MSC device."
full_run osprey "Found HID device." "Downloading firmware to a HID device..." "Found Updater MSC device."
full_run mtp "Found MTP device." "Sending ResetToRecovery(0x97F3) cmd to MTP device. (PASS)" "Found Updater MSC device."

kill %1 2>/dev/null
echo "--- attach helper:"; sed 's/^/  /' /tmp/attach.log | tail -20
exit $fails
