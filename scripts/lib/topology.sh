# The end-to-end topology: four network namespaces made and removed by the caller.
#
#   client (velund)           entry relay (+ dispatcher)     exit relay (TUN + NAT)      destination
#   ${P}c  vc0 10.201.1.2 --- ve0 10.201.1.1  ${P}e  ve1 10.201.2.1 --- vx0 10.201.2.2  ${P}x  vx1 10.201.3.1 --- vd0 10.201.3.2  ${P}d
#
# The client's default route goes to the entry relay's address; the tunnel carries its
# traffic to the exit relay, which sends it on to the destination network with NAT.
# Nothing here touches the host's own network. Source this file; P is the prefix.

TOPO_CLIENT_ADDR=10.201.1.2
TOPO_ENTRY_ADDR=10.201.1.1
TOPO_ENTRY_LINK_ADDR=10.201.2.1
TOPO_EXIT_LINK_ADDR=10.201.2.2
TOPO_EXIT_OUT_ADDR=10.201.3.1
TOPO_DEST_ADDR=10.201.3.2

topo_ns() { echo "${TOPO_PREFIX}$1"; }
topo_exec() { local ns; ns=$(topo_ns "$1"); shift; ip netns exec "$ns" "$@"; }

topology_up() {
  TOPO_PREFIX=$1
  local c e x d
  c=$(topo_ns c) e=$(topo_ns e) x=$(topo_ns x) d=$(topo_ns d)
  for ns in "$c" "$e" "$x" "$d"; do
    ip netns add "$ns"
    ip -n "$ns" link set lo up
  done
  ip link add vc0 netns "$c" type veth peer name ve0 netns "$e"
  ip link add ve1 netns "$e" type veth peer name vx0 netns "$x"
  ip link add vx1 netns "$x" type veth peer name vd0 netns "$d"
  ip -n "$c" addr add $TOPO_CLIENT_ADDR/24 dev vc0
  ip -n "$e" addr add $TOPO_ENTRY_ADDR/24 dev ve0
  ip -n "$e" addr add $TOPO_ENTRY_LINK_ADDR/24 dev ve1
  ip -n "$x" addr add $TOPO_EXIT_LINK_ADDR/24 dev vx0
  ip -n "$x" addr add $TOPO_EXIT_OUT_ADDR/24 dev vx1
  ip -n "$d" addr add $TOPO_DEST_ADDR/24 dev vd0
  for pair in "$c vc0" "$e ve0" "$e ve1" "$x vx0" "$x vx1" "$d vd0"; do
    set -- $pair
    ip -n "$1" link set "$2" up
  done
  ip -n "$c" route add default via $TOPO_ENTRY_ADDR
  ip -n "$d" route add default via $TOPO_EXIT_OUT_ADDR
  # The entry relay speaks on the link from its public address.
  ip -n "$x" route add 10.201.1.0/24 via $TOPO_ENTRY_LINK_ADDR
  ip netns exec "$x" sysctl -qw net.ipv4.ip_forward=1
}

topology_down() {
  local prefix=${1:-$TOPO_PREFIX}
  for suffix in c e x d; do
    ip netns pids "${prefix}${suffix}" 2>/dev/null | xargs -r kill -TERM 2>/dev/null || true
  done
  sleep 0.3
  for suffix in c e x d; do
    ip netns pids "${prefix}${suffix}" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
    ip netns del "${prefix}${suffix}" 2>/dev/null || true
  done
}

# The exit relay's way out: its TUN device carries the clients' packets; they leave
# through vx1 with the exit relay's own address.
topology_exit_nat() {
  local tun=$1
  topo_exec x ip link set "$tun" up
  topo_exec x ip route add 100.64.0.0/10 dev "$tun"
  topo_exec x nft -f - <<NFT
table ip velun_exit {
  chain postrouting {
    type nat hook postrouting priority srcnat;
    oifname "vx1" ip saddr 100.64.0.0/10 masquerade
  }
}
NFT
}
