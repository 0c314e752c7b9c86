# Sections of the lab about what a real USB port does to a player: a command it never answers
# (the kernel's time-out, the mass-storage driver's reset and the re-enumeration run for real),
# re-enumeration faster and slower than usual, a player that stays on the bus a moment after
# acknowledging a reset, and autosuspend. Sourced by lab-vm.sh inside the machine; each section
# is one function, called there when wanted. Uses check, serve, stop_server, wait_disk,
# settings_kept of lab-vm.sh.

# The seconds since the epoch (busybox date).
now_s() { date +%s; }

# A fresh copy of the hostlink player under NAME, with the fault rules given.
fresh_player() {  # name rule...
  n=$1; shift
  rm -rf /tmp/p/$n; cp -a /lab/players/hostlink /tmp/p/$n
  for r in "$@"; do lab_mkplayer --add-fault /tmp/p/$n "$r" || return 1; done
}
# Sets a timing of a player's saved state (the server is not running).
set_timing() {  # name key ms
  if grep -q "^timing\.$2 " /tmp/p/$1/player.state; then
    sed -i "s/^timing\.$2 .*/timing.$2 $3/" /tmp/p/$1/player.state
  else
    echo "timing.$2 $3" >>/tmp/p/$1/player.state
  fi
}
# How often a fault rule of a player's saved state has matched (its "seen" count).
rule_seen() {  # name rule
  grep "^fault $2 " /tmp/p/$1/player.state | awk '{print $3}'
}

# One unattended run of the program against the player being served; its log goes to
# /tmp/RUN.log and to the console, its exit status to $RUN_RC, its wall time to $RUN_SECONDS.
program_run() {  # run [extra options]
  run=$1; shift
  rm -f /tmp/$run.log; : >/tmp/$run.log
  tail -f /tmp/$run.log | while read -r l; do echo "LOG $l"; done &
  PTAIL=$!
  t0=$(now_s)
  ( cd /usr/local/bin && timeout ${QV_RUN_TIMEOUT:-900} qvupdater /autoall /format /silent /log /tmp/$run.log "$@" ); RUN_RC=$?
  RUN_SECONDS=$(( $(now_s) - t0 ))
  sleep 1; kill $PTAIL 2>/dev/null
  echo "  qvupdater ($run) exit $RUN_RC after $RUN_SECONDS s"
}

# The last line of a run's log without its time stamp.
last_log_line() { grep -v '^ ' /tmp/$1.log | tail -1 | sed 's/^[A-Z][a-z][a-z] [A-Z][a-z][a-z] *[0-9]* [0-9:]* [0-9]*: //'; }

# 1. A command that never completes. The player takes a vendor write (the fifth sector write of
# the firmware) and never answers it: the program's pass-through time-out (two minutes) runs
# out, the kernel aborts the command and resets the device. The run must end by itself within
# that time-out and the reset after it (README), with a status and a log line saying what
# failed, and the next run on the same player must recover everything. A READ(10) that never
# completes is retried by the kernel after its own time-out and reset: the run still completes.
section_hang() {
  fresh_player hang "hang:C1/23@5" || { echo "CHECK hang-player: FAIL"; fails=$((fails+1)); return; }
  serve hang
  check hang-enumerate wait_disk
  sleep 2
  tail -f /tmp/hang.server.log | while read -r l; do echo "  qvusbip: ${l#qvusbip: }"; done &
  HTAIL=$!
  dmesg -c >/dev/null
  program_run hang-write
  echo "  last log line: $(last_log_line hang-write)"
  check hang-write-fails sh -c "[ $RUN_RC != 0 ] && [ $RUN_RC != 124 ]"
  check hang-write-within-bound [ $RUN_SECONDS -le 200 ]
  check hang-write-log-names-failure sh -c "grep -q 'FAILED\|failed\|Error' /tmp/hang-write.log"
  check hang-write-no-pass-after-failure sh -c "! tail -3 /tmp/hang-write.log | grep -q '  PASS\$'"
  # The kernel gave up on the command and reset the device (its log, not the console's).
  dmesg | grep -i -E 'abort|reset high-speed|timing out|timed out' | tail -6 | sed 's/^/  kernel: /'
  check hang-kernel-reset-the-device sh -c "dmesg | grep -q 'reset high-speed USB device'"
  # The run's last step reset the player; with its firmware half written it boots into recovery.
  check hang-player-back wait_players 1
  sleep 2
  program_run hang-recover
  check hang-recover-exit [ $RUN_RC = 0 ]
  kill $HTAIL 2>/dev/null
  stop_server hang
  check hang-rule-fired [ "$(rule_seen hang hang:C1/23@5)" -ge 5 ]
  check hang-new-versions grep -q '2\.1\.3\|2 1 3' /tmp/p/hang/player.state
  check hang-settings-kept settings_kept hang

  fresh_player hang-read "hang:28@30" || { echo "CHECK hang-read-player: FAIL"; fails=$((fails+1)); return; }
  serve hang-read
  check hang-read-enumerate wait_disk
  sleep 2
  dmesg -c >/dev/null
  program_run hang-read
  dmesg | grep -i -E 'abort|reset high-speed|timing out|timed out' | tail -6 | sed 's/^/  kernel: /'
  check hang-read-kernel-reset-the-device sh -c "dmesg | grep -q 'reset high-speed USB device'"
  check hang-read-exit [ $RUN_RC = 0 ]
  check hang-read-within-bound [ $RUN_SECONDS -le 400 ]
  stop_server hang-read
  check hang-read-rule-fired [ "$(rule_seen hang-read hang:28@30)" -ge 30 ]
  check hang-read-new-versions grep -q '2\.1\.3\|2 1 3' /tmp/p/hang-read/player.state
  check hang-read-settings-kept settings_kept hang-read
}

# 6. Re-enumeration timing. The player comes back after each reset in 0.5 s, in 8 s, and once
# stays on the bus for a second after acknowledging the reset (then the usual 2.5 s). Each run
# completes, and the player gets exactly one reset to recovery mode: a rule that never fires
# counts them.
timing_run() {  # name key ms
  fresh_player $1 "error:C1/42@9999=0x0107" || { echo "CHECK timing-$1-player: FAIL"; fails=$((fails+1)); return; }
  set_timing $1 $2 $3
  serve $1
  check timing-$1-enumerate wait_disk
  sleep 2
  program_run timing-$1
  check timing-$1-exit [ $RUN_RC = 0 ]
  stop_server $1
  echo "  resets to recovery mode: $(rule_seen $1 'error:C1/42@9999=0x0107')"
  check timing-$1-one-reset-to-recovery [ "$(rule_seen $1 'error:C1/42@9999=0x0107')" = 1 ]
  check timing-$1-new-versions grep -q '2\.1\.3\|2 1 3' /tmp/p/$1/player.state
  check timing-$1-settings-kept settings_kept $1
}
section_timing() {
  timing_run fast reenumerationMs 500
  # Back before the program first looks: it finds the recovery device at once.
  check timing-fast-no-retry sh -c "! grep -q 'FAILED ResetToRecovery' /tmp/timing-fast.log"
  timing_run slow reenumerationMs 8000
  timing_run linger resetLeaveMs 1000
}

# 5. Autosuspend: while the program runs, every USB device of the player is set to suspend
# itself after 100 ms without traffic (power/control "auto"), through the waits after a reset,
# the settle time and the store initialisation.
autosuspend_loop() {
  while :; do
    for d in /sys/bus/usb/devices/*; do
      [ -f $d/idVendor ] && [ "$(cat $d/idVendor)" = f05a ] || continue
      t=$(cat $d/power/runtime_suspended_time 2>/dev/null)
      [ -n "$t" ] && [ "$t" -gt 0 ] && : >/tmp/suspended
      [ "$(cat $d/power/control 2>/dev/null)" = auto ] && continue
      echo 100 >$d/power/autosuspend_delay_ms 2>/dev/null
      echo auto >$d/power/control 2>/dev/null && echo "  autosuspend on ${d##*/}"
    done
    sleep 0.3
  done
}
section_autosuspend() {
  fresh_player suspend || { echo "CHECK autosuspend-player: FAIL"; fails=$((fails+1)); return; }
  serve suspend
  check autosuspend-enumerate wait_disk
  rm -f /tmp/suspended
  autosuspend_loop &
  SUSP=$!
  sleep 2
  program_run autosuspend
  kill $SUSP 2>/dev/null
  check autosuspend-exit [ $RUN_RC = 0 ]
  check autosuspend-player-was-suspended [ -e /tmp/suspended ]
  stop_server suspend
  check autosuspend-new-versions grep -q '2\.1\.3\|2 1 3' /tmp/p/suspend/player.state
  check autosuspend-settings-kept settings_kept suspend
}

# 4. Another disk and renamed disks. A plain USB stick (a FAT image, no vendor commands) is on
# the bus before the player, so the player is not the first disk; while the program waits for
# the player to come back as a disk after a reset, a second stick is plugged in and the first
# one pulled out. The program updates the player under its new name, sends the sticks neither
# a vendor command nor a write (their servers log every one), and their images stay as they were.
make_stick() {  # image label
  dd if=/dev/zero of=$1 bs=1024 count=8192 2>/dev/null && mkdosfs -n $2 $1 >/dev/null 2>&1 || return 1
  mkdir -p /mnt/stick && mount -o loop -t vfat $1 /mnt/stick || return 1
  echo "a file of $2" >/mnt/stick/readme.txt; st=$?
  umount /mnt/stick
  cp $1 $1.before
  return $st
}
plug_stick() {  # image port -> STICK_SERVER STICK_ATTACH
  qvusbip stick $1 --port $2 >$1.server.log 2>&1 & STICK_SERVER=$!
  qvusbip attach --port $2 >$1.attach.log 2>&1 & STICK_ATTACH=$!
}
disk_count() { ls /sys/block | grep -c '^sd'; }
wait_disks() {  # count
  i=0; while [ $i -lt 120 ]; do [ "$(disk_count)" -ge $1 ] && return 0; sleep 0.5; i=$((i+1)); done; return 1
}
section_sticks() {
  make_stick /tmp/stick1.img STICKONE && make_stick /tmp/stick2.img STICKTWO ||
    { echo "CHECK sticks-images: FAIL"; fails=$((fails+1)); return; }
  plug_stick /tmp/stick1.img 3250; S1=$STICK_SERVER; A1=$STICK_ATTACH
  check sticks-first-stick-enumerates wait_disks 1
  sleep 1
  echo "  first stick: $(ls /sys/block | grep '^sd' | tr '\n' ' ')"
  fresh_player renamed || { echo "CHECK sticks-player: FAIL"; fails=$((fails+1)); return; }
  serve renamed
  check sticks-player-enumerates wait_disks 2
  sleep 2
  qvprobe >/tmp/probe-sticks.txt 2>&1; sed 's/^/  /' /tmp/probe-sticks.txt
  # While the program waits for the player's updater disk, the second stick comes and the first goes.
  ( i=0
    while [ $i -lt 1200 ] && ! grep -q 'for a new Drive to mount' /tmp/sticks.log 2>/dev/null; do sleep 0.2; i=$((i+1)); done
    plug_stick /tmp/stick2.img 3251
    echo "$STICK_SERVER $STICK_ATTACH" >/tmp/stick2.pids
    sleep 1
    kill $A1 $S1 2>/dev/null
    echo "  (second stick plugged in, first one pulled out)" ) &
  SWAP=$!
  program_run sticks
  wait $SWAP 2>/dev/null
  check sticks-run-exit [ $RUN_RC = 0 ]
  check sticks-swapped-during-the-run grep -q 'import' /tmp/stick2.img.server.log
  echo "  disks after the run: $(ls /sys/block | grep '^sd' | tr '\n' ' ')"
  kill $(cat /tmp/stick2.pids 2>/dev/null) 2>/dev/null
  stop_server renamed
  check sticks-new-versions grep -q '2\.1\.3\|2 1 3' /tmp/p/renamed/player.state
  check sticks-settings-kept settings_kept renamed
  for k in 1 2; do  # (check uses n)
    sed 's/^/  stick'$k': /' /tmp/stick$k.img.server.log | grep -v 'import\|serving' | head -20
    check sticks-no-vendor-command-to-stick$k sh -c "! grep -q 'vendor command' /tmp/stick$k.img.server.log"
    check sticks-no-write-to-stick$k sh -c "! grep -q 'WRITE' /tmp/stick$k.img.server.log"
    check sticks-image$k-unchanged cmp -s /tmp/stick$k.img /tmp/stick$k.img.before
  done
}
