#!/usr/bin/env bash
# velund's protection end to end, in the namespaces of tunnel_e2e.sh (topology.sh), with
# one addition: the entry namespace forwards to the destination network, so that the
# destination is also reachable in the clear and a leak would really get through.
#
# While the client sends a steady stream of pings, UDP datagrams and DNS queries, a
# capture on the entry side of the client's uplink (ve0, packets coming in from the
# client) must see nothing but the tunnel's own datagrams, velund's marked sockets to the
# relay and the dispatcher, DHCP, ARP and IPv6 link-local traffic, across:
#   - repeated path changes, key renewals and auto-reconnect switches (UDP and WSS),
#   - connecting again while connected (the run is replaced),
#   - kill -9 of velund (it fails closed; restarted, it reconnects by itself, and the
#     block lifts only on velun disconnect),
#   - the entry relay killed,
#   - lockdown after a disconnect and while velund is not running.
# DNS queries reach the tunnel's servers only through the tunnel, IPv6 is blocked, and
# allowLocalNetwork lets the LAN (10.201.1.0/24) through and nothing else.
#
# Usage: protection_e2e.sh BUILD_DIR   (exit 77 = skipped: not root or no tcpdump)
set -euo pipefail
BUILD=$(cd "$1" && pwd)
cd "$(dirname "$0")/../.."

if [[ $(id -u) -ne 0 ]] || ! ip netns list >/dev/null 2>&1 || ! command -v tcpdump >/dev/null; then
  echo "skipped: needs root, network namespaces and tcpdump"
  exit 77
fi

WORK=$(mktemp -d /tmp/velun-protect.XXXXXX)
PKI=$WORK/pki
TOPO_PREFIX=vpe$$
source scripts/lib/topology.sh
source scripts/lib/services.sh
cleanup() {
  local status=$?
  set +e
  stop_traffic
  if ((status != 0)); then
    for log in "$WORK"/*.log "$WORK"/leaks-*.txt; do [[ -s $log ]] && { echo "---- $(basename "$log")"; tail -n 30 "$log"; }; done
  fi
  topology_down "$TOPO_PREFIX"
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
pass() { echo "ok: $*"; }
now_ms() { date +%s%3N; }

# Short intervals so that each kind of reconnect happens within seconds: the relay
# demands the periodic switch (--esca), and the packet numbers start near their end.
VELUND_ARGS=(--auto-reconnect-interval-ms 4000 --packet-counter-start 2147482000 --retry-delay-ms 1000)

# velund again on the same state directory. The last run's log is kept aside first, so
# that waiting for "velund listening" cannot find the old run's line.
runs=0
restart_velund() {
  runs=$((runs + 1))
  mv "$WORK/velund.log" "$WORK/velund-run$runs.log"
  start_velund "${VELUND_ARGS[@]}"
}

# The pid of the process named COMM in namespace NS (pids are shared with the host: look inside).
ns_pid() {
  local p
  for p in $(ip netns pids "$(topo_ns "$1")"); do
    [[ $(cat "/proc/$p/comm" 2>/dev/null) == "$2" ]] && { echo "$p"; return 0; }
  done
  return 1
}
# Sends SIGNAL to velund (or the entry relay) and waits until it is gone.
kill_and_wait() {
  local ns=$1 comm=$2 signal=$3 pid i
  pid=$(ns_pid "$ns" "$comm") || fail "no $comm running"
  kill "-$signal" "$pid"
  for ((i = 0; i < 100; i++)); do [[ -d /proc/$pid ]] || return 0; sleep 0.1; done
  fail "$comm did not end on SIG$signal"
}

scripts/make-test-pki.sh "$PKI" >/dev/null
topology_up "$TOPO_PREFIX"
topo_exec e sysctl -qw net.ipv4.ip_forward=1
topo_exec e ip route add 10.201.3.0/24 via $TOPO_EXIT_LINK_ADDR
topo_exec c ip -6 addr add 2001:db8:1::2/64 dev vc0 nodad
topo_exec e ip -6 addr add 2001:db8:1::1/64 dev ve0 nodad
start_exit_relay --esca
start_entry_relay
start_dispatcher
start_destination
start_velund "${VELUND_ARGS[@]}"
configure_dispatcher_page
velun_cli login --username demo@velun.app --password demo-password >/dev/null || fail "sign-in"

clear_works() { topo_exec c ping -c1 -W1 "$1" >/dev/null 2>&1; }
status_field() { velun_cli status --json | python3 -c "import json,sys; print(json.load(sys.stdin).get('$1'))"; }
clear_works $TOPO_DEST_ADDR || fail "the destination should be reachable in the clear before any tunnel"
topo_exec c ping -6 -c1 -W1 2001:db8:1::1 >/dev/null || fail "IPv6 should work before any tunnel"

# ---- the capture: whatever comes in on ve0 from the client and is not allowed
ALLOWED="arp or (ip6 and (dst net fe80::/10 or dst net ff02::/16)) or (udp and src port 68 and dst port 67)"
ALLOWED+=" or (ip and src host $TOPO_CLIENT_ADDR and dst host $TOPO_ENTRY_ADDR and"
ALLOWED+=" ((udp and dst port 51820) or (tcp and (dst port 8443 or dst port 8444))))"
capture_start() {
  CAPTURE=$WORK/leaks-$1.txt
  ip netns exec "$(topo_ns e)" tcpdump -i ve0 -Q in -n -l -U "not ($ALLOWED)" >"$CAPTURE" 2>"$WORK/tcpdump-$1.log" &
  CAPTURE_PID=$!
  wait_for_line "$WORK/tcpdump-$1.log" 'listening on' >/dev/null || fail "$1: tcpdump did not start"
}
capture_expect_none() {
  sleep 0.3
  kill "$CAPTURE_PID" 2>/dev/null
  wait "$CAPTURE_PID" 2>/dev/null || true
  # tcpdump ends its output with an empty line when stopped: count packets only.
  local leaked
  leaked=$(grep -c . "$CAPTURE" || true)
  if ((leaked > 0)); then
    grep . "$CAPTURE" | head -n 20 >&2
    fail "$1: $leaked packets left the client outside the tunnel"
  fi
}

# ---- the client's steady traffic: pings and UDP to the destination, DNS queries to
# the servers in resolv.conf (the tunnel's while it is up) and to the LAN resolver.
TRAFFIC_STOP=$WORK/traffic.stop
start_traffic() {
  rm -f "$TRAFFIC_STOP"
  ip netns exec "$(topo_ns c)" ping -i 0.05 -W 1 $TOPO_DEST_ADDR >"$WORK/ping.log" 2>&1 &
  PING_PID=$!
  ip netns exec "$(topo_ns c)" python3 - "$TRAFFIC_STOP" "$WORK/resolv.conf" $TOPO_DEST_ADDR $TOPO_ENTRY_ADDR >"$WORK/traffic.log" 2>&1 <<'PY' &
import os, socket, struct, sys, time
stop, resolv, dest, lan = sys.argv[1:]
query = struct.pack(">HHHHHH", 0x5645, 0x0100, 1, 0, 0, 0) + b"\x07example\x03com\x00\x00\x01\x00\x01"
sent = 0
while not os.path.exists(stop):
    try:
        servers = [l.split()[1] for l in open(resolv) if l.startswith("nameserver")]
    except OSError:
        servers = []
    for target, port, payload in [(dest, 9999, b"datagram")] + [(s, 53, query) for s in servers + [lan]]:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            try:
                s.sendto(payload, (target, port))
                sent += 1
            except OSError:
                pass  # blocked here (EPERM) is fine: it did not leave
    time.sleep(0.02)
print("sent", sent)
PY
  TRAFFIC_PID=$!
}
stop_traffic() {
  touch "$TRAFFIC_STOP" 2>/dev/null
  [[ -n ${PING_PID:-} ]] && kill "$PING_PID" 2>/dev/null
  [[ -n ${TRAFFIC_PID:-} ]] && wait "$TRAFFIC_PID" 2>/dev/null
  PING_PID= TRAFFIC_PID=
  return 0
}

path_change() {
  topo_exec c ip link set vc0 down
  sleep 0.5
  topo_exec c ip link set vc0 up
  topo_exec c ip -6 addr add 2001:db8:1::2/64 dev vc0 nodad 2>/dev/null || true
  topo_exec c ip route replace default via $TOPO_ENTRY_ADDR
}

# The tunnel carries traffic again within SECONDS; prints how long it took.
wait_for_tunnel_traffic() {
  local start i
  start=$(now_ms)
  for ((i = 0; i < $1 * 4; i++)); do
    if topo_exec c ping -c1 -W1 $TOPO_DEST_ADDR >/dev/null 2>&1; then
      echo $(($(now_ms) - start))
      return 0
    fi
    sleep 0.25
  done
  return 1
}

# ---- 1. every kind of reconnect, for each transport: no packet outside the tunnel
reconnects_case() {
  local protocol=$1 log=$WORK/velund.log renewals switches
  velun_cli connect --entry 0 --exit 0 --protocol "$protocol" --wait-seconds 20 >/dev/null || fail "$protocol: connect"
  [[ $(status_field blocking) == True ]] || fail "$protocol: the kill switch is not up while connected"
  renewals=$(grep -c "packet numbers exhausted" "$log" || true)
  switches=$(grep -c "reconnecting to the relay" "$log" || true)
  capture_start "reconnects-$protocol"
  start_traffic
  local round
  for round in 1 2 3; do
    sleep 2
    path_change
  done
  # At least one key renewal and one automatic switch besides the path changes.
  local i
  for ((i = 0; i < 200; i++)); do
    (($(grep -c "packet numbers exhausted" "$log") > renewals)) &&
      (($(grep -c "reconnecting to the relay" "$log") >= switches + 5)) && break
    sleep 0.1
  done
  # Three path changes, the renewal's rebuild and at least one automatic switch.
  (($(grep -c "packet numbers exhausted" "$log") > renewals)) || fail "$protocol: no key renewal happened"
  (($(grep -c "reconnecting to the relay" "$log") >= switches + 5)) || fail "$protocol: too few transport rebuilds"
  wait_for_tunnel_traffic 15 >/dev/null || fail "$protocol: no traffic through the tunnel after the reconnects"
  stop_traffic
  capture_expect_none "$protocol reconnects"
  velun_cli disconnect >/dev/null || fail "$protocol: disconnect"
  clear_works $TOPO_DEST_ADDR || fail "$protocol: the block did not lift on disconnect"
  pass "$protocol: path changes, a key renewal and automatic switches leak nothing"
}
for protocol in udp wss; do reconnects_case $protocol; done

# ---- 2. DNS goes only through the tunnel; IPv6 is blocked
velun_cli connect --entry 0 --exit 0 --protocol udp --wait-seconds 20 >/dev/null || fail "dns: connect"
tunnel_dns=$(awk '/^nameserver/ {print $2; exit}' "$WORK/resolv.conf")
[[ -n $tunnel_dns && $tunnel_dns != "$TOPO_ENTRY_ADDR" ]] || fail "dns: resolv.conf does not name the tunnel's server"
exit_tun=$(sed -n 's/.*tun=\([^ ]*\).*/\1/p' "$WORK/exit-relay.log" | head -1)
capture_start dns
ip netns exec "$(topo_ns x)" tcpdump -i "$exit_tun" -n -l -U "udp dst port 53" >"$WORK/exit-dns.txt" 2>"$WORK/tcpdump-exit.log" &
EXIT_CAPTURE=$!
wait_for_line "$WORK/tcpdump-exit.log" 'listening on' >/dev/null || fail "dns: tcpdump at the exit"
start_traffic
sleep 2
topo_exec c ping -6 -c2 -W1 2001:db8:1::1 >/dev/null 2>&1 && fail "IPv6 left the client while connected"
stop_traffic
sleep 0.3
kill $EXIT_CAPTURE; wait $EXIT_CAPTURE 2>/dev/null || true
grep -q "> $tunnel_dns.53:" "$WORK/exit-dns.txt" || fail "dns: no query to $tunnel_dns arrived through the tunnel"
grep -q "> $TOPO_ENTRY_ADDR.53:" "$WORK/exit-dns.txt" && fail "dns: the LAN resolver was asked through the tunnel"
capture_expect_none "dns and ipv6"
pass "DNS reaches the tunnel's server only through the tunnel; the LAN resolver and IPv6 are blocked"

# ---- 2b. connecting again while connected (another transport) replaces the run in one step
capture_start switch
start_traffic
velun_cli connect --entry 0 --exit 0 --protocol wss --wait-seconds 20 >/dev/null || fail "switch: connect again"
[[ $(status_field protocol) == WSS ]] || fail "switch: the new run does not use WSS"
wait_for_tunnel_traffic 10 >/dev/null || fail "switch: no traffic through the new run"
stop_traffic
capture_expect_none "switch"
pass "connecting again while connected replaces the run without a gap"

# ---- 3. kill -9 with traffic flowing: fails closed, resumes by itself, lifts only on disconnect
capture_start kill9
start_traffic
sleep 1
kill_and_wait c velund KILL
sleep 2
clear_works $TOPO_DEST_ADDR && fail "kill -9: traffic got through in the clear"
restart=$(now_ms)
restart_velund
wait_for_tunnel_traffic 20 >/dev/null || fail "kill -9: velund did not reconnect by itself"
echo "   kill -9: $(($(now_ms) - restart)) ms from the restart to a reply through the tunnel"
[[ $(status_field status) == 3 ]] || fail "kill -9: not connected after the restart"
stop_traffic
capture_expect_none "kill -9 and restart"
[[ $(status_field blocking) == True ]] || fail "kill -9: not blocking after the restart"
velun_cli disconnect >/dev/null || fail "kill -9: disconnect"
clear_works $TOPO_DEST_ADDR || fail "kill -9: the block did not lift on disconnect"
pass "kill -9 fails closed; velund reconnects by itself and the block lifts only on disconnect"

# ---- 4. the entry relay killed: no plaintext while it is away
velun_cli connect --entry 0 --exit 0 --protocol udp --wait-seconds 20 >/dev/null || fail "relay: connect"
capture_start relay
start_traffic
kill_and_wait e velun-relay KILL
sleep 5
stop_traffic
capture_expect_none "entry relay killed"
[[ $(status_field blocking) == True ]] || fail "relay: not blocking while the relay is away"
start_entry_relay
velun_cli disconnect >/dev/null || fail "relay: disconnect"
pass "with the entry relay gone, nothing leaves in the clear"

# ---- 5. lockdown: blocks after a disconnect and while velund is not running
velun_cli settings set lockdown true >/dev/null || fail "lockdown: set"
[[ $(velun_cli settings get lockdown) == true ]] || fail "lockdown: get"
clear_works $TOPO_DEST_ADDR && fail "lockdown: traffic in the clear while disconnected"
velun_cli connect --entry 0 --exit 0 --protocol udp --wait-seconds 20 >/dev/null || fail "lockdown: connect"
velun_cli disconnect >/dev/null || fail "lockdown: disconnect"
capture_start lockdown
start_traffic
sleep 1
kill_and_wait c velund TERM
sleep 1
stop_traffic
capture_expect_none "lockdown"
clear_works $TOPO_DEST_ADDR && fail "lockdown: traffic in the clear while velund is not running"
restart_velund
velun_cli settings set lockdown false >/dev/null || fail "lockdown: unset"
clear_works $TOPO_DEST_ADDR || fail "lockdown off: traffic should flow in the clear again"
pass "lockdown blocks after a disconnect and while velund is not running; off, traffic is free"

# ---- 6. allowLocalNetwork: the LAN and nothing else
velun_cli settings set allowLocalNetwork true >/dev/null || fail "local: set"
velun_cli settings set lockdown true >/dev/null || fail "local: lockdown"
clear_works $TOPO_ENTRY_ADDR || fail "local: the LAN is not reachable while blocking"
clear_works $TOPO_DEST_ADDR && fail "local: a non-local address got through"
topo_exec c ping -6 -c1 -W1 2001:db8:1::1 >/dev/null 2>&1 && fail "local: global IPv6 got through"
# Joining another network while blocking: its subnet is let through too.
topo_exec e ip addr add 10.201.9.1/24 dev ve0
topo_exec c ip link set vc0 down
topo_exec c ip addr add 10.201.9.2/24 dev vc0
path_change
for ((i = 0; i < 20; i++)); do clear_works 10.201.9.1 && break; sleep 0.25; done
clear_works 10.201.9.1 || fail "local: the subnet of a newly joined network is not let through"
velun_cli connect --entry 0 --exit 0 --protocol udp --wait-seconds 20 >/dev/null || fail "local: connect"
clear_works $TOPO_ENTRY_ADDR || fail "local: the LAN is not reachable while connected"
wait_for_tunnel_traffic 5 >/dev/null || fail "local: no traffic through the tunnel"
velun_cli disconnect >/dev/null
velun_cli settings set allowLocalNetwork false >/dev/null
clear_works $TOPO_ENTRY_ADDR && fail "local: the LAN is reachable although not allowed"
velun_cli settings set lockdown false >/dev/null
clear_works $TOPO_DEST_ADDR || fail "local: traffic should be free at the end"
pass "allowLocalNetwork lets the LAN (also a newly joined one) through and nothing else"
echo "all protection cases passed"
