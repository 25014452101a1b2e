#!/bin/sh
# Installs or upgrades the Tallowmarch agent on this machine as a systemd service running
# under its own system user. The server serves this script with its own addresses filled in:
#
#   curl -fsSL http://hub:8080/agent/install.sh | sh
#   wget -qO- http://hub:8080/agent/install.sh | sh
#   curl -fsSL http://hub:8080/agent/install.sh | sh -s -- --token TOKEN --id NAME
#
# Options:
#   --token TOKEN   the agent token, when the server has access tokens on (the server never
#                   puts one into this script); kept in /etc/default/tallowmarch-agent,
#                   readable by root alone
#   --id NAME       the name the machine reports under (default: its host name)
#   --server URL    the server's HTTP address, when this script did not come from it
#   --udp HOST:PORT the server's UDP address (default: the server's host, port 9999)
#
# Running it again upgrades the agent in place: the settings file and the state the agent
# keeps in /var/lib/tallowmarch-agent stay as they are (a --token or --id given replaces that
# one setting).
set -eu

server_http='@TALLOWMARCH_SERVER_HTTP@'
server_udp='@TALLOWMARCH_SERVER_UDP@'

# Everything below is installed under this root (empty: the machine itself).
root=${TALLOWMARCH_INSTALL_ROOT:-}
user=tallowmarch-agent
bin=$root/usr/local/bin/tallowmarch-agent
unit=$root/etc/systemd/system/tallowmarch-agent.service
settings=$root/etc/default/tallowmarch-agent

say() { printf 'tallowmarch-agent install: %s\n' "$*"; }
die() {
  printf 'tallowmarch-agent install: %s\n' "$*" >&2
  exit 1
}

token=
id=
udp_given=
while [ $# -gt 0 ]; do
  case $1 in
    --token) [ $# -ge 2 ] || die "--token needs a value"; token=$2; shift 2 ;;
    --id) [ $# -ge 2 ] || die "--id needs a value"; id=$2; shift 2 ;;
    --server) [ $# -ge 2 ] || die "--server needs a value"; server_http=$2; shift 2 ;;
    --udp) [ $# -ge 2 ] || die "--udp needs a value"; server_udp=$2; udp_given=1; shift 2 ;;
    -h | --help) sed -n '2,20p' "$0" 2>/dev/null || true; exit 0 ;;
    *) die "unknown option $1 (see --help)" ;;
  esac
done

# Values go into a systemd environment file: plain characters only.
plain() {
  case $2 in
    "" | *[!A-Za-z0-9._~:/@+=\[\]-]*) die "$1 holds characters it cannot have: $2" ;;
  esac
}
case $server_http in
  @*) die "no server address: run the script the server serves, or give --server URL" ;;
  http://* | https://*) ;;
  *) die "--server must start with http:// or https://" ;;
esac
plain "the server address" "$server_http"
if [ -z "$udp_given" ] && [ "${server_udp#@}" != "$server_udp" ]; then
  host=${server_http#*://}
  host=${host%%/*}
  case $host in
    \[*) host=${host%%]*}] ;;
    *) host=${host%%:*} ;;
  esac
  server_udp=$host:9999
fi
plain "the UDP address" "$server_udp"
[ -z "$token" ] || plain "the token" "$token"
[ -z "$id" ] || plain "the id" "$id"

# What the installation needs, all said at once.
missing=
if command -v curl >/dev/null 2>&1; then
  fetch() { curl -fsSL -o "$2" "$1"; }
elif command -v wget >/dev/null 2>&1; then
  fetch() { wget -q -O "$2" "$1"; }
else
  missing="$missing
  - curl or wget, to download the agent (apt-get install curl)"
fi
if ! command -v systemctl >/dev/null 2>&1 || [ ! -d "$root/run/systemd/system" ]; then
  missing="$missing
  - systemd, which runs the agent as a service (this machine does not run it)"
fi
command -v tar >/dev/null 2>&1 || missing="$missing
  - tar, to unpack the agent"
command -v useradd >/dev/null 2>&1 || missing="$missing
  - useradd (package passwd), to create the agent's user"
if [ "$(id -u)" -ne 0 ] && [ -z "$root" ]; then
  missing="$missing
  - root rights: run it with sudo (... | sudo sh)"
fi
[ -z "$missing" ] || die "cannot install; missing:$missing"

case $(uname -m) in
  x86_64 | amd64) arch=amd64 ;;
  aarch64 | arm64) arch=arm64 ;;
  armv7* | armv8l | armhf) arch=armhf ;;
  *) die "no agent build for this machine's architecture ($(uname -m))" ;;
esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
say "downloading the agent for $arch from $server_http"
fetch "$server_http/agent/tallowmarch-agent-$arch.tar.gz" "$work/agent.tar.gz" ||
  die "the server has no agent for $arch ($server_http/agent/tallowmarch-agent-$arch.tar.gz)"
tar -xzf "$work/agent.tar.gz" -C "$work"
[ -x "$work/tallowmarch-agent/tallowmarch-agent" ] || die "the downloaded archive holds no agent"

upgrade=
[ -e "$bin" ] && upgrade=1

if ! getent passwd "$user" >/dev/null 2>&1; then
  say "creating the system user $user"
  useradd --system --user-group --no-create-home --home-dir /nonexistent \
    --shell /usr/sbin/nologin "$user"
fi

mkdir -p "$root/usr/local/bin" "$root/etc/systemd/system" "$root/etc/default"
# Replaced by a rename, so that a running agent keeps its old file until it restarts.
cp "$work/tallowmarch-agent/tallowmarch-agent" "$bin.new"
chmod 0755 "$bin.new"
mv -f "$bin.new" "$bin"
mkdir -p "$root/usr/local/share/doc/tallowmarch-agent"
cp "$work/tallowmarch-agent/README.md" "$root/usr/local/share/doc/tallowmarch-agent/README.md"
cp "$work/tallowmarch-agent/tallowmarch-agent.service" "$unit.new"
chmod 0644 "$unit.new"
mv -f "$unit.new" "$unit"

# set_setting NAME VALUE: replaces the line of NAME in the settings file.
set_setting() {
  grep -v "^$1=" "$settings" >"$settings.new" || true
  printf '%s=%s\n' "$1" "$2" >>"$settings.new"
  chmod 0600 "$settings.new"
  mv -f "$settings.new" "$settings"
}
if [ ! -e "$settings" ]; then
  (
    umask 077
    {
      echo "# Settings of the Tallowmarch agent, written by its install script."
      echo "# After a change: systemctl restart tallowmarch-agent"
      echo "AGENT_SERVER_UDP=$server_udp"
      echo "AGENT_SERVER_HTTP=$server_http"
    } >"$settings"
  )
fi
[ -z "$token" ] || set_setting AGENT_TOKEN "$token"
[ -z "$id" ] || set_setting AGENT_ID "$id"

systemctl daemon-reload
systemctl enable tallowmarch-agent.service >/dev/null
systemctl restart tallowmarch-agent.service
if [ -n "$upgrade" ]; then
  say "upgraded and restarted; settings and state kept ($settings)"
else
  say "installed and started; settings in $settings"
fi
say "status: systemctl status tallowmarch-agent; log: journalctl -u tallowmarch-agent"
