#!/usr/bin/env bash
# The systemd units' hardening, on the real binaries: systemd-analyze's exposure of each
# unit, then each program run under an approximation of its restrictions (no systemd runs
# here to apply them itself): a mount namespace with / read-only and a private /tmp, /proc
# mounted with hidepid=invisible in a PID namespace of its own, /proc/sys and /sys
# read-only, a UTS and IPC namespace, an unprivileged user with no capabilities and
# no_new_privs (setpriv), and writable-executable memory refused by the kernel (PR_SET_MDWE,
# Linux 6.3 and later). The seccomp filters (SystemCallFilter, LockPersonality,
# RestrictNamespaces, RestrictRealtime, RestrictSUIDSGID, SystemCallArchitectures) are not
# approximated. The server takes a report and serves it; the agent reports to it and saves
# the settings it is sent.
#
# Usage: hardening_test.sh SOURCE_DIR BINARY_DIR. Exit 77 (skipped) when namespaces cannot
# be made here.
set -euo pipefail

src=$1
bin=$2
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# --- exposure ---------------------------------------------------------------------------
work=$(mktemp -d)
cleanup() {
  # unshare ignores SIGTERM while it waits, and the program, the PID 1 of its namespace,
  # lost unshare's death signal when setpriv changed its user: both get SIGKILL, the
  # program found as unshare's child.
  local pid
  for pid in ${agent_pid:-} ${server_pid:-}; do
    kill -KILL $(pgrep -P "$pid") "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
if command -v systemd-analyze >/dev/null; then
  for unit in server agent; do
    sed -e 's|@[A-Z_]*@|/usr|g' "$src/packaging/tallowmarch-$unit.service.in" \
      >"$work/tallowmarch-$unit.service"
    out=$(systemd-analyze security --offline=yes "$work/tallowmarch-$unit.service" 2>&1)
    level=$(sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p' <<<"$out")
    [ -n "$level" ] || fail "$unit: no exposure level in: $out"
    awk -v l="$level" 'BEGIN { exit !(l <= 2.0) }' || fail "$unit: exposure $level above 2.0"
    echo "tallowmarch-$unit.service: exposure $level"
  done
else
  echo "systemd-analyze missing: exposure not measured"
fi

# --- the programs under the restrictions -------------------------------------------------
if [ "$(id -u)" -ne 0 ] || ! unshare --mount --pid --fork --uts --ipc true 2>/dev/null; then
  echo "SKIP: cannot make namespaces here"
  exit 77
fi

free_port() {
  python3 -c 'import socket,sys; s=socket.socket(socket.AF_INET, getattr(socket, sys.argv[1])); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' "$1"
}
http_port=$(free_port SOCK_STREAM)
udp_port=$(free_port SOCK_DGRAM)

# Runs "$@" confined; the state directory given is the only writable place besides a
# private /tmp.
confined() {
  local state=$1
  shift
  # shellcheck disable=SC2016 # expanded by the inner shell
  exec unshare --mount --pid --fork --uts --ipc --kill-child bash -c '
    set -e
    state=$1; shift
    mount --make-rprivate /
    mount -t tmpfs -o mode=0755 tmpfs /mnt
    mkdir /mnt/state /mnt/bin
    mount --bind "$state" /mnt/state
    mount --bind "$(dirname "$1")" /mnt/bin
    prog=/mnt/bin/$(basename "$1"); shift
    mount -o remount,bind,ro /
    mount -t tmpfs -o mode=1777 tmpfs /tmp
    mount -t proc -o hidepid=invisible,nosuid,nodev,noexec proc /proc
    mount --bind /proc/sys /proc/sys
    mount -o remount,bind,ro /proc/sys
    mount --bind -o ro /sys /sys 2>/dev/null || true
    exec python3 -c "
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
# PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN: kept across fork and execve.
if libc.prctl(65, 1, 0, 0, 0) != 0:
    sys.exit(\"PR_SET_MDWE: \" + os.strerror(ctypes.get_errno()))
os.execvp(sys.argv[1], sys.argv[1:])
" setpriv --reuid=nobody --regid=nogroup --clear-groups --no-new-privs \
      --bounding-set=-all --inh-caps=-all -- "$prog" "$@"
  ' confined "$state" "$@"
}

mkdir -p "$work/server" "$work/agent"
chown nobody:nogroup "$work/server" "$work/agent"
chmod 0750 "$work/server" "$work/agent"
# The sanitizers' runtime needs to read its own maps only, which hidepid leaves.
cp "$bin/tallowmarch-server" "$bin/tallowmarch-agent" "$work/"
chmod 0755 "$work" "$work/tallowmarch-server" "$work/tallowmarch-agent"

env -i PATH=/usr/bin:/bin HOME=/nonexistent \
  DB_PATH=/mnt/state/tallowmarch.db HTTP_ADDR="127.0.0.1:$http_port" \
  UDP_ADDR="127.0.0.1:$udp_port" MQTT_BROKER="tcp://127.0.0.1:1" \
  ASAN_OPTIONS=detect_leaks=0 \
  bash -c "$(declare -f confined); confined '$work/server' '$work/tallowmarch-server'" \
  >/dev/null 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 1 300); do
  curl -fsS "http://127.0.0.1:$http_port/api/agents" >/dev/null 2>&1 && break
  kill -0 "$server_pid" 2>/dev/null || fail "server ended: $(cat "$work/server.log")"
  sleep 0.1
done
curl -fsS "http://127.0.0.1:$http_port/api/agents" >/dev/null || fail "server not serving: $(cat "$work/server.log")"

# The agent, confined the same way, with settings that differ from the defaults waiting for
# it, so that it writes its state file.
curl -fsS -X PUT "http://127.0.0.1:$http_port/api/agents/hardened/config" -d \
  '{"metrics":{"cpu":{"udp":true,"mqtt":false},"memory":{"udp":true,"mqtt":false},"uptime":{"udp":true,"mqtt":false}},"protocols":{"udp":{"enabled":true},"mqtt":{"enabled":false}}}' ||
  fail "config PUT refused"
env -i PATH=/usr/bin:/bin HOME=/nonexistent AGENT_ID=hardened \
  AGENT_SERVER_UDP="127.0.0.1:$udp_port" AGENT_SERVER_HTTP="http://127.0.0.1:$http_port" \
  AGENT_MQTT_BROKER="tcp://127.0.0.1:1" AGENT_INTERVAL=1 \
  AGENT_STATE_FILE=/mnt/state/state.json ASAN_OPTIONS=detect_leaks=0 \
  bash -c "$(declare -f confined); confined '$work/agent' '$work/tallowmarch-agent'" \
  >/dev/null 2>"$work/agent.log" &
agent_pid=$!

stored=0
for _ in $(seq 1 200); do
  n=$(sqlite3 "$work/server/tallowmarch.db" \
    "SELECT count(*) FROM metrics WHERE agent_id='hardened' AND memory_total > 0" 2>/dev/null || echo 0)
  [ "$n" -ge 2 ] && stored=1 && break
  kill -0 "$agent_pid" 2>/dev/null || fail "agent ended: $(cat "$work/agent.log")"
  sleep 0.1
done
[ "$stored" -eq 1 ] || fail "no report stored: $(cat "$work/server.log") $(cat "$work/agent.log")"
[ -f "$work/agent/state.json" ] || fail "the agent saved no state: $(cat "$work/agent.log")"
grep -q '"cpu":{"udp":true' "$work/agent/state.json" || fail "state: $(cat "$work/agent/state.json")"
# The gauges and the history are served from the confined server.
curl -fsS "http://127.0.0.1:$http_port/metrics" | grep -q 'tallowmarch_agent_online{agent="hardened"} 1' ||
  fail "no gauge for the agent"
curl -fsS "http://127.0.0.1:$http_port/api/agents/hardened/history" | grep -q '"memory_total":' ||
  fail "no history for the agent"
# The host statistics still read /proc/stat and /proc/meminfo.
grep -q 'limite de descripteurs inchangée' "$work/server.log" && fail "descriptor limit: $(cat "$work/server.log")"
echo "server and agent ran under the restrictions"
