#!/usr/bin/env bash
# How fast the tunnel recovers, in the end-to-end topology (network namespaces made
# here; needs root). Prints, in milliseconds:
#   relay-return   from the entry relay's return (killed, started again, the session
#                  forgotten) to the first ping answered through the tunnel, UDP and WSS
#   velund-restart from velund's start after kill -9 to the first answer; needs velund to
#                  resume a wanted tunnel by itself (reported as not measurable otherwise)
#   resume         from a simulated wake (relay restarted meanwhile, no traffic) to the
#                  first answer
# Goal: each under 5000 ms. Usage: bench/recovery.sh [BUILD_DIR]
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
cd "$(dirname "$0")/.."
if [[ $(id -u) -ne 0 ]]; then
  echo "needs root (network namespaces)" >&2
  exit 1
fi

WORK=$(mktemp -d /tmp/velun-bench-recovery.XXXXXX)
PKI=$WORK/pki
TOPO_PREFIX=vbr$$
source scripts/lib/topology.sh
source scripts/lib/services.sh
source scripts/lib/recovery.sh
cleanup() {
  set +e
  topology_down "$TOPO_PREFIX"
  rm -rf "$WORK"
}
trap cleanup EXIT

scripts/make-test-pki.sh "$PKI" >/dev/null
topology_up "$TOPO_PREFIX"
start_exit_relay
start_entry_relay_tracked
start_dispatcher
start_destination
start_velund
configure_dispatcher_page
velun_cli login --username demo@velun.app --password demo-password >/dev/null

report() { printf '%-28s %s\n' "$1" "$2"; }

relay_return() {
  local protocol=$1 took
  velun_cli connect --entry 0 --exit 0 --protocol "$protocol" --wait-seconds 20 >/dev/null
  ms_until_reply 5 >/dev/null
  topo_exec c ping -i 0.2 -W 1 "$TOPO_DEST_ADDR" >/dev/null 2>&1 &
  local ping_pid=$!
  kill_entry_relay
  sleep 2
  start_entry_relay_tracked
  took=$(ms_until_reply 30) || took="no traffic within 30 s"
  kill "$ping_pid" 2>/dev/null || true
  report "relay-return $protocol (ms)" "$took"
  velun_cli disconnect >/dev/null || true
}

velund_restart() {
  local took
  velun_cli connect --entry 0 --exit 0 --protocol udp --wait-seconds 20 >/dev/null
  ms_until_reply 5 >/dev/null
  kill -9 "$(pid_in_namespace c velund)"
  sleep 1
  start_velund
  took=$(ms_until_reply 30) || took="not measurable: velund did not resume the tunnel within 30 s"
  report "velund-restart (ms)" "$took"
  velun_cli disconnect >/dev/null || true
}

resume() {
  local took start
  velun_cli connect --entry 0 --exit 0 --protocol udp --wait-seconds 20 >/dev/null
  ms_until_reply 5 >/dev/null
  # Asleep: nothing is sent, and the relay forgets the session meanwhile.
  kill_entry_relay
  start_entry_relay_tracked
  start=$(now_ms)
  send_wake
  if ms_until_reply 30 >/dev/null; then took=$(($(now_ms) - start)); else took="no traffic within 30 s"; fi
  report "resume (ms)" "$took"
  velun_cli disconnect >/dev/null || true
}

relay_return udp
relay_return wss
resume
velund_restart
