#!/usr/bin/env bash
# Builds the Debian packages with scripts/package and checks them: contents and metadata with
# dpkg-deb, lintian with no error, the units with systemd-analyze verify where it is present,
# then the server unpacked into a temporary root and started with its unit's environment (paths
# moved into that root, loopback ports): the dashboard answers at / and a UDP report reaches the
# API. Every wait is bounded.
# With --arch arm64 (or armhf) it checks the cross-built packages of that architecture the
# same way, without starting them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
target_arch=
if [ "${1:-}" = --arch ]; then
  target_arch=${2:?--arch needs a value}
fi
# shellcheck source=tests/support/harness.sh
source "$root/tests/support/harness.sh"

# The real dashboard when web/ is there (scripts/package builds it), a stand-in page otherwise.
if [ -f "$root/web/package.json" ]; then
  unset TALLOWMARCH_DASHBOARD_DIR
  dashboard=$root/web/dist
else
  echo "note: no web/ in this checkout; the server package gets a stand-in dashboard page"
  dashboard=$work/dashboard
  mkdir -p "$dashboard/assets"
  printf '<!doctype html>\n<title>Tallowmarch</title>\n<p>stand-in dashboard</p>\n' \
    >"$dashboard/index.html"
  printf 'body{margin:0}\n' >"$dashboard/assets/app.css"
  export TALLOWMARCH_DASHBOARD_DIR=$dashboard
fi
want_agent=0
if [ -f "$root/agent/CMakeLists.txt" ]; then
  want_agent=1
fi

step "building the packages"
if ! "$root/scripts/package" ${target_arch:+--arch "$target_arch"} "$work/debs" \
  >"$work/package.log" 2>&1; then
  tail -n 60 "$work/package.log" >&2
  fail "scripts/package failed"
fi
arch=${target_arch:-$(dpkg --print-architecture)}
server_deb=$(ls "$work"/debs/tallowmarch-server_*_"$arch".deb)
debs=("$server_deb")
agent_deb=
if [ "$want_agent" -eq 1 ]; then
  agent_deb=$(ls "$work"/debs/tallowmarch-agent_*_"$arch".deb) || fail "no agent package"
  debs+=("$agent_deb")
elif ls "$work"/debs/tallowmarch-agent_*.deb >/dev/null 2>&1; then
  fail "an agent package without an agent in the tree"
else
  echo "note: no agent/ in this checkout; only the server package is built"
fi

# depends_on <deb> <package>: whether the Depends field names the package.
depends_on() {
  local deps
  deps=", $(dpkg-deb -f "$1" Depends),"
  [[ $deps == *", $2 "* || $deps == *", $2,"* ]]
}

# run_scripts <name> <user>: runs the package's maintainer scripts with the commands that change
# the system replaced by stubs that record their arguments, and checks what they asked for.
run_scripts() {
  local name=$1 user=$2 control=$work/control-$1 stubs=$work/stubs calls=$work/calls-$1
  local expect_start=0 cmd
  mkdir -p "$stubs"
  for cmd in adduser deb-systemd-helper deb-systemd-invoke systemctl; do
    printf '#!/bin/sh\necho "%s $*" >>"$STUB_CALLS"\n' "$cmd" >"$stubs/$cmd"
  done
  # getent finds the user once the stub of adduser has been called.
  printf '#!/bin/sh\ngrep -q "^adduser .* %s$" "$STUB_CALLS" 2>/dev/null\n' "$user" >"$stubs/getent"
  chmod +x "$stubs"/*
  run() {
    STUB_CALLS=$calls PATH=$stubs:/usr/bin:/bin sh "$control/$1" "${@:2}" ||
      fail "$name: $* failed"
  }
  : >"$calls"
  run postinst configure ""
  grep -qxF "adduser --system --group --quiet --no-create-home --home /nonexistent $user" \
    "$calls" || fail "$name: a first install creates no system user $user: $(cat "$calls")"
  grep -qxF "deb-systemd-helper enable $name.service" "$calls" ||
    fail "$name: a first install does not enable $name.service: $(cat "$calls")"
  # Inside a build or a chroot nothing is started; under a running systemd the start goes
  # through deb-systemd-invoke, which honours policy-rc.d.
  [ -d /run/systemd/system ] && expect_start=1
  if grep -q '^systemctl .*start' "$calls"; then
    fail "$name: postinst starts the service with systemctl"
  fi
  if [ "$expect_start" -eq 0 ] && grep -q '^deb-systemd-invoke' "$calls"; then
    fail "$name: postinst starts the service without a running systemd"
  fi
  if [ "$expect_start" -eq 1 ] &&
    ! grep -qxF "deb-systemd-invoke start $name.service" "$calls"; then
    fail "$name: postinst does not start the service under systemd"
  fi
  # An upgrade keeps the existing user, and the service runs on until postinst restarts it.
  run postinst configure 0.0.9
  [ "$(grep -c '^adduser' "$calls")" -eq 1 ] || fail "$name: an upgrade creates the user again"
  run prerm upgrade 0.1.1
  grep -q '^deb-systemd-invoke stop' "$calls" && fail "$name: an upgrade stops the service"
  run prerm remove
  run postrm remove
  run postrm purge
  grep -qxF "deb-systemd-helper purge $name.service" "$calls" ||
    fail "$name: purge does not forget the unit"
  return 0
}

# check_package <deb> <name> <binary> <user>: metadata, contents and control files of one
# package.
check_package() {
  local deb=$1 name=$2 binary=$3 user=$4 field path
  step "checking $name with dpkg-deb"
  [ "$(dpkg-deb -f "$deb" Package)" = "$name" ] || fail "$deb: Package is not $name"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$name: Architecture is not $arch"
  for field in Version Maintainer Description Section Priority Installed-Size; do
    [ -n "$(dpkg-deb -f "$deb" "$field")" ] || fail "$name: empty $field"
  done
  # adduser for the maintainer scripts; libc6 and libstdc++6 show that the dependencies were
  # computed from the binary (libc6 alone for the agent, which links the C++ runtime
  # statically).
  local deps="adduser libc6 libstdc++6"
  if [ "$name" = tallowmarch-agent ]; then deps="adduser libc6"; fi
  for dep in $deps; do
    depends_on "$deb" "$dep" || fail "$name: Depends lacks $dep"
  done
  dpkg-deb -c "$deb" >"$work/$name.contents"
  awk '{print $NF}' "$work/$name.contents" >"$work/$name.list"
  for path in ./usr/bin/"$binary" ./lib/systemd/system/"$name".service \
    ./etc/default/"$name" ./usr/share/doc/"$name"/copyright \
    ./usr/share/doc/"$name"/changelog.gz ./usr/share/man/man8/"$name".8.gz; do
    grep -qxF "$path" "$work/$name.list" || fail "$name: $path is not in the package"
  done
  # The settings file may hold secrets: root alone reads it.
  grep -Eq "^-rw------- root/root .* \./etc/default/$name\$" "$work/$name.contents" ||
    fail "$name: /etc/default/$name is not -rw------- root/root"
  [ "$(dpkg-deb -I "$deb" conffiles)" = "/etc/default/$name" ] ||
    fail "$name: conffiles is not /etc/default/$name"
  mkdir -p "$work/control-$name"
  dpkg-deb -e "$deb" "$work/control-$name"
  for script in postinst prerm postrm; do
    [ -x "$work/control-$name/$script" ] || fail "$name: no executable $script"
    sh -n "$work/control-$name/$script" || fail "$name: $script is not valid sh"
  done
  run_scripts "$name" "$user"
  mkdir -p "$work/root-$name"
  dpkg -x "$deb" "$work/root-$name"
}

check_package "$server_deb" tallowmarch-server tallowmarch-server tallowmarch
srv=$work/root-tallowmarch-server
grep -q '/tallowmarch-agent$' "$work/tallowmarch-server.list" &&
  fail "the server package holds the agent"
diff -r "$dashboard" "$srv/usr/share/tallowmarch/web" >/dev/null ||
  fail "the packaged dashboard differs from $dashboard"
cmp -s "$root/packaging/prometheus/tallowmarch-rules.yml" \
  "$srv/usr/share/tallowmarch/prometheus/tallowmarch-rules.yml" ||
  fail "tallowmarch-server: the Prometheus rules file is missing or differs"
depends_on "$server_deb" libsqlite3-0 ||
  fail "tallowmarch-server: Depends lacks libsqlite3-0"
# libcurl is loaded at the first alert send, not linked: the dependency is stated by hand.
depends_on "$server_deb" libcurl4 || fail "tallowmarch-server: Depends lacks libcurl4"
# The image module the server loads at its first icon upload, where the binary looks for it.
grep -Eq '^\./usr/lib/([^/]+/)?tallowmarch/tallowmarch-images\.so$' \
  "$work/tallowmarch-server.list" || fail "tallowmarch-server: no image module"
# The install script and the agent tarball of its own architecture, for /agent/install.sh.
for path in ./usr/share/tallowmarch/agent/install.sh \
  "./usr/share/tallowmarch/agent/tallowmarch-agent-$arch.tar.gz"; do
  grep -qxF "$path" "$work/tallowmarch-server.list" || fail "tallowmarch-server: no $path"
done
if [ -n "$agent_deb" ]; then
  check_package "$agent_deb" tallowmarch-agent tallowmarch-agent tallowmarch-agent
  grep -q '/tallowmarch-server$' "$work/tallowmarch-agent.list" &&
    fail "the agent package holds the server"
  grep -q '/share/tallowmarch/web/' "$work/tallowmarch-agent.list" &&
    fail "the agent package holds the dashboard"
  # The agent runs on Debian 11 and later: no glibc symbol version newer than 2.31.
  newest=$(readelf -W --dyn-syms "$work/root-tallowmarch-agent/usr/bin/tallowmarch-agent" |
    grep -o '@GLIBC_[0-9.]*' | sed 's/@GLIBC_//' | sort -t. -k1,1n -k2,2n -k3,3n -u | tail -1)
  [ "$(printf '%s\n2.31\n' "$newest" | sort -t. -k1,1n -k2,2n | tail -1)" = 2.31 ] ||
    fail "tallowmarch-agent: needs glibc $newest, newer than Debian 11's 2.31"
  echo "tallowmarch-agent: newest glibc symbol version $newest"
fi

step "lintian"
lintian --fail-on error --tag-display-limit 0 "${debs[@]}" || fail "lintian found errors"

step "systemd-analyze verify"
if command -v systemd-analyze >/dev/null; then
  for name in tallowmarch-server tallowmarch-agent; do
    unpacked=$work/root-$name
    [ -d "$unpacked" ] || continue
    # The unpacked root lacks the system's targets that the units are ordered against.
    for dir in /lib/systemd/system /usr/lib/systemd/system; do
      [ -d "$dir" ] && cp -n "$dir"/*.target "$unpacked/lib/systemd/system/" 2>/dev/null || true
    done
    # verify reports unknown keys and bad values on its output with status 0: any output fails.
    if ! out=$(systemd-analyze verify --root="$unpacked" \
      "/lib/systemd/system/$name.service" 2>&1) ||
      [ -n "$out" ]; then
      fail "$name.service: $out"
    fi
    echo "$name.service: ok"
  done
else
  echo "SKIP: systemd-analyze is not installed; the unit files are not verified"
fi

if [ -n "$target_arch" ] && [ "$target_arch" != "$(dpkg --print-architecture)" ]; then
  echo "PASS ($arch packages; built for another architecture, so not started here)"
  exit 0
fi

# unit_values <unit file> <key>: the values of one key of a unit, one a line.
unit_values() { sed -n "s/^$2=//p" "$1"; }

# load_unit_env <unpacked root> <unit file>: fills env with the unit's Environment= lines and
# then its environment files (which take precedence, as under systemd), with every absolute
# path moved into the unpacked root; creates the unit's state directory in that root.
declare -A env
load_unit_env() {
  local unpacked=$1 unit=$2 line a file key state
  env=()
  add_assignment() {
    a=${1#\"}
    a=${a%\"}
    [[ $a == *=* ]] || fail "malformed assignment in the environment of $unit: $a"
    env[${a%%=*}]=${a#*=}
  }
  while read -r line; do
    if [[ $line == \"* ]]; then
      add_assignment "$line"
    else
      for a in $line; do add_assignment "$a"; done
    fi
  done < <(unit_values "$unit" Environment)
  while read -r file; do
    file=${file#-}
    [ -f "$unpacked$file" ] || continue
    while IFS= read -r line; do
      [[ $line =~ ^[[:space:]]*(#|$) ]] && continue
      add_assignment "$line"
    done <"$unpacked$file"
  done < <(unit_values "$unit" EnvironmentFile)
  for key in "${!env[@]}"; do
    if [[ ${env[$key]} == /* ]]; then
      env[$key]=$unpacked${env[$key]}
    fi
  done
  state=$(unit_values "$unit" StateDirectory)
  [ -n "$state" ] || fail "$unit has no StateDirectory"
  mkdir -p "$unpacked/var/lib/$state"
}

# start_unit <unpacked root> <unit file> <log>: starts the unit's ExecStart from the unpacked
# root in its WorkingDirectory with env alone, as systemd would; sets started_pid.
start_unit() {
  local unpacked=$1 unit=$2 log=$3 exe workdir key assignments=()
  exe=$unpacked$(unit_values "$unit" ExecStart)
  workdir=$unpacked$(unit_values "$unit" WorkingDirectory)
  [ -x "$exe" ] || fail "ExecStart $exe is not executable"
  for key in "${!env[@]}"; do assignments+=("$key=${env[$key]}"); done
  (cd "$workdir" && exec env -i PATH=/usr/bin:/bin "${assignments[@]}" "$exe") 2>"$log" &
  started_pid=$!
}

step "starting the unpacked server with its unit's environment"
unit=$srv/lib/systemd/system/tallowmarch-server.service
[ "$(unit_values "$unit" StateDirectory)" = tallowmarch ] ||
  fail "StateDirectory is not tallowmarch"
grep -qxF Environment=DB_PATH=/var/lib/tallowmarch/tallowmarch.db "$unit" ||
  fail "DB_PATH is not in the state directory"
grep -qxF Environment=DASHBOARD_DIR=/usr/share/tallowmarch/web "$unit" ||
  fail "DASHBOARD_DIR is not the packaged dashboard"
load_unit_env "$srv" "$unit"
[ "${env[DB_PATH]}" = "$srv/var/lib/tallowmarch/tallowmarch.db" ] ||
  fail "the settings file changes DB_PATH to ${env[DB_PATH]}"

http_get() { curl -s --noproxy '*' --max-time 5 "$@"; }
log=$work/server.log
started=0
for attempt in 1 2 3 4 5; do
  http=$((20000 + RANDOM % 30000))
  udp=$((20000 + RANDOM % 30000))
  mqtt=$((20000 + RANDOM % 30000))
  env[HTTP_ADDR]=127.0.0.1:$http
  env[UDP_ADDR]=127.0.0.1:$udp
  # A loopback port with no broker: the first connection is refused at once.
  env[MQTT_BROKER]=tcp://127.0.0.1:$mqtt
  start_unit "$srv" "$unit" "$log"
  server_pid=$started_pid
  for _ in $(seq 100); do
    if ! kill -0 "$server_pid" 2>/dev/null; then
      break
    fi
    if http_get -o /dev/null "http://127.0.0.1:$http/api/agents"; then
      started=1
      break
    fi
    sleep 0.1
  done
  [ "$started" -eq 1 ] && break
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
  grep -qi 'in use' "$log" || { cat "$log" >&2; fail "the server did not start"; }
done
[ "$started" -eq 1 ] || fail "no free loopback ports after 5 attempts"
grep -qF "[http] dashboard servi depuis $srv/usr/share/tallowmarch/web" "$log" ||
  fail "the server does not serve the packaged dashboard: $(cat "$log")"
[ -f "$srv/var/lib/tallowmarch/tallowmarch.db" ] || fail "no database in the state directory"

http_get -o "$work/index.out" -w '%{http_code} %{content_type}\n' "http://127.0.0.1:$http/" \
  >"$work/index.status"
read -r code type <"$work/index.status"
[ "$code" = 200 ] || fail "GET / answered $code"
[[ $type == text/html* ]] || fail "GET / is $type"
cmp -s "$work/index.out" "$srv/usr/share/tallowmarch/web/index.html" ||
  fail "GET / is not the packaged index.html"
echo "GET /: the packaged index.html"

printf '%s' '{"hostname":"pkgtest","status":"online","cpu_percent":1}' >"/dev/udp/127.0.0.1/$udp"
found=0
for _ in $(seq 50); do
  if http_get "http://127.0.0.1:$http/api/agents" | grep -q '"hostname":"pkgtest"'; then
    found=1
    break
  fi
  sleep 0.1
done
[ "$found" -eq 1 ] || fail "the UDP report is not in GET /api/agents: $(cat "$log")"
echo "UDP report: listed by GET /api/agents"

# An icon upload: the packaged server finds its image module where it was installed.
python3 -c 'import struct, sys, zlib
def chunk(t, d): return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d))
sys.stdout.buffer.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 2, 2, 8, 6, 0, 0, 0))
  + chunk(b"IDAT", zlib.compress(b"\0" + b"\xff" * 8 + b"\0" + b"\xff" * 8)) + chunk(b"IEND", b""))' \
  >"$work/icon.png"
code=$(http_get -o /dev/null -w '%{http_code}' -F "icon=@$work/icon.png;type=image/png" \
  "http://127.0.0.1:$http/api/agents/pkgtest/icon")
[ "$code" = 204 ] || fail "the icon upload answered $code: $(cat "$log")"
echo "icon upload: stored (the image module loaded)"

if [ -n "$agent_deb" ]; then
  step "starting the unpacked agent with its unit's environment"
  agt=$work/root-tallowmarch-agent
  unit=$agt/lib/systemd/system/tallowmarch-agent.service
  [ "$(unit_values "$unit" StateDirectory)" = tallowmarch-agent ] ||
    fail "the agent's StateDirectory is not tallowmarch-agent"
  load_unit_env "$agt" "$unit"
  [ "${env[AGENT_STATE_FILE]:-}" = "$agt/var/lib/tallowmarch-agent/state.json" ] ||
    fail "AGENT_STATE_FILE is '${env[AGENT_STATE_FILE]:-}', not in the state directory"
  env[AGENT_ID]=pkgagent
  env[AGENT_SERVER_UDP]=127.0.0.1:$udp
  env[AGENT_SERVER_HTTP]=http://127.0.0.1:$http
  env[AGENT_MQTT_BROKER]=tcp://127.0.0.1:$mqtt
  env[AGENT_INTERVAL]=1
  start_unit "$agt" "$unit" "$work/agent.log"
  agent_pid=$started_pid
  found=0
  for _ in $(seq 100); do
    if http_get "http://127.0.0.1:$http/api/agents" | grep -q '"hostname":"pkgagent"'; then
      found=1
      break
    fi
    kill -0 "$agent_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$agent_pid" 2>/dev/null || true
  wait "$agent_pid" 2>/dev/null || true
  [ "$found" -eq 1 ] ||
    fail "the agent's report is not in GET /api/agents: $(cat "$work/agent.log")"
  echo "agent report: listed by GET /api/agents"
fi
echo "PASS"
