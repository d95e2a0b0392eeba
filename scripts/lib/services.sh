# Starting the reference service and velund in the end-to-end topology (topology.sh).
# Every process runs in a namespace the caller made; its output goes to $WORK/*.log.
# Needs: BUILD (the build directory), WORK (a private directory), PKI (test PKI).

velun_bin() {
  case "$1" in
    velund) echo "$BUILD/src/daemon/velund" ;;
    velun) echo "$BUILD/src/app/velun" ;;
    velun-relay) echo "$BUILD/src/reference/velun-relay" ;;
    velun-dispatcher) echo "$BUILD/src/reference/dispatcher/velun-dispatcher" ;;
  esac
}

# Waits until FILE holds a line matching PATTERN; prints that line. Bounded by SECONDS.
wait_for_line() {
  local file=$1 pattern=$2 seconds=${3:-15} i
  for ((i = 0; i < seconds * 10; i++)); do
    if grep -m1 -E "$pattern" "$file" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "timed out waiting for '$pattern' in $file" >&2
  tail -n 20 "$file" >&2 || true
  return 1
}

# Exit relay in x, with its TUN device carrying clients' packets out through NAT.
start_exit_relay() {
  topo_exec x "$(velun_bin velun-relay)" --role exit --pki "$PKI" --country DE --region 1 \
    --bind $TOPO_EXIT_LINK_ADDR --link-port 7000 --exit-tun velunx%d "$@" >"$WORK/exit-relay.log" 2>&1 &
  local ready tun
  ready=$(wait_for_line "$WORK/exit-relay.log" 'velun-relay ready') || return 1
  tun=$(sed -n 's/.*tun=\([^ ]*\).*/\1/p' <<<"$ready")
  [[ -n $tun ]] && topology_exit_nat "$tun"
}

# Entry relay in e: UDP 51820 and WSS 8444 for clients, the link to the exit relay.
start_entry_relay() {
  topo_exec e "$(velun_bin velun-relay)" --role entry --pki "$PKI" --bind $TOPO_ENTRY_ADDR \
    --udp-port 51820 --wss-port 8444 --link $TOPO_EXIT_LINK_ADDR:7000 "$@" >"$WORK/entry-relay.log" 2>&1 &
  wait_for_line "$WORK/entry-relay.log" 'velun-relay ready' >/dev/null
}

# The dispatcher in e on 8443 with one account (demo@velun.app / demo-password).
start_dispatcher() {
  "$(velun_bin velun-dispatcher)" add-account --db "$WORK/accounts.db" --username demo@velun.app \
    --password demo-password --expires-in-days 30 >>"$WORK/dispatcher.log" 2>&1
  topo_exec e "$(velun_bin velun-dispatcher)" serve --pki "$PKI" --db "$WORK/accounts.db" \
    --address $TOPO_ENTRY_ADDR --port 8443 --relay-address $TOPO_ENTRY_ADDR --relay-udp-port 51820 \
    --relay-wss-port 8444 --relay-country DE --relay-name "Demo entry" --exit DE:1 \
    >>"$WORK/dispatcher.log" 2>&1 &
  wait_for_line "$WORK/dispatcher.log" 'velun-dispatcher listening' >/dev/null
}

# A web server on the destination network: port 8080, serving $WORK/www.
start_destination() {
  mkdir -p "$WORK/www"
  echo "Hello through the Velun tunnel" >"$WORK/www/index.html"
  head -c 4000000 /dev/urandom >"$WORK/www/blob.bin"
  (cd "$WORK/www" && topo_exec d python3 -m http.server 8080 --bind $TOPO_DEST_ADDR >"$WORK/http.log" 2>&1 &)
  local i
  for ((i = 0; i < 50; i++)); do
    topo_exec d bash -c "exec 3<>/dev/tcp/$TOPO_DEST_ADDR/8080" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "the destination web server did not start" >&2
  return 1
}

# velund in c, with everything under $WORK; the CLI finds it through the environment.
start_velund() {
  export VELUN_SETTINGS_DB=$WORK/settings.db
  export VELUN_CA_CERT=$PKI/velun-intermediate.cert.der
  export VELUN_CONTROL_SOCKET=$WORK/velund.sock
  export VELUN_DISPATCHER_PROXY_PORT=8443
  echo "nameserver 10.201.1.1" >"$WORK/resolv.conf"
  topo_exec c "$(velun_bin velund)" --state-dir "$WORK/state" --socket "$VELUN_CONTROL_SOCKET" \
    --dns-backend file --resolv-conf "$WORK/resolv.conf" "$@" >"$WORK/velund.log" 2>&1 &
  wait_for_line "$WORK/velund.log" 'velund listening' >/dev/null
}

# velun inside the client namespace.
velun_cli() { topo_exec c "$(velun_bin velun)" "$@"; }

# Points the client's proxy list page at the dispatcher in the entry namespace.
configure_dispatcher_page() {
  local page
  page=$("$(velun_bin velun-dispatcher)" encipher "https://$TOPO_ENTRY_ADDR:8443/proxies1")
  velun_cli settings set proxyurl "$page" >/dev/null
  velun_cli settings set proxyurl2 "$page" >/dev/null
}
