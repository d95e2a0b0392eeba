# Helpers for the recovery test and benchmark (source after topology.sh and services.sh).
# Needs WORK and the started services; ENTRY_PID holds the entry relay's process.

# The process of PROGRAM in namespace SUFFIX (one this script started there).
# A process that was killed and not yet reaped is not counted.
pid_in_namespace() {
  local p i
  for ((i = 0; i < 30; i++)); do
    for p in $(ip netns pids "$(topo_ns "$1")" 2>/dev/null); do
      [[ $(cat "/proc/$p/comm" 2>/dev/null) == "$2" ]] || continue
      [[ $(awk '{print $3}' "/proc/$p/stat" 2>/dev/null) == Z ]] && continue
      echo "$p"
      return 0
    done
    sleep 0.1
  done
  return 1
}

# Entry relay, remembering its process so that it alone can be killed.
start_entry_relay_tracked() {
  start_entry_relay "$@" || return 1
  ENTRY_PID=$(pid_in_namespace e velun-relay)
}

# Kills the entry relay (it forgets every session) and waits until it is gone.
kill_entry_relay() {
  kill -9 "$ENTRY_PID" 2>/dev/null || true
  local i
  for ((i = 0; i < 50; i++)); do
    [[ -e /proc/$ENTRY_PID && $(awk '{print $3}' "/proc/$ENTRY_PID/stat" 2>/dev/null) != Z ]] || return 0
    sleep 0.1
  done
}

# The relays fall silent: the entry namespace drops everything to and from the client's side.
silence_relays() {
  topo_exec e nft -f - <<'NFT'
table inet velun_test_silence {
  chain in { type filter hook input priority -10; iifname "ve0" drop; }
  chain out { type filter hook output priority -10; oifname "ve0" drop; }
}
NFT
}
unsilence_relays() { topo_exec e nft delete table inet velun_test_silence 2>/dev/null || true; }

# PERCENT of the datagrams that reach the entry relay's UDP port are lost.
lose_datagrams() {
  topo_exec e nft -f - <<NFT
table inet velun_test_loss {
  chain in { type filter hook input priority -10; udp dport 51820 numgen random mod 100 < $1 drop; }
}
NFT
}
stop_losing_datagrams() { topo_exec e nft delete table inet velun_test_loss 2>/dev/null || true; }

status_field() { velun_cli status --json | python3 -c "import json,sys; print(json.load(sys.stdin).get('$1'))"; }

now_ms() { date +%s%3N; }

# Polls until one ping through the tunnel is answered; prints the milliseconds it took.
# Fails after SECONDS.
ms_until_reply() {
  local seconds=$1 start deadline
  start=$(now_ms)
  deadline=$((start + seconds * 1000))
  while (($(now_ms) < deadline)); do
    if topo_exec c ping -c 1 -W 0.3 "$TOPO_DEST_ADDR" >/dev/null 2>&1; then
      echo $(($(now_ms) - start))
      return 0
    fi
    sleep 0.05
  done
  return 1
}

# Polls until the status field NAME equals VALUE, for at most SECONDS.
wait_for_status_field() {
  local name=$1 value=$2 seconds=$3 i
  for ((i = 0; i < seconds * 5; i++)); do
    [[ $(status_field "$name") == "$value" ]] && return 0
    sleep 0.2
  done
  return 1
}

# Tells the running tunnel that the machine has just woken (the app message "wake"
# through velund's control socket), as a resume from sleep would.
send_wake() {
  python3 - "$VELUN_CONTROL_SOCKET" <<'PY'
import base64, json, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(5)
s.connect(sys.argv[1])
request = {"id": 1, "method": "appMessage", "params": {"message": base64.b64encode(b"wake").decode()}}
s.sendall((json.dumps(request) + "\n").encode())
reply = b""
while not reply.endswith(b"\n"):
    chunk = s.recv(4096)
    if not chunk:
        break
    reply += chunk
answer = json.loads(reply)
sys.exit(0 if "result" in answer else 1)
PY
}
