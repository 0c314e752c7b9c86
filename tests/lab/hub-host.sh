# The host's side of the lab's hub sections, sourced by run-lab.sh: the players that sit behind
# the machine's xHCI controller and hub, served by `qvusbip redir` on the usb-redir sockets, and
# the checks of what the runs left in their folders once the machine has ended.
#
# Ports of the machine (see qvlab-vm.sh): 1-4 on the hub's ports 1.1-1.4 (full speed), 5 on a
# root port (high speed). The machine plugs players into them through its second serial port
# (lab-hub.sh), only once it has booted.
hub_ports=4
hub_root_ports=1

# hub_prepare WORK MKFW MKPLAYER -> player folders in WORK/hub, runner arguments in hub_args
hub_prepare() {
  local w=$1 mkp=$3
  hub_dir=$w/hub; hub_usb=$w/usb
  mkdir -p "$hub_dir" "$hub_usb"
  local fw=$w/old/firmware.sb up=$w/old/updater.sb
  "$mkp" "$hub_dir/h-hostlink" heron hostlink "$fw" "$up" &&
  "$mkp" "$hub_dir/h-osprey" osprey hostlink "$fw" "$up" &&
  "$mkp" "$hub_dir/h-mtp" heron mtp "$fw" "$up" &&
  "$mkp" "$hub_dir/h-reset" heron hostlink "$fw" "$up" &&
  "$mkp" "$hub_dir/h-never" heron hostlink "$fw" "$up" "recovery-never@3" &&
  "$mkp" "$hub_dir/h-hang" heron hostlink "$fw" "$up" "hang:C1/23@5" &&
  "$mkp" "$hub_dir/h-suspend" heron hostlink "$fw" "$up" &&
  "$mkp" "$hub_dir/h-speed" heron hostlink "$fw" "$up" &&
  "$mkp" "$hub_dir/s-hostlink" heron hostlink "$fw" "$up" &&
  "$mkp" "$hub_dir/s-faulty" heron hostlink "$fw" "$up" "error:C1@3=0x0107" &&
  "$mkp" "$hub_dir/s-osprey" osprey hostlink "$fw" "$up" &&
  "$mkp" "$hub_dir/s-mtp" heron mtp "$fw" "$up" &&
  "$mkp" "$hub_dir/s-root" heron hostlink "$fw" "$up" &&
  "$mkp" "$hub_dir/w-a" heron hostlink "$fw" "$up" &&
  "$mkp" "$hub_dir/w-faulty" heron hostlink "$fw" "$up" "error:C1@3=0x0107" &&
  "$mkp" "$hub_dir/w-b" osprey hostlink "$fw" "$up" &&
  "$mkp" "$hub_dir/w-c" heron hostlink "$fw" "$up" &&
  "$mkp" "$hub_dir/w-d" heron hostlink "$fw" "$up" || return 1
  hub_args=(--usb-dir "$hub_usb" --hub-ports $hub_ports --root-ports $hub_root_ports)
}

# hub_start QVUSBIP: serves the hub's players on the sockets qemu is about to create.
hub_start() {
  local socks=() i
  for i in $(seq 1 $hub_ports); do socks+=(--socket "$hub_usb/hub$i.sock:full"); done
  for i in $(seq 1 $hub_root_ports); do socks+=(--socket "$hub_usb/root$i.sock"); done
  "$1" redir "$hub_dir" "${socks[@]}" --control "$hub_usb/control.sock" --wait 60 >"$hub_usb/redir.log" 2>&1 &
  hub_pid=$!
}

# hub_finish MKPLAYER: waits for the server (it ends with the machine), prints its log and the
# checks of the players' folders.
hub_finish() {
  local mkp=$1 i=0 st p
  while kill -0 $hub_pid 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
  kill $hub_pid 2>/dev/null; wait $hub_pid; st=$?
  sed 's/^/  redir: /' "$hub_usb/redir.log"
  # Only the sections the machine ran have something to check.
  # (The machine's console ends its lines with a carriage return.)
  ran() { tr -d '\r' <"$out" | grep -a -q -x "HUB-RAN $1"; }
  hcheck() { local n=$1; shift; if "$@" >/dev/null 2>&1; then echo "CHECK $n: PASS"; else echo "CHECK $n: FAIL"; fi; }
  hcheck hub-server-ended-cleanly [ "$st" = 0 ]
  for p in hostlink osprey mtp; do
    ran hub-full-$p || continue
    hcheck hub-full-run-$p-new-versions grep -q '2\.1\.3\|2 1 3' "$hub_dir/h-$p/player.state"
    hcheck hub-full-run-$p-settings-kept "$mkp" --settings-kept "$hub_dir/h-$p"
  done
  if ran hub-full-hostlink; then
    # The player re-enumerated behind the same hub port with each mode's product id.
    hcheck hub-reenumerated-recovery-pid grep -q 'connect h-hostlink (recovery, f05a:0b00, full speed)' "$hub_usb/redir.log"
    hcheck hub-reenumerated-updater grep -q 'connect h-hostlink (updater, ' "$hub_usb/redir.log"
  fi
  if ran hub-reset; then
    hcheck hub-reset-new-versions grep -q '2\.1\.3\|2 1 3' "$hub_dir/h-reset/player.state"
    hcheck hub-reset-settings-kept "$mkp" --settings-kept "$hub_dir/h-reset"
    hcheck hub-reset-reached-player grep -q 'reset h-reset' "$hub_usb/redir.log"
  fi
  if ran hub-hang; then
    hcheck hub-hang-new-versions grep -q '2\.1\.3\|2 1 3' "$hub_dir/h-hang/player.state"
    hcheck hub-hang-settings-kept "$mkp" --settings-kept "$hub_dir/h-hang"
  fi
  if ran hub-never; then
    hcheck hub-never-new-versions grep -q '2\.1\.3\|2 1 3' "$hub_dir/h-never/player.state"
    hcheck hub-never-settings-kept "$mkp" --settings-kept "$hub_dir/h-never"
  fi
  if ran hub-station; then
    for p in hostlink osprey mtp root; do
      hcheck hub-station-settings-kept-$p "$mkp" --settings-kept "$hub_dir/s-$p"
      hcheck hub-station-new-versions-$p grep -q '2\.1\.3\|2 1 3' "$hub_dir/s-$p/player.state"
    done
  fi
  if ran hub-swap; then
    for p in a b c d; do
      hcheck hub-swap-settings-kept-$p "$mkp" --settings-kept "$hub_dir/w-$p"
      hcheck hub-swap-new-versions-$p grep -q '2\.1\.3\|2 1 3' "$hub_dir/w-$p/player.state"
    done
  fi
  if ran hub-autosuspend; then
    hcheck hub-autosuspend-new-versions grep -q '2\.1\.3\|2 1 3' "$hub_dir/h-suspend/player.state"
  fi
}
