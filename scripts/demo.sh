#!/usr/bin/env bash
# ferrylink's main job, unattended, against the simulated WhatsApp service:
# wa-sim plays the service and the phone with a generated account; the
# script scans the QR code through wa-sim's control interface, as the phone
# would. Usage: demo.sh BUILD_DIR
set -euo pipefail
build=$1
sim="$build/sim/wa-sim"
ferrylink="$build/cmd/ferrylink/ferrylink"
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
data="$work/data"
sim_pid=""
trap '[[ -n $sim_pid ]] && kill "$sim_pid" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$work"' EXIT

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
run() {
  printf '\033[2m$ %s\033[0m\n' "$*"
  "$@"
}

# One request on wa-sim's control interface; prints the reply.
control() {
  exec 3<>"/dev/tcp/${control_addr%:*}/${control_addr##*:}"
  printf '%s\n' "$1" >&3
  IFS= read -r reply <&3
  exec 3>&-
  printf '%s\n' "$reply"
}

step "wa-sim: the WhatsApp service and the phone, with a generated account"
"$sim" --listen 127.0.0.1:0 --control 127.0.0.1:0 --generate chats=400,messages=40000,seed=7 --log-level warn \
  >"$work/addresses" 2>"$work/sim.log" &
sim_pid=$!
for _ in $(seq 600); do
  [[ $(wc -l <"$work/addresses") -ge 2 ]] && break
  sleep 0.05
done
cat "$work/addresses"
control_addr=$(awk '/^control/ {print $2}' "$work/addresses")
export WHATSAPP_SERVER=$(awk '/^listening/ {print $2}' "$work/addresses")
echo "account: $(control '{"cmd":"status"}' | sed -E 's/.*"chats":([0-9]+),"messages":([0-9]+).*/\1 chats, \2 messages/')"

step "ferrylink login: link this helper by scanning the QR code"
run "$ferrylink" login --data-dir "$data" --idle 3s --log-level warn &
login_pid=$!
control '{"cmd":"wait","for":"qr","count":1}' >/dev/null
sleep 2  # time to look at the code
# Said before the scan: the helper answers it with "Paired." at once.
echo "(the phone scans the code)"
control '{"cmd":"scan"}' >/dev/null
wait "$login_pid"

step "ferrylink status"
run "$ferrylink" status --data-dir "$data"

step "ferrylink chats --limit 10"
run "$ferrylink" chats --data-dir "$data" --limit 10

step "ferrylink unanswered --days 3 (one-to-one chats waiting for your reply)"
run "$ferrylink" unanswered --data-dir "$data" --days 3 | head -n 12

step "ferrylink serve, driven by examples/host_client.py; the phone gets a message meanwhile"
chat=$("$ferrylink" chats --data-dir "$data" --limit 0 --json |
  python3 -c 'import json,sys; print(next(c["chat_id"] for c in json.load(sys.stdin) if not c["is_group"] and not c["is_self"]))')
# Lines cut at 150 characters here; the host gets them whole.
python3 "$here/examples/host_client.py" --ferrylink "$ferrylink" --data-dir "$data" --limit 3 --wait-for message \
  > >(sed -E '/^event message/!s/^(.{150}).+$/\1 …/') 2>&1 &
host_pid=$!
control '{"cmd":"wait","for":"connected"}' >/dev/null
control "{\"cmd\":\"deliver\",\"chat\":\"$chat\",\"text\":\"Are we still on for Saturday?\"}" >/dev/null
wait "$host_pid"

step "ferrylink logout"
run "$ferrylink" logout --data-dir "$data" --log-level warn
echo "devices linked on the phone: $(control '{"cmd":"devices"}')"

step "Done"
echo "Drive wa-sim by hand: $sim --generate chats=20,messages=500,seed=1, then"
echo "  nc 127.0.0.1 47801 and type {\"cmd\":\"help\"}; docs/wa-sim.md lists every command."
