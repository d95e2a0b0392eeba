#!/usr/bin/env bash
# The packages as a user gets them. Installs velun, velun-gui and velun-reference from
# DEB_DIR, starts velund the way its unit does (ExecStart with the unit's environment,
# capability bounding set, supplementary groups and no-new-privileges) but inside a
# client network namespace of this test, and runs the reference service in three more.
# Then, as a user in the group velun: settings, sign-in, account, relays, connect,
# traffic through the tunnel, status, disconnect, logout, and the desktop app's sign-in
# and connect (offscreen). A user outside the group is refused with the advice to join
# it, in the CLI and in the app's window; once added, a session begun before is told to
# log in again, a new one works. Last, with the tunnel up, velund is stopped as the
# service manager stops it on removal, the packages are purged, and nothing of velund's
# is left in the namespace's routes, rules, nftables or DNS, nor on disk.
#
# Usage: installed_system_test.sh DEB_DIR
# Exit 77 (skipped): not root, no network namespaces, no packages in DEB_DIR (make them
# with scripts/package.sh --out DEB_DIR), velun already installed, or systemd running
# this machine (installing would start velund in the root network namespace).
set -euo pipefail
DEBS=$(cd "$1" 2>/dev/null && pwd || echo "$1")
cd "$(dirname "$0")/../.."
ROOT=$PWD

skip() { echo "skipped: $*"; exit 77; }
[[ $(id -u) -eq 0 ]] && ip netns list >/dev/null 2>&1 || skip "needs root and network namespaces"
[[ -d /run/systemd/system ]] && skip "systemd runs this machine: installing would start velund outside a test namespace"
shopt -s nullglob
debs=("$DEBS"/velun_*_*.deb "$DEBS"/velun-gui_*_*.deb "$DEBS"/velun-reference_*_*.deb)
shopt -u nullglob
((${#debs[@]} == 3)) || skip "no packages in $DEBS (scripts/package.sh --out $DEBS builds them)"
for p in velun velun-gui velun-reference; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q installed; then skip "$p is installed on this machine"; fi
done

WORK=$(mktemp -d /tmp/velun-installed.XXXXXX)
chmod 0711 "$WORK"  # the test's users reach their homes and the public files below it
PKI=$WORK/pki
PUBLIC=$WORK/public
TOPO_PREFIX=vins$$
MEMBER=vlnmem$$
OUTSIDER=vlnout$$
source scripts/lib/topology.sh
source scripts/lib/services.sh
# The reference service as installed by velun-reference.
velun_bin() { case "$1" in velun-relay | velun-dispatcher) echo "/usr/bin/$1" ;; esac; }

NS_C=$(topo_ns c)
group_existed=0
getent group velun >/dev/null && group_existed=1
netns_etc_existed=0
[[ -d /etc/netns ]] && netns_etc_existed=1
host_resolv=$(sha256sum /etc/resolv.conf 2>/dev/null || true)
velund_pid=
gui_pid=

root_namespace_mentions_velun() {
  { ip rule; ip route show table all; nft list tables 2>/dev/null; } | grep -i velun || true
}
root_before=$(root_namespace_mentions_velun)

# In the client namespace: the package's removal lifts velund's protection where velund ran.
purge_packages() {
  topo_exec c env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq velun-gui velun velun-reference \
    >"$WORK/purge.log" 2>&1
}

cleanup() {
  local status=$?
  set +e
  [[ -n $gui_pid ]] && kill "$gui_pid" 2>/dev/null
  [[ -n $velund_pid ]] && kill "$velund_pid" 2>/dev/null && sleep 1
  if ((status != 0)); then
    for log in "$WORK"/*.log; do echo "---- $(basename "$log")"; tail -n 30 "$log"; done
  fi
  topology_down "$TOPO_PREFIX"
  rm -rf "/etc/netns/$NS_C"
  ((netns_etc_existed)) || rmdir /etc/netns 2>/dev/null
  if dpkg-query -W velun velun-gui velun-reference >/dev/null 2>&1; then
    # What velund applied went with its namespace; the removal must not look for it here.
    rm -f /var/lib/velun/applied-state.json
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq velun-gui velun velun-reference >/dev/null 2>&1
  fi
  userdel "$MEMBER" 2>/dev/null
  userdel "$OUTSIDER" 2>/dev/null
  ((group_existed)) || groupdel velun 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
pass() { echo "ok: $*"; }
mode_of() { stat -c '%a %U %G' "$1"; }

# ---- install
started=$(date +%s)
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${debs[@]}" >"$WORK/install.log" 2>&1 ||
  fail "apt-get install"
grep -q "usermod -aG velun USER" "$WORK/install.log" || fail "installing does not say how to join the group"
getent group velun >/dev/null || fail "installing did not create the group velun"
[[ -L /etc/systemd/system/multi-user.target.wants/velund.service ]] || fail "velund.service is not enabled"
[[ $(mode_of /var/lib/velun-shared) == "2770 root velun" ]] || fail "/var/lib/velun-shared is $(mode_of /var/lib/velun-shared)"
for f in /usr/share/man/man1/velun.1.gz /usr/share/man/man8/velund.8.gz /usr/share/bash-completion/completions/velun \
  /usr/share/applications/app.velun.Velun.desktop /usr/share/metainfo/app.velun.Velun.metainfo.xml \
  /etc/xdg/autostart/app.velun.Velun.desktop /usr/libexec/velun/velun-account-refresh; do
  [[ -f $f ]] || fail "not installed: $f"
done
pass "installed in $(($(date +%s) - started)) s: group, enabled unit, shared settings directory 2770 root:velun"
# Every installed executable carries the hardening flags.
mapfile -t installed < <(dpkg -L velun velun-gui velun-reference 2>/dev/null | grep -E '^/usr/(s?bin|libexec)/' || true)
bash tests/install/hardening_check_test.sh "${installed[@]}" >"$WORK/hardening.log" 2>&1 ||
  { cat "$WORK/hardening.log"; fail "an installed executable lacks hardening"; }
pass "hardening-check: $(tail -n 1 "$WORK/hardening.log")"
score_rc=0
bash tests/install/unit_security_test.sh /lib/systemd/system/velund.service >"$WORK/unit-score.log" 2>&1 || score_rc=$?
if ((score_rc == 0)); then
  pass "$(grep exposure "$WORK/unit-score.log")"
elif ((score_rc != 77)); then
  cat "$WORK/unit-score.log"
  fail "the installed unit's sandbox is too weak"
fi

# ---- users, reference service, velund
useradd -M -U -d "$WORK/home/$MEMBER" -s /bin/sh -G velun "$MEMBER"
useradd -M -U -d "$WORK/home/$OUTSIDER" -s /bin/sh "$OUTSIDER"
for u in "$MEMBER" "$OUTSIDER"; do
  install -d -m 0700 -o "$u" -g "$u" "$WORK/home/$u" "$WORK/home/$u/run"
done

scripts/make-test-pki.sh "$PKI" >/dev/null
install -d -m 0755 "$PUBLIC"
install -m 0644 "$PKI/velun-intermediate.cert.der" "$PUBLIC/ca.der"
topology_up "$TOPO_PREFIX"
start_exit_relay
start_entry_relay
start_dispatcher
start_destination

# `ip netns exec` puts /etc/netns/NS/resolv.conf over /etc/resolv.conf: velund's DNS
# changes land there and never in the host's file.
install -d "/etc/netns/$NS_C"
echo "nameserver $TOPO_ENTRY_ADDR" >"/etc/netns/$NS_C/resolv.conf"
[[ $(topo_exec c cat /etc/resolv.conf) == "nameserver $TOPO_ENTRY_ADDR" ]] || fail "the namespace's resolv.conf is not in place"

# The test service's stand-ins for the real one: its certificate and the dispatcher's port.
service_env=(VELUN_CA_CERT="$PUBLIC/ca.der" VELUN_DISPATCHER_PROXY_PORT=8443)

unit=/lib/systemd/system/velund.service
unit_value() { sed -n "s/^$1=//p" "$unit"; }
start_velund_as_the_unit_does() {
  local exec_start caps groups bounding="-all" cap
  exec_start=$(unit_value ExecStart)
  caps=$(unit_value CapabilityBoundingSet)
  groups=$(unit_value SupplementaryGroups | tr ' ' ',')
  for cap in $caps; do bounding+=",+$(tr 'A-Z' 'a-z' <<<"${cap#CAP_}")"; done
  local setpriv=(setpriv --bounding-set "$bounding" --inh-caps -all)
  [[ -n $groups ]] && setpriv+=(--groups "$groups")
  [[ $(unit_value NoNewPrivileges) == yes ]] && setpriv+=(--no-new-privs)
  local -a unit_env=()
  local line
  while read -r line; do [[ -n $line ]] && eval "unit_env+=($line)"; done < <(unit_value Environment)
  # A resolvconf program or a system bus would take velund's DNS out of the namespace.
  local mask='for p in /usr/sbin/resolvconf /sbin/resolvconf; do [ -e "$p" ] && mount --bind /dev/null "$p"; done; exec "$@"'
  # shellcheck disable=SC2086  # ExecStart is a command line
  ip netns exec "$NS_C" sh -c "$mask" velund "${setpriv[@]}" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    "${unit_env[@]}" "${service_env[@]}" DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent $exec_start \
    >"$WORK/velund.log" 2>&1 &
  velund_pid=$!
  wait_for_line "$WORK/velund.log" 'velund listening' >/dev/null || fail "velund did not start"
}

snapshot() {
  topo_exec c sh -c 'ip rule; ip -6 rule; ip -4 route show table all; ip -4 addr; ip link show | grep -o "^[0-9]*: [^:@]*"; nft list ruleset; cat /etc/resolv.conf'
}
before=$(snapshot)
start_velund_as_the_unit_does
[[ $(mode_of /var/lib/velun) == "700 root root" ]] || fail "/var/lib/velun is $(mode_of /var/lib/velun)"
[[ $(mode_of /run/velun/velund.sock) == "660 root velun" ]] || fail "the socket is $(mode_of /run/velun/velund.sock)"
pass "velund runs as its unit says, in the client namespace"

# Runs a command in the client namespace as USER with a fresh login's groups
# (--init-groups) or, with --old-session, the groups of a session begun earlier.
as_user() {
  local groups=(--init-groups)
  if [[ $1 == --old-session ]]; then groups=(--clear-groups); shift; fi
  local user=$1; shift
  ip netns exec "$NS_C" setpriv --reuid "$user" --regid "$(id -g "$user")" "${groups[@]}" --reset-env \
    env XDG_RUNTIME_DIR="$WORK/home/$user/run" "${service_env[@]}" "$@"
}
member() { as_user "$MEMBER" velun "$@"; }
status_field() { member status --json | python3 -c "import json,sys; print(json.load(sys.stdin).get('$1'))"; }
expected_sum=$(sha256sum "$WORK/www/blob.bin" | cut -d' ' -f1)
traffic_flows() {
  topo_exec c ping -c 2 -W 2 "$TOPO_DEST_ADDR" >/dev/null || return 1
  local sum
  sum=$(as_user "$MEMBER" curl -sS --max-time 30 "http://$TOPO_DEST_ADDR:8080/blob.bin" | sha256sum | cut -d' ' -f1)
  [[ $sum == "$expected_sum" ]]
}

# ---- a member of the group: the command line
page=$(/usr/bin/velun-dispatcher encipher "https://$TOPO_ENTRY_ADDR:8443/proxies1")
member settings set proxyurl "$page" >/dev/null || fail "member: settings set"
member settings set proxyurl2 "$page" >/dev/null || fail "member: settings set"
[[ $(member settings get proxyurl) == "$page" ]] || fail "member: settings get"
db=/var/lib/velun-shared/settings.db
[[ $(stat -c '%a %G' "$db") == "660 velun" ]] || fail "settings.db is $(stat -c '%a %G' "$db")"
member login --username demo@velun.app --password-stdin <<<"demo-password" >/dev/null || fail "member: login"
member account >"$WORK/account.out" || fail "member: account"
member relays >"$WORK/relays.out" || fail "member: relays"
grep -q "Demo entry" "$WORK/relays.out" || fail "member: the relays lack the entry relay"
member connect --entry 0 --exit 0 --protocol udp --wait-seconds 20 >/dev/null || fail "member: connect"
[[ $(topo_exec c cat /etc/resolv.conf) != "nameserver $TOPO_ENTRY_ADDR" ]] || fail "connected, but the namespace's DNS is unchanged"
traffic_flows || fail "member: ping and HTTP transfer through the tunnel"
sleep 1.2  # one traffic report
[[ $(status_field status) == 3 ]] || fail "member: status is not connected"
(($(status_field bytesIn) > 4000000)) || fail "member: bytes in the status"
member status | grep -q "status:    connected" || fail "member: status text"
member disconnect >/dev/null || fail "member: disconnect"
[[ $(status_field status) == 1 ]] || fail "member: status after disconnecting"
[[ $(snapshot) == "$before" ]] || { diff <(echo "$before") <(snapshot) >&2; fail "member: state left after disconnecting"; }
member settings set obfuscateVelunPacketHeader true >/dev/null || fail "member: settings set"
[[ $(member settings get obfuscateVelunPacketHeader) == true ]] || fail "member: settings get"
member logout >/dev/null || fail "member: logout"
pass "member, command line: settings, login, account, relays, connect, traffic, status, disconnect, logout"

# ---- a member of the group: the desktop app (offscreen)
as_user "$MEMBER" env QT_QPA_PLATFORM=offscreen VELUN_GUI_PASSWORD=demo-password \
  velun-gui --page VelunLoginView --sign-in-as demo@velun.app --connect >"$WORK/gui.log" 2>&1 &
gui_pid=$!
wait_for_line "$WORK/gui.log" "velun-gui: signed in with reply code 0" 30 >/dev/null || fail "member, app: sign-in"
wait_for_line "$WORK/gui.log" "velun-gui: status 3" 60 >/dev/null || fail "member, app: connect"
traffic_flows || fail "member, app: traffic through the tunnel"
member disconnect >/dev/null || fail "member: disconnect what the app connected"
wait_for_line "$WORK/gui.log" "velun-gui: status 1" 20 >/dev/null || fail "member, app: the window did not see the disconnect"
kill "$gui_pid"; wait "$gui_pid" 2>/dev/null || true; gui_pid=
pass "member, desktop app: sign-in, connect, traffic, and the disconnect seen in the window"

# ---- a user outside the group
advice="usermod -aG velun $OUTSIDER"
if as_user "$OUTSIDER" velun login --username demo@velun.app --password-stdin <<<"demo-password" >/dev/null 2>"$WORK/outsider.err"; then
  fail "outsider: login succeeded"
fi
grep -q "group velun" "$WORK/outsider.err" && grep -q "$advice" "$WORK/outsider.err" ||
  { cat "$WORK/outsider.err" >&2; fail "outsider: login without the advice"; }
if as_user "$OUTSIDER" velun status >/dev/null 2>"$WORK/outsider.err"; then fail "outsider: status succeeded"; fi
grep -q "$advice" "$WORK/outsider.err" || { cat "$WORK/outsider.err" >&2; fail "outsider: status without the advice"; }
as_user "$OUTSIDER" env QT_QPA_PLATFORM=offscreen velun-gui >"$WORK/gui-outsider.log" 2>&1 &
gui_pid=$!
wait_for_line "$WORK/gui-outsider.log" "velun-gui: shown: .*$advice" 30 >/dev/null || fail "outsider: the app's window lacks the advice"
kill "$gui_pid"; wait "$gui_pid" 2>/dev/null || true; gui_pid=
pass "outsider: refused, with the group and the command to join it (CLI and window)"

usermod -aG velun "$OUTSIDER"
if as_user --old-session "$OUTSIDER" velun status >/dev/null 2>"$WORK/outsider.err"; then fail "old session: status succeeded"; fi
grep -q "log out and log in again" "$WORK/outsider.err" || { cat "$WORK/outsider.err" >&2; fail "old session: no advice to log in again"; }
as_user "$OUTSIDER" velun status >/dev/null || fail "added user, new session: status"
pass "added to the group: an old session is told to log in again, a new one works"

# ---- removal: velund stopped with the tunnel up and lockdown on, as the unit's stop
# does; then purge, which must lift the block that lockdown keeps
member login --username demo@velun.app --password-stdin <<<"demo-password" >/dev/null || fail "member: login again"
member settings set lockdown true >/dev/null || fail "member: lockdown on"
member connect --entry 0 --exit 0 --protocol udp --wait-seconds 20 >/dev/null || fail "member: connect again"
[[ $(snapshot) != "$before" ]] || fail "connected, yet the namespace looks untouched"
stop_limit=$(unit_value TimeoutStopSec)
kill -TERM "$velund_pid"
for ((i = 0; i < ${stop_limit:-20} * 10; i++)); do kill -0 "$velund_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$velund_pid" 2>/dev/null && fail "velund did not stop within TimeoutStopSec"
wait "$velund_pid" 2>/dev/null || true
velund_pid=
topo_exec c nft list tables | grep -q "inet velun" || fail "lockdown: no block after velund stopped"
purge_packages || fail "apt-get purge"
after=$(snapshot)
[[ $after == "$before" ]] || { diff <(echo "$before") <(echo "$after") >&2; fail "routes, rules, nftables or DNS left behind"; }
topo_exec c nft list tables | grep -q "inet velun" && fail "the table inet velun is left"
for path in /var/lib/velun /var/lib/velun-shared /run/velun /usr/sbin/velund /usr/bin/velun-gui \
  /etc/systemd/system/multi-user.target.wants/velund.service; do
  [[ -e $path ]] && fail "left after purging: $path"
done
[[ $(root_namespace_mentions_velun) == "$root_before" ]] || fail "the root namespace changed"
[[ $(sha256sum /etc/resolv.conf 2>/dev/null || true) == "$host_resolv" ]] || fail "the host's resolv.conf changed"
pass "stopped and purged: no route, rule, nftables table, DNS change or file of velund's is left"
echo "the installed system passed"
