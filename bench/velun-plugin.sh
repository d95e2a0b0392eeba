# shellcheck shell=bash disable=SC2034
# velun-plugin.sh - Velun as a peer of ../shared/bench/peers.sh (see its header).
#
#   sudo BUILD=$PWD/build ../shared/bench/peers.sh --plugin bench/velun-plugin.sh \
#        --peers "baseline wggo openvpn velun"
#
# Client: velund in vc. Relays: the reference entry and exit relays in vr, joined by
# their link on loopback; the exit relay's TUN carries the clients' packets, which vr
# forwards to vs (vs routes back through vr, so no NAT is needed). A dispatcher in vr
# signs the client in and hands out the entry relay. VELUN_PROTOCOL picks the
# transport (udp, wss, wss-udp; default udp).

PEER_DESC_velun="Velun: velund + reference entry/exit relays, ${VELUN_PROTOCOL:-udp}"

velun_bench_bin() { echo "${BUILD:?set BUILD to the Velun build directory}/$1"; }

peer_velun_up() {
    local pki=$WORK/velun-pki protocol=${VELUN_PROTOCOL:-udp}
    local src; src=$(cd "$(dirname "$(velun_bench_bin .)")/.." && pwd)
    if [[ ! -x $(velun_bench_bin src/daemon/velund) ]]; then
        PEER_SKIP="velund is not built in $BUILD"; return 0
    fi
    "$src/scripts/make-test-pki.sh" "$pki" >/dev/null
    export VELUN_SETTINGS_DB=$WORK/velun-settings.db VELUN_CA_CERT=$pki/velun-intermediate.cert.der
    export VELUN_CONTROL_SOCKET=$WORK/velund.sock VELUN_DISPATCHER_PROXY_PORT=8443

    start_proc server velun-exit "$(velun_bench_bin src/reference/velun-relay)" --role exit --pki "$pki" \
        --country DE --region 1 --bind 127.0.0.1 --link-port 7000 --exit-tun velunx%d
    local tun="" i
    for ((i = 0; i < 100; i++)); do
        tun=$(sed -n 's/.*velun-relay ready.*tun=\([^ ]*\).*/\1/p' "$LOG_DIR/velun.velun-exit.log" 2>/dev/null)
        [[ -n $tun ]] && break
        sleep 0.1
    done
    if [[ -z $tun ]]; then PEER_SKIP="the exit relay did not start"; return 0; fi
    ip netns exec "$NS_R" ip link set "$tun" up
    ip netns exec "$NS_R" ip route add 100.64.0.0/10 dev "$tun"
    # Replies from vs come back through vr to the tunnel's inner address.
    ip netns exec "$NS_S" ip route replace 100.64.0.0/10 via "$RS_R"

    start_proc server velun-entry "$(velun_bench_bin src/reference/velun-relay)" --role entry --pki "$pki" \
        --bind "$UL_R" --udp-port 51820 --wss-port 8444 --link 127.0.0.1:7000
    "$(velun_bench_bin src/reference/dispatcher/velun-dispatcher)" add-account --db "$WORK/velun-accounts.db" \
        --username bench@velun.app --password bench-password --expires-in-days 30 >/dev/null
    start_proc server velun-dispatcher "$(velun_bench_bin src/reference/dispatcher/velun-dispatcher)" serve \
        --pki "$pki" --db "$WORK/velun-accounts.db" --address "$UL_R" --port 8443 --relay-address "$UL_R" \
        --relay-udp-port 51820 --relay-wss-port 8444 --relay-country DE --exit DE:1
    echo "nameserver $UL_R" >"$WORK/velun-resolv.conf"
    start_proc client velund "$(velun_bench_bin src/daemon/velund)" --state-dir "$WORK/velun-state" \
        --socket "$VELUN_CONTROL_SOCKET" --dns-backend file --resolv-conf "$WORK/velun-resolv.conf"
    sleep 1
    local velun; velun=$(velun_bench_bin src/app/velun)
    local page; page=$("$(velun_bench_bin src/reference/dispatcher/velun-dispatcher)" encipher "https://$UL_R:8443/proxies1")
    ip netns exec "$NS_C" "$velun" settings set proxyurl "$page" >/dev/null
    ip netns exec "$NS_C" "$velun" settings set mtu 1420 >/dev/null
    if ! ip netns exec "$NS_C" "$velun" login --username bench@velun.app --password bench-password >/dev/null; then
        PEER_SKIP="sign-in at the reference dispatcher failed"; return 0
    fi
    if ! ip netns exec "$NS_C" "$velun" connect --entry 0 --exit 0 --protocol "$protocol" --wait-seconds 20 >/dev/null; then
        PEER_SKIP="the tunnel did not come up"; return 0
    fi
    PEER_DEV=velun0
    PEER_NOTE="protocol $protocol, MTU 1420"
}

peer_velun_down() {
    ip netns exec "$NS_C" "$(velun_bench_bin src/app/velun)" disconnect >/dev/null 2>&1 || true
}
