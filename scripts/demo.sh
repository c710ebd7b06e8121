#!/usr/bin/env bash
# A guided tour of what is built so far: wa-sim with a generated account and
# its control interface, and ferrylink's command line against a fresh data
# directory. Usage: demo.sh BUILD_DIR
set -euo pipefail
build=$1
sim="$build/sim/wa-sim"
ferrylink="$build/cmd/ferrylink/ferrylink"
work=$(mktemp -d)
trap 'kill "$sim_pid" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

step "Starting wa-sim with a generated account (12 chats, 300 messages)"
"$sim" --listen 127.0.0.1:0 --control 127.0.0.1:0 --generate chats=12,messages=300,seed=7 \
  >"$work/addresses" 2>"$work/sim.log" &
sim_pid=$!
for _ in $(seq 100); do
  [[ $(wc -l <"$work/addresses") -ge 2 ]] && break
  sleep 0.05
done
cat "$work/addresses"
control=$(awk '/^control/ {print $2}' "$work/addresses")
listen=$(awk '/^listening/ {print $2}' "$work/addresses")

# One JSON request on the control interface, one reply line back.
ask() {
  exec 3<>"/dev/tcp/${control%:*}/${control##*:}"
  printf '%s\n' "$1" >&3
  IFS= read -r reply <&3
  exec 3>&-
  printf '> %s\n< %s\n' "$1" "$reply"
}

step "The simulated account, through the control interface"
ask '{"cmd":"status"}'
ask '{"cmd":"devices"}'

step "ferrylink's command line"
"$ferrylink" --help 2>&1 || true
echo
"$ferrylink" status -h 2>&1 || true
echo
echo "\$ ferrylink status --data-dir $work/data"
WHATSAPP_SERVER=$listen "$ferrylink" status --data-dir "$work/data" || true
ls -l "$work/data"

step "Done"
echo "wa-sim stays on the loopback interface; drive it by hand with:"
echo "  $sim --generate chats=12,messages=300,seed=7"
echo "  nc 127.0.0.1 47801      # then type {\"cmd\":\"help\"}"
echo "The online commands (login, sync, serve) join this tour once they are built."
