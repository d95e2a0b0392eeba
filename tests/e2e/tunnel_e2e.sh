#!/usr/bin/env bash
# The tunnel end to end in network namespaces that this test makes: velund in a client
# namespace, the entry relay and the dispatcher in a second, the exit relay with its TUN
# and NAT in a third, a web server in a fourth. For each transport, with header
# obfuscation off and on: sign in, connect, ping and a 4 MB HTTP transfer through the
# tunnel arrive intact, the status shows traffic, and after disconnecting the client's
# rules and routes are exactly as before. Then a path change (the uplink going down and
# up) rebuilds the transport and traffic flows again, and a failing handshake ends in a
# clear status.
#
# Usage: tunnel_e2e.sh BUILD_DIR [CASE...]   (exit 77 = skipped: not root)
set -euo pipefail
BUILD=$(cd "$1" && pwd)
shift
cd "$(dirname "$0")/../.."
ROOT=$PWD

if [[ $(id -u) -ne 0 ]] || ! ip netns list >/dev/null 2>&1; then
  echo "skipped: needs root and network namespaces"
  exit 77
fi

WORK=$(mktemp -d /tmp/velun-e2e.XXXXXX)
PKI=$WORK/pki
TOPO_PREFIX=ve2e$$
source scripts/lib/topology.sh
source scripts/lib/services.sh
cleanup() {
  local status=$?
  set +e
  if ((status != 0)); then
    for log in "$WORK"/*.log; do echo "---- $(basename "$log")"; tail -n 30 "$log"; done
  fi
  topology_down "$TOPO_PREFIX"
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
pass() { echo "ok: $*"; }

scripts/make-test-pki.sh "$PKI" >/dev/null
topology_up "$TOPO_PREFIX"
start_exit_relay
start_entry_relay
start_dispatcher
start_destination
start_velund
configure_dispatcher_page
velun_cli login --username demo@velun.app --password demo-password >/dev/null || fail "sign-in"

snapshot() { topo_exec c sh -c 'ip rule; ip -6 rule; ip -4 route show table all; ip -4 addr; ip link show | grep -o "^[0-9]*: [^:@]*"; nft list ruleset'; }
before=$(snapshot)
expected_sum=$(sha256sum "$WORK/www/blob.bin" | cut -d' ' -f1)

traffic_flows() {
  topo_exec c ping -c 2 -W 2 $TOPO_DEST_ADDR >/dev/null || return 1
  local sum
  sum=$(topo_exec c curl -sS --max-time 30 "http://$TOPO_DEST_ADDR:8080/blob.bin" | sha256sum | cut -d' ' -f1)
  [[ $sum == "$expected_sum" ]]
}

status_field() { velun_cli status --json | python3 -c "import json,sys; print(json.load(sys.stdin).get('$1'))"; }

run_case() {
  local protocol=$1 obfuscate=$2 name="$1 obfuscate=$2"
  velun_cli settings set obfuscateVelunPacketHeader "$obfuscate" >/dev/null
  velun_cli connect --entry 0 --exit 0 --protocol "$protocol" --wait-seconds 20 >/dev/null || fail "$name: connect"
  [[ $(status_field protocol) == "$(tr a-z- A-Z_ <<<"$protocol")" ]] || fail "$name: protocol in the status"
  traffic_flows || fail "$name: ping and HTTP transfer through the tunnel"
  sleep 1.2  # one traffic report
  (($(status_field bytesIn) > 4000000)) || fail "$name: bytes in the status"
  velun_cli disconnect >/dev/null || fail "$name: disconnect"
  local after; after=$(snapshot)
  [[ $after == "$before" ]] || { diff <(echo "$before") <(echo "$after") >&2; fail "$name: rules, routes, addresses or nftables left behind"; }
  pass "$name"
}

cases=("$@")
((${#cases[@]})) || cases=("udp false" "udp true" "wss false" "wss-udp false" "wss-udp true")
for c in "${cases[@]}"; do run_case $c; done

# A change of the client's network path rebuilds the transport with the same keys.
velun_cli settings set obfuscateVelunPacketHeader false >/dev/null
velun_cli connect --entry 0 --exit 0 --protocol udp --wait-seconds 20 >/dev/null || fail "path change: connect"
sleep 1  # the path monitor's first report: the path the tunnel started on
topo_exec c ip link set vc0 down
sleep 0.5
topo_exec c ip link set vc0 up
topo_exec c ip route replace default via $TOPO_ENTRY_ADDR
sleep 1
traffic_flows || fail "path change: traffic after the uplink came back"
grep -q "reconnecting to the relay" "$WORK/velund.log" || { grep "network path" "$WORK/velund.log" >&2; fail "path change: no reconnect"; }
pass "path change reconnects and traffic flows again"
# Five seconds after the first settings, velund's helper refreshes the account.
wait_for_line "$WORK/velund.log" "account refreshed" >/dev/null || fail "no account refresh while connected"
velun_cli disconnect >/dev/null
pass "the account is refreshed once the tunnel is up"

# A failing handshake ends in a clear status.
topo_exec e ip link set ve1 down  # the entry relay loses its exit relay
if velun_cli connect --entry 0 --exit 0 --protocol udp --wait-seconds 20 >/dev/null; then
  fail "handshake without an exit relay: connected"
fi
[[ $(status_field status) == 1 ]] || fail "handshake failure: status"
[[ $(status_field lastFailure) == *"handshake failed"* ]] || fail "handshake failure: no reason shown"
# The tunnel is still wanted: velund keeps blocking (and trying) until the user disconnects.
[[ $(status_field blocking) == True ]] || fail "handshake failure: traffic not blocked"
velun_cli disconnect >/dev/null || fail "handshake failure: disconnect"
topo_exec e ip link set ve1 up
pass "a failed handshake ends disconnected with its reason, blocking until the disconnect"
[[ $(snapshot) == "$before" ]] || fail "after everything: state left behind"
echo "all end-to-end cases passed"
