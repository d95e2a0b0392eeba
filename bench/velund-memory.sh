#!/usr/bin/env bash
# velund's memory with a tunnel up, in the end-to-end topology (namespaces this script
# makes and removes): resident memory before connecting, after the handshake (and
# the account refresh), after a ping through the tunnel, the peak, and the largest
# mappings, so that a change that brings a library or a buffer back shows where.
#
# Usage: sudo bench/velund-memory.sh [BUILD_DIR] [udp|wss|wss-udp]
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
PROTOCOL=${2:-udp}
cd "$(dirname "$0")/.."
[[ $(id -u) -eq 0 ]] || { echo "needs root (network namespaces)" >&2; exit 2; }

WORK=$(mktemp -d /tmp/velun-memory.XXXXXX)
PKI=$WORK/pki
TOPO_PREFIX=vmem$$
source scripts/lib/topology.sh
source scripts/lib/services.sh
cleanup() { set +e; topology_down "$TOPO_PREFIX"; rm -rf "$WORK"; }
trap cleanup EXIT

scripts/make-test-pki.sh "$PKI" >/dev/null
topology_up "$TOPO_PREFIX"
start_exit_relay
start_entry_relay
start_dispatcher
start_velund
configure_dispatcher_page
velun_cli login --username demo@velun.app --password demo-password >/dev/null

pid=$(pgrep -f "velund --state-dir $WORK/state")
field() { awk -v key="$1:" '$1 == key {print $2}' "/proc/$pid/status"; }
report() { printf '%-34s RSS %6d kB   peak %6d kB\n' "$1" "$(field VmRSS)" "$(field VmHWM)"; }
mappings() {
  awk '/^[0-9a-f]+-[0-9a-f]+ /{name = ($6 == "" ? "[anonymous]" : $6)} /^Rss:/{rss[name] += $2}
       END {for (n in rss) if (rss[n] >= 32) printf "%8d kB  %s\n", rss[n], n}' "/proc/$pid/smaps" | sort -rn
}

report "signed in, no tunnel"
velun_cli connect --entry 0 --exit 0 --protocol "$PROTOCOL" --wait-seconds 20 >/dev/null
wait_for_line "$WORK/velund.log" "account refreshed" >/dev/null || echo "(no account refresh seen)"
report "tunnel up ($PROTOCOL), account refreshed"
topo_exec c ping -c 20 -i 0.05 -q "$TOPO_DEST_ADDR" >/dev/null || echo "(ping through the tunnel failed)"
report "after a ping through the tunnel"
echo
echo "largest mappings:"
mappings
velun_cli disconnect >/dev/null
