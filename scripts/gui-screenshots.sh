#!/usr/bin/env bash
# Screenshots of velun-gui as a person sees it, against the reference service: the
# dispatcher, entry relay and exit relay in network namespaces and velund in the client
# namespace, as scripts/demo.sh sets them up. velun-gui runs in the client namespace on
# an Xvfb display (its socket is a file, reachable from the namespace). The app is
# driven by its command-line options (see src/gui/test_hook.hpp) and says what it has
# done on standard output; each picture is taken once the line for it has appeared.
# Run as root. Writes docs/screenshots/{sign-in,connecting,connected,settings,tray-menu,account}.png.
#
# Usage: scripts/gui-screenshots.sh [--out DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

OUT=$ROOT/docs/screenshots
while (($#)); do
  case "$1" in
    --out) OUT=$2; shift 2 ;;
    *) echo "usage: scripts/gui-screenshots.sh [--out DIR]" >&2; exit 2 ;;
  esac
done
if [[ $(id -u) -ne 0 ]]; then
  echo "the screenshots need network namespaces: run as root" >&2
  exit 1
fi
for tool in Xvfb import; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/install-deps.sh" >&2; exit 1; }
done

BUILD=${BUILD:-$ROOT/build}
cmake -S . -B "$BUILD" -G Ninja >/dev/null
cmake --build "$BUILD" -j 2 --target velund velun velun-relay velun-dispatcher velun-gui

WORK=$(mktemp -d /tmp/velun-shots.XXXXXX)
PKI=$WORK/pki
TOPO_PREFIX=vshot$$
source scripts/lib/topology.sh
source scripts/lib/services.sh
GUI=$BUILD/src/gui/velun-gui
XVFB_PID=
GUI_PID=
cleanup() {
  set +e
  [[ -n $GUI_PID ]] && kill "$GUI_PID" 2>/dev/null
  [[ -n $XVFB_PID ]] && kill "$XVFB_PID" 2>/dev/null
  [[ -n ${ENTRY_PID:-} ]] && kill -CONT "$ENTRY_PID" 2>/dev/null
  topology_down "$TOPO_PREFIX"
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== reference service and velund"
scripts/make-test-pki.sh "$PKI" >/dev/null
topology_up "$TOPO_PREFIX"
start_exit_relay
start_entry_relay
ENTRY_PID=$(pgrep -n -f -- "--role entry --pki $PKI" || true)
[[ -n $ENTRY_PID ]] || { echo "cannot find the entry relay's process" >&2; exit 1; }
start_dispatcher
start_destination
start_velund
configure_dispatcher_page

echo "== Xvfb"
for ((n = 90; n < 120; n++)); do [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] || break; done
export DISPLAY=:$n
Xvfb "$DISPLAY" -screen 0 720x640x24 -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
XVFB_PID=$!
for ((i = 0; i < 50; i++)); do [[ -S /tmp/.X11-unix/X$n ]] && break; sleep 0.1; done
[[ -S /tmp/.X11-unix/X$n ]] || { echo "Xvfb did not start" >&2; cat "$WORK/xvfb.log" >&2; exit 1; }
export QT_QPA_PLATFORM=xcb
export XDG_RUNTIME_DIR=$WORK/xdg
mkdir -m 0700 -p "$XDG_RUNTIME_DIR"
export VELUN_GUI_PASSWORD=demo-password
mkdir -p "$OUT"

# Runs velun-gui in the client namespace with the given options; its lines go to $WORK/gui-NAME.log.
# Started directly (not through a shell function), so that $! is velun-gui itself and
# stop_gui ends it: the next start would otherwise hand over to it (one instance).
run_gui() {
  local name=$1; shift
  ip netns exec "$(topo_ns c)" "$GUI" "$@" >"$WORK/gui-$name.log" 2>&1 &
  GUI_PID=$!
}
stop_gui() {
  kill "$GUI_PID" 2>/dev/null || true
  wait "$GUI_PID" 2>/dev/null || true
  GUI_PID=
}
# Waits for velun-gui's line, lets the window paint, and takes the whole screen.
shoot() {
  local name=$1 line=$2 seconds=${3:-30}
  wait_for_line "$WORK/gui-$name.log" "velun-gui: $line" "$seconds" >/dev/null
  sleep 1.5
  import -window root "$OUT/$name.png"
  echo "  $OUT/$name.png"
}

echo "== the sign-in page"
run_gui sign-in --page VelunLoginView --prefill demo@velun.app
shoot sign-in "filled in"
stop_gui

echo "== connecting"
# The entry relay is paused, so the handshake waits and the window shows it connecting.
kill -STOP "$ENTRY_PID"
run_gui connecting --page VelunLoginView --sign-in-as demo@velun.app --connect
wait_for_line "$WORK/gui-connecting.log" "velun-gui: signed in with reply code 0" 30 >/dev/null
shoot connecting "status 2 connecting"
kill -CONT "$ENTRY_PID"
stop_gui
velun_cli disconnect >/dev/null || true

echo "== connected, with traffic"
run_gui connected --connect
wait_for_line "$WORK/gui-connected.log" "velun-gui: status 3 connected" 60 >/dev/null
topo_exec c ping -c 3 -W 2 $TOPO_DEST_ADDR >/dev/null
topo_exec c curl -sS --max-time 30 -o /dev/null "http://$TOPO_DEST_ADDR:8080/blob.bin"
sleep 2  # the next traffic report and ping
shoot connected "status 3 connected"
stop_gui

echo "== the settings while connected"
run_gui settings --open settings
shoot settings "opened settings"
stop_gui

echo "== the tray menu"
run_gui tray-menu --open tray-menu
shoot tray-menu "opened tray-menu"
stop_gui

echo "== the account"
run_gui account --open account
shoot account "opened account"
stop_gui

velun_cli disconnect >/dev/null || true
echo "== done"
