# The lab's speed section, sourced by lab-vm.sh inside the machine (busybox sh). For each kit
# size in /lab/speed/sizes (MiB of each of the three system drives' image) it runs pairs, one
# after the other in this boot: the program's unattended run on a fresh hostlink player, then
# the kernel's own path over the same USB/IP disk for the same number of bytes (dd with
# O_DIRECT, and sg_dd with SG_IO, both at 64 KiB per command, write then read). It prints each
# pair and, per size, the median and range of the ratios beside their goals. It checks only
# that the runs completed; a figure never fails the lab.
#
# Figures:
#   write+verify / (dd write + dd read)   the program's write steps of the three drives and its
#                                         verify step against dd moving the same bytes
#   write+verify / (sg_dd write + read)   the same against SG_IO from a tool
#   whole run / (waits + kernel transfer) the whole run against the waits the run must make
#                                         (a virtual-time run of the same kit on the simulated
#                                         computer counts them) plus dd's time for the bytes
#   CPU per 64 KiB command                the program's CPU during write and verify, per command
#                                         (beside dd's, which is nearly all the kernel's own)
speed_sizes=$(cat /lab/speed/sizes 2>/dev/null || echo "5 20")
speed_pairs=$(cat /lab/speed/pairs 2>/dev/null || echo 3)
DD=/usr/local/bin/dd; [ -x $DD ] || DD=dd
# "T CPU STATUS" of a timed command -> T, -> CPU
first() { echo "$1" | awk '{print $1}'; }
second() { echo "$1" | awk '{print $2}'; }
# Median, lowest and highest of the numbers on standard input: "median (low-high)".
spread() { sort -n | awk '{v[NR]=$1} END{if(NR==0){print "-"; exit} m=(NR%2)?v[(NR+1)/2]:(v[NR/2]+v[NR/2+1])/2; printf "%.3f (%.3f-%.3f, %d pairs)", m, v[1], v[NR], NR}'; }
# Seconds of the write steps and of the verify step, and the CPU spent in them, from the
# stamped progress lines "T CPU [ nn%] Step": each step lasts until the next line; the system
# drives are the ones written before the verify step.
phases() {  # stamped-file -> "write_s verify_s cpu_s"
  awk '
    /^END / { next }
    over { next }
    { t=$1; c=$2; if (open!="") { d=t-st; dc=c-sc; if (open=="w") { w+=d; cw+=dc } else { v+=d; cw+=dc; over=1 }; open="" }
      if (over) next
      if ($0 ~ /\] Writing: /) { open="w"; st=t; sc=c } else if ($0 ~ /\] Verifying/) { open="v"; st=t; sc=c } }
    END { printf "%.3f %.3f %.3f\n", w, v, cw }' "$1"
}
# A hostlink player with older firmware whose system drives fit the kit (made here: its disk is
# large and sparse).
speed_player() {  # dir size
  lab_mkplayer --system-size $(($2 * 1048576)) $1 heron hostlink /lab/speed/old-firmware.sb /lab/speed/old-updater.sb >/dev/null
}
# (busybox sh has no local variables: the names here are kept apart from lab-vm.sh's.)
speed_run() {  # size pair
  s=$1; sp=$2; p=spd-$s-$sp
  rm -rf /tmp/p/$p; speed_player /tmp/p/$p $s || { echo "  speed $s MiB pair $sp: no player"; return 1; }
  serve $p
  sleep 3
  mkdir -p /tmp/spdkit-$s; cp /lab/speed/$s/firmware.sb /lab/speed/$s/updater.sb /tmp/spdkit-$s/
  ( cd /tmp/spdkit-$s && timeout ${QV_RUN_TIMEOUT:-900} lab_speed stamp qvupdater /autoall /silent --progress /log /tmp/$p.log ) >/tmp/$p.stamps
  rc=$(awk '/^END /{print $4}' /tmp/$p.stamps); [ -n "$rc" ] || rc=125
  whole=$(awk '/^END /{print $2}' /tmp/$p.stamps)
  set -- $(phases /tmp/$p.stamps); wr=$1; ve=$2; cpu=$3
  if [ "$rc" != 0 ]; then
    echo "  speed $s MiB pair $sp: the run ended with status $rc"; sed 's/^/    /' /tmp/$p.stamps | tail -8
    stop_server $p >/dev/null; rm -rf /tmp/p/$p; return 1
  fi
  wait_disk || { echo "  speed $s MiB pair $sp: the player did not come back as a disk"; stop_server $p >/dev/null; rm -rf /tmp/p/$p; return 1; }
  sleep 2
  spd_dev=/dev/$(disk)
  spd_blocks=$((s * 3 * 16))   # 64 KiB blocks: the three images
  t=$(lab_speed time $DD if=/dev/zero of=$spd_dev bs=64k count=$spd_blocks oflag=direct status=none 2>&1 | tail -1)
  ddw=$(first "$t"); ddcpu=$(second "$t")
  t=$(lab_speed time $DD if=$spd_dev of=/dev/null bs=64k count=$spd_blocks iflag=direct status=none 2>&1 | tail -1)
  ddr=$(first "$t"); ddcpu=$(echo "$ddcpu $(second "$t")" | awk '{print $1+$2}')
  sgw=-; sgr=-
  if command -v sg_dd >/dev/null; then
    sgw=$(first "$(lab_speed time sg_dd if=/dev/zero of=$spd_dev bs=512 bpt=128 count=$((spd_blocks * 128)) blk_sgio=1 2>/dev/null | tail -1)")
    sgr=$(first "$(lab_speed time sg_dd if=$spd_dev of=/dev/null bs=512 bpt=128 count=$((spd_blocks * 128)) blk_sgio=1 2>/dev/null | tail -1)")
  fi
  stop_server $p >/dev/null
  rm -rf /tmp/p/$p
  echo "  speed $s MiB pair $sp: write $wr s + verify $ve s, cpu $cpu s; dd $ddw + $ddr s, cpu $ddcpu s; sg_dd $sgw + $sgr s; whole run $whole s"
  echo "$s $sp $wr $ve $cpu $ddw $ddr $sgw $sgr $whole $ddcpu" >>/tmp/speed.pairs
}
# The waits a run of the kit must make, from a virtual-time run on the simulated computer:
# the time it skipped or waited less what it modelled as transfer (seconds).
speed_waits() {  # size
  s=$1; rm -rf /tmp/spdsim-$s; speed_player /tmp/spdsim-$s $s || { echo -; return; }
  ( cd /tmp/spdkit-$s && QVUPDATER_SIM=/tmp/spdsim-$s QVUPDATER_SIM_SPEED=0 QVUPDATER_SIM_STATS=/tmp/spdsim-$s.stats \
      timeout 300 qvupdater /autoall /silent /log /tmp/spdsim-$s.log ) >/dev/null 2>&1
  awk '$1=="waiting_ms"{w=$2} $1=="skipped_ms"{k=$2} $1=="transfer_us"{t=$2} END{if (w=="") print "-"; else printf "%.3f\n", (w+k)/1000 - t/1e6}' /tmp/spdsim-$s.stats 2>/dev/null
  rm -rf /tmp/spdsim-$s
}
if ! command -v lab_speed >/dev/null || ! command -v qvupdater >/dev/null; then
  echo "SKIPPED speed: lab_speed or qvupdater is not built"
else
  : >/tmp/speed.pairs
  command -v sg_dd >/dev/null || echo "  speed: sg_dd is not in the machine (sg3-utils on the host); its figures are left out"
  echo "  speed: kits of $speed_sizes MiB per image, $speed_pairs pairs each; load: $(cat /proc/loadavg)"
  for size in $speed_sizes; do
    s=$size
    ok=0; pair=1
    while [ $pair -le $speed_pairs ]; do speed_run $s $pair && ok=$((ok+1)); pair=$((pair+1)); done
    check "speed-$s-MiB-runs-completed" [ $ok = $speed_pairs ]
    waits=$(speed_waits $s)
    grep "^$s " /tmp/speed.pairs >/tmp/speed.$s
    echo "  speed $s MiB: write+verify / (dd write + dd read):       $(awk '{print ($3+$4)/($6+$7)}' /tmp/speed.$s | spread)   goal <= 1.05"
    [ -s /tmp/speed.$s ] && [ "$(awk '{print $8}' /tmp/speed.$s | head -1)" != - ] &&
      echo "  speed $s MiB: write+verify / (sg_dd write + sg_dd read): $(awk '{print ($3+$4)/($8+$9)}' /tmp/speed.$s | spread)   (for information)"
    echo "  speed $s MiB: whole run / (waits $waits s + dd transfer):   $(awk -v w="$waits" 'w!="-"{print $10/(w+$6+$7)}' /tmp/speed.$s | spread)   goal <= 1.10"
    echo "  speed $s MiB: CPU per 64 KiB command in write+verify (ms): $(awk -v n=$((s * 3 * 16 * 2)) '{print $5*1000/n}' /tmp/speed.$s | spread)   goal <= 0.5"
    echo "  speed $s MiB: dd's CPU per 64 KiB command (ms):            $(awk -v n=$((s * 3 * 16 * 2)) '{print $11*1000/n}' /tmp/speed.$s | spread)   (the kernel's share)"
    echo "  speed $s MiB: dd per 64 KiB command (ms):                  $(awk -v n=$((s * 3 * 16 * 2)) '{print ($6+$7)*1000/n}' /tmp/speed.$s | spread)"
    echo "  speed $s MiB: program per 64 KiB command (ms):             $(awk -v n=$((s * 3 * 16 * 2)) '{print ($3+$4)*1000/n}' /tmp/speed.$s | spread)"
  done
  echo "  speed: load after: $(cat /proc/loadavg)"
fi
