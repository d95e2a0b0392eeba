#!/usr/bin/env bash
# The tunnel recovering by itself, in network namespaces that this test makes (the
# topology of tunnel_e2e.sh): a 20 MB download continues across a path change with no
# other traffic from the client; connects succeed while 30 % of the datagrams to the
# entry relay are lost; after the entry relay is killed and started again (it has
# forgotten the session) traffic resumes within seconds, over UDP and WSS; relays
# that fall silent show as reasserting with the reason, and connected again once they
# answer.
#
# Usage: recovery_e2e.sh BUILD_DIR [CASE...]   (exit 77 = skipped: not root)
# Cases: download, loss, restart-udp, restart-wss, silence
set -euo pipefail
BUILD=$(cd "$1" && pwd)
shift
cd "$(dirname "$0")/../.."

if [[ $(id -u) -ne 0 ]] || ! ip netns list >/dev/null 2>&1; then
  echo "skipped: needs root and network namespaces"
  exit 77
fi

WORK=$(mktemp -d /tmp/velun-recovery.XXXXXX)
PKI=$WORK/pki
TOPO_PREFIX=vrc$$
source scripts/lib/topology.sh
source scripts/lib/services.sh
source scripts/lib/recovery.sh
cleanup() {
  local status=$?
  set +e
  if ((status != 0)); then
    for log in "$WORK"/*.log; do echo "---- $(basename "$log")"; tail -n 40 "$log"; done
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
start_entry_relay_tracked
start_dispatcher
start_destination
head -c 20000000 /dev/urandom >"$WORK/www/big.bin"
start_velund
configure_dispatcher_page
velun_cli login --username demo@velun.app --password demo-password >/dev/null || fail "sign-in"
velun_cli settings set obfuscateVelunPacketHeader false >/dev/null

connect() { velun_cli connect --entry 0 --exit 0 --protocol "$1" --wait-seconds 20 >/dev/null; }
disconnect() { velun_cli disconnect >/dev/null || true; }

case_download() {
  connect udp || fail "download: connect"
  sleep 1  # the path monitor's first report
  local expected
  expected=$(sha256sum "$WORK/www/big.bin" | cut -d' ' -f1)
  # Paced, so that the path change falls in the middle; nothing else is sent meanwhile.
  topo_exec c curl -sS --max-time 90 --limit-rate 4M -o "$WORK/big.out" "http://$TOPO_DEST_ADDR:8080/big.bin" &
  local curl_pid=$!
  sleep 1.5
  topo_exec c ip link set vc0 down
  sleep 0.5
  topo_exec c ip link set vc0 up
  topo_exec c ip route replace default via $TOPO_ENTRY_ADDR
  wait "$curl_pid" || fail "download: curl did not finish (stalled after the path change?)"
  [[ $(sha256sum "$WORK/big.out" | cut -d' ' -f1) == "$expected" ]] || fail "download: damaged"
  grep -q "reconnecting to the relay" "$WORK/velund.log" || fail "download: no rebuild seen"
  disconnect
  pass "a 20 MB download continues across a path change"
}

case_loss() {
  lose_datagrams 30
  local i started took
  for ((i = 1; i <= 6; i++)); do
    started=$(now_ms)
    connect udp || { stop_losing_datagrams; fail "loss: connect $i failed: $(status_field lastFailure)"; }
    took=$(($(now_ms) - started))
    ((took < 10000)) || fail "loss: connect $i took ${took} ms"
    echo "  connect $i under 30 % loss: ${took} ms"
    disconnect
  done
  stop_losing_datagrams
  pass "connects succeed inside their bound under 30 % datagram loss"
}

case_restart() {
  local protocol=$1 took
  connect "$protocol" || fail "restart $protocol: connect"
  ms_until_reply 5 >/dev/null || fail "restart $protocol: no traffic before"
  # Traffic keeps flowing from the client while the relay is away.
  topo_exec c ping -i 0.2 -W 1 "$TOPO_DEST_ADDR" >/dev/null 2>&1 &
  local ping_pid=$!
  kill_entry_relay
  sleep 2
  start_entry_relay_tracked || fail "restart $protocol: the relay did not start again"
  took=$(ms_until_reply 15) || { kill "$ping_pid"; fail "restart $protocol: traffic did not resume"; }
  kill "$ping_pid" 2>/dev/null || true
  echo "  $protocol: first reply ${took} ms after the relay returned"
  ((took < 8000)) || fail "restart $protocol: traffic resumed only after ${took} ms"
  wait_for_status_field status 3 10 || fail "restart $protocol: not connected again"
  disconnect
  pass "traffic resumes after the entry relay restarts ($protocol)"
}

case_silence() {
  connect udp || fail "silence: connect"
  ms_until_reply 5 >/dev/null || fail "silence: no traffic before"
  silence_relays
  # No client traffic: the relays' missing time stamps must tell.
  wait_for_status_field status 4 25 || { unsilence_relays; fail "silence: never reasserting"; }
  local reason
  reason=$(status_field reason)
  [[ $reason == *"no answer from the relays for"* ]] || { unsilence_relays; fail "silence: reason '$reason'"; }
  echo "  reasserting: $reason"
  unsilence_relays
  wait_for_status_field status 3 40 || fail "silence: not connected after the relays came back ($(status_field reason))"
  [[ $(status_field reason) == "" || $(status_field reason) == "None" ]] || fail "silence: a reason left while connected"
  ms_until_reply 10 >/dev/null || fail "silence: no traffic after the relays came back"
  disconnect
  pass "silent relays show as reasserting with the reason, then connected again"
}

cases=("$@")
((${#cases[@]})) || cases=(download loss restart-udp restart-wss silence)
for c in "${cases[@]}"; do
  case $c in
    download) case_download ;;
    loss) case_loss ;;
    restart-udp) case_restart udp ;;
    restart-wss) case_restart wss ;;
    silence) case_silence ;;
    *) fail "unknown case $c" ;;
  esac
done
echo "all recovery cases passed"
