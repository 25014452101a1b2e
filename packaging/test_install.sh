#!/usr/bin/env bash
# The one-command install against the real server: the server serves install.sh and the agent
# tarball from TALLOWMARCH_AGENT_DIST (with access tokens on, and still without asking for
# one); the script, fetched with curl and piped to sh, installs into a temporary root with
# systemctl, useradd and getent replaced by stubs that record their calls; the installed agent,
# started with the settings the script wrote, reports to the server. A rerun fetched with wget
# upgrades in place and keeps the settings and the state; without curl, wget and systemd the
# script refuses and names all three. Every wait is bounded.
# Usage: packaging/test_install.sh <server binary> <agent tarball>
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
server=$1
tarball=$2
# shellcheck source=tests/support/harness.sh
source "$src/tests/support/harness.sh"
dist=$work/dist
mkdir -p "$dist"
cp "$src/packaging/install.sh" "$dist/"
cp "$tarball" "$dist/tallowmarch-agent-amd64.tar.gz"
admin='admin-token-0123456789abcdef'
agent_token='read-token-0123456789abcdef'
http=$(free_port tcp)
udp=$(free_port udp)
closed=$(free_port tcp)
TALLOWMARCH_AGENT_DIST=$dist HTTP_ADDR=127.0.0.1:$http UDP_ADDR=127.0.0.1:$udp \
  DB_PATH=$work/server.db MQTT_BROKER=tcp://127.0.0.1:$closed ADMIN_TOKEN=$admin \
  READ_TOKEN=$agent_token "$server" >"$work/server.log" 2>&1 &
server_pid=$!
base=http://127.0.0.1:$http
for _ in $(seq 100); do
  curl -sS -o /dev/null "$base/agent/install.sh" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || fail "the server ended: $(cat "$work/server.log")"
  sleep 0.1
done

step "the served script"
curl -fsS "$base/agent/install.sh" >"$work/served.sh" || fail "install.sh is not served"
grep -qxF "server_http='$base'" "$work/served.sh" || fail "no HTTP address: $(head -30 "$work/served.sh")"
grep -qxF "server_udp='127.0.0.1:$udp'" "$work/served.sh" || fail "no UDP address"
for secret in "$admin" "$agent_token"; do
  grep -qF "$secret" "$work/served.sh" && fail "the served script holds a token"
done
shellcheck "$work/served.sh" || fail "shellcheck finds fault with the served script"
# shellcheck disable=SC2016 # the shell text is meant literally
status=$(curl -s -o /dev/null -w '%{http_code}' -H 'Host: x$(id)' "$base/agent/install.sh")
[ "$status" = 400 ] || fail "a Host header with shell text answered $status"
status=$(curl -s -o /dev/null -w '%{http_code}' "$base/agent/tallowmarch-agent-arm64.tar.gz")
[ "$status" = 404 ] || fail "a tarball the folder lacks answered $status"

# Stubs for what would change the machine itself.
stubs=$work/stubs
calls=$work/calls
mkdir -p "$stubs"
: >"$calls"
for cmd in systemctl useradd; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$cmd" "$calls" >"$stubs/$cmd"
done
printf '#!/bin/sh\ngrep -q "^useradd .*tallowmarch-agent$" "%s"\n' "$calls" >"$stubs/getent"
chmod +x "$stubs"/*
root=$work/root
mkdir -p "$root/run/systemd/system"
run_install() {
  TALLOWMARCH_INSTALL_ROOT=$root PATH=$stubs:/usr/bin:/bin sh -s -- "$@" >>"$work/install.log" 2>&1
}

step "first install: curl | sh -s -- --token ... --id lab1"
curl -fsSL "$base/agent/install.sh" | run_install --token "$agent_token" --id lab1 ||
  fail "the install failed: $(cat "$work/install.log")"
bin=$root/usr/local/bin/tallowmarch-agent
settings=$root/etc/default/tallowmarch-agent
[ -x "$bin" ] || fail "no agent in /usr/local/bin"
grep -q '^ExecStart=/usr/local/bin/tallowmarch-agent$' "$root/etc/systemd/system/tallowmarch-agent.service" ||
  fail "the unit does not start /usr/local/bin/tallowmarch-agent"
[ "$(stat -c %a "$settings")" = 600 ] || fail "the settings file is readable by others"
for line in "AGENT_SERVER_HTTP=$base" "AGENT_SERVER_UDP=127.0.0.1:$udp" \
  "AGENT_TOKEN=$agent_token" "AGENT_ID=lab1"; do
  grep -qxF "$line" "$settings" || fail "settings lack $line: $(cat "$settings")"
done
for call in "useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin tallowmarch-agent" \
  "systemctl daemon-reload" "systemctl enable tallowmarch-agent.service" \
  "systemctl restart tallowmarch-agent.service"; do
  grep -qxF "$call" "$calls" || fail "no call \"$call\": $(cat "$calls")"
done
grep -q "installed and started" "$work/install.log" || fail "no word of the install"

step "the installed agent, with the settings written, reports"
mkdir -p "$root/var/lib/tallowmarch-agent"
agent_env=(AGENT_STATE_FILE="$root/var/lib/tallowmarch-agent/state.json" AGENT_INTERVAL=1
  AGENT_MQTT_BROKER="tcp://127.0.0.1:$closed")
while IFS= read -r line; do
  case $line in AGENT_*=*) agent_env+=("$line") ;; esac
done <"$settings"
env -i PATH=/usr/bin:/bin "${agent_env[@]}" "$bin" >"$work/agent.log" 2>&1 &
agent_pid=$!
found=0
for _ in $(seq 100); do
  if curl -fsS -H "Authorization: Bearer $agent_token" "$base/api/agents" 2>/dev/null |
    grep -q '"hostname":"lab1"'; then
    found=1
    break
  fi
  kill -0 "$agent_pid" 2>/dev/null || break
  sleep 0.1
done
[ "$found" -eq 1 ] || fail "the installed agent's report is not listed: $(cat "$work/agent.log")"
grep -q "lecture des réglages" "$work/agent.log" &&
  fail "the agent could not read its settings with the token: $(cat "$work/agent.log")"
kill "$agent_pid"
wait "$agent_pid" 2>/dev/null || true
agent_pid=

step "rerun with wget: an upgrade that keeps settings and state"
echo "AGENT_INTERVAL=10" >>"$settings"
echo '{"kept":true}' >"$root/var/lib/tallowmarch-agent/state.json"
echo "old binary" >"$bin"
: >"$work/install.log"
wget -qO- "$base/agent/install.sh" | run_install || fail "the rerun failed: $(cat "$work/install.log")"
grep -q "upgraded" "$work/install.log" || fail "the rerun does not say it upgraded"
grep -qxF "AGENT_INTERVAL=10" "$settings" || fail "the rerun lost a setting"
grep -qxF "AGENT_TOKEN=$agent_token" "$settings" || fail "the rerun lost the token"
[ "$(cat "$root/var/lib/tallowmarch-agent/state.json")" = '{"kept":true}' ] ||
  fail "the rerun changed the state"
cmp -s "$bin" <(tar -xzOf "$tarball" tallowmarch-agent/tallowmarch-agent) ||
  fail "the rerun did not replace the binary"
[ "$(grep -c '^useradd' "$calls")" -eq 1 ] || fail "the rerun created the user again"

step "without curl, wget and systemd"
bare=$work/bare
mkdir -p "$bare"
for tool in sh cat grep sed id uname mktemp rm mkdir cp mv chmod tar printf; do
  p=$(command -v "$tool") && ln -sf "$p" "$bare/$tool"
done
rm -rf "$root/run/systemd"
if TALLOWMARCH_INSTALL_ROOT=$root PATH=$bare:$stubs /bin/sh "$work/served.sh" >"$work/bare.log" 2>&1; then
  fail "the script installed without curl, wget or systemd"
fi
for word in "curl or wget" "systemd"; do
  grep -q "$word" "$work/bare.log" || fail "the refusal does not name $word: $(cat "$work/bare.log")"
done
echo "PASS"
