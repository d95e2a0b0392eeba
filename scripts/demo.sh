#!/usr/bin/env bash
# The end-to-end demo on one machine: the reference service (dispatcher, entry relay,
# exit relay) and a web server in network namespaces, velund in a client namespace.
# Signs in, lists the relays, connects, sends real traffic through the tunnel (a ping
# and an HTTP fetch from the destination server), shows the live status, disconnects.
# Cleans up after itself, also when interrupted. Run as root.
#
# Usage: scripts/demo.sh [--protocol udp|wss|wss-udp] [--obfuscate]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

protocol=udp
obfuscate=false
while (($#)); do
  case "$1" in
    --protocol) protocol=$2; shift 2 ;;
    --obfuscate) obfuscate=true; shift ;;
    *) echo "usage: scripts/demo.sh [--protocol udp|wss|wss-udp] [--obfuscate]" >&2; exit 2 ;;
  esac
done

if [[ $(id -u) -ne 0 ]]; then
  echo "the demo makes network namespaces: run it as root" >&2
  exit 1
fi

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

step "Installing what is missing and building"
scripts/install-deps.sh
BUILD=${BUILD:-$ROOT/build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target velund velun velun-relay velun-dispatcher

WORK=$(mktemp -d /tmp/velun-demo.XXXXXX)
PKI=$WORK/pki
TOPO_PREFIX=vdemo$$
source scripts/lib/topology.sh
source scripts/lib/services.sh
cleanup() {
  set +e
  topology_down "$TOPO_PREFIX"
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step "Test PKI and network namespaces (client, entry relay, exit relay, destination)"
scripts/make-test-pki.sh "$PKI" >/dev/null
topology_up "$TOPO_PREFIX"
ip netns list | grep "^$TOPO_PREFIX" | sed 's/^/  /'

step "Reference service: exit relay, entry relay, dispatcher, destination web server"
start_exit_relay
start_entry_relay
start_dispatcher
start_destination
echo "  all up"

step "velund in the client namespace"
start_velund
configure_dispatcher_page
velun_cli settings set obfuscateVelunPacketHeader "$obfuscate" >/dev/null

step "velun login"
velun_cli login --username demo@velun.app --password-stdin <<<"demo-password"

step "velun relays"
velun_cli relays

step "velun connect --protocol $protocol"
velun_cli connect --entry 0 --exit 0 --protocol "$protocol"

step "Traffic through the tunnel: ping $TOPO_DEST_ADDR"
topo_exec c ping -c 3 -W 2 $TOPO_DEST_ADDR

step "Traffic through the tunnel: HTTP fetch from http://$TOPO_DEST_ADDR:8080/"
topo_exec c curl -sS --max-time 10 "http://$TOPO_DEST_ADDR:8080/index.html"
topo_exec c curl -sS --max-time 30 -o /dev/null -w '  4 MB in %{time_total} s (%{speed_download} bytes/s)\n' \
  "http://$TOPO_DEST_ADDR:8080/blob.bin"

step "velun status (the daemon reports traffic once a second)"
sleep 1.2
velun_cli status

step "velun disconnect"
velun_cli disconnect
velun_cli status

step "Done: everything is removed on exit"
