# shellcheck shell=bash
# Sourced by the shell tests that run the built programs (agent/cross_test.sh,
# packaging/test_install.sh, packaging/test_packages.sh): a work directory removed at exit with
# the server and agent they started (server_pid, agent_pid), fail, step and free_port.
work=$(mktemp -d)
server_pid=
agent_pid=
cleanup() {
  local pid
  for pid in $agent_pid $server_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { echo "== $*"; }
# free_port tcp|udp: a port of 127.0.0.1 free at the moment.
free_port() {
  python3 -c 'import socket,sys
s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM if sys.argv[1]=="udp" else socket.SOCK_STREAM)
s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' "$1"
}
