#!/usr/bin/env bash
# The agent's arm64 and armhf builds: cross-built with Debian's toolchains (agent alone,
# Release, in <build>/cross-<arch>/), checked to need nothing newer than glibc 2.31 (Debian 11)
# and no library beyond the C library, then run under qemu-user-static, on Debian 11's C
# library when scripts/deps has fetched it, against the real server on loopback until their
# reports are listed by the API. Every wait is bounded.
# Usage: agent/cross_test.sh <server binary> <build dir> [arch...]
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
server=$1
build=$2
shift 2
archs=("$@")
[ ${#archs[@]} -gt 0 ] || archs=(arm64 armhf)

# shellcheck source=tests/support/harness.sh
source "$src/tests/support/harness.sh"
launchers=()
if command -v ccache >/dev/null; then
  launchers=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$src}
fi

http=$(free_port tcp)
udp=$(free_port udp)
closed=$(free_port tcp)
HTTP_ADDR=127.0.0.1:$http UDP_ADDR=127.0.0.1:$udp DB_PATH=$work/server.db \
  MQTT_BROKER=tcp://127.0.0.1:$closed "$server" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  curl -fsS -o /dev/null "http://127.0.0.1:$http/api/agents" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || fail "the server ended: $(cat "$work/server.log")"
  sleep 0.1
done

for arch in "${archs[@]}"; do
  case $arch in
    arm64) triplet=aarch64-linux-gnu qemu=qemu-aarch64-static machine=AArch64 ;;
    armhf) triplet=arm-linux-gnueabihf qemu=qemu-arm-static machine=ARM ;;
    *) fail "unknown architecture $arch" ;;
  esac
  echo "== $arch: cross build"
  dir=$build/cross-$arch
  cmake -S "$src" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchain-$arch.cmake" \
    -DTALLOWMARCH_AGENT_ONLY=ON -DTALLOWMARCH_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release \
    -DTALLOWMARCH_WERROR=OFF "${launchers[@]}" >"$work/cmake-$arch.log" 2>&1 ||
    fail "$arch: configure: $(tail -20 "$work/cmake-$arch.log")"
  cmake --build "$dir" -j4 --target tallowmarch-agent >"$work/build-$arch.log" 2>&1 ||
    fail "$arch: build: $(tail -30 "$work/build-$arch.log")"
  agent=$dir/tallowmarch-agent

  echo "== $arch: what the binary needs"
  readelf -h "$agent" | grep -q "Machine:.*$machine" || fail "$arch: not an $machine binary"
  needed=$(readelf -d "$agent" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
  echo "needed: $needed"
  for lib in $needed; do
    case $lib in
      libc.so.6 | libm.so.6 | libpthread.so.0 | ld-linux-*) ;;
      *) fail "$arch: needs $lib beyond the C library" ;;
    esac
  done
  newest=$(readelf -W --dyn-syms "$agent" | grep -o '@GLIBC_[0-9.]*' | sed 's/@GLIBC_//' |
    sort -t. -k1,1n -k2,2n -k3,3n -u | tail -1)
  echo "newest glibc symbol version: $newest"
  [ "$(printf '%s\n2.31\n' "$newest" | sort -t. -k1,1n -k2,2n | tail -1)" = 2.31 ] ||
    fail "$arch: needs glibc $newest, newer than Debian 11's 2.31"

  # Debian 11's C library (scripts/deps unpacks it) when present: the agent must run on it.
  libs=$src/.tools/glibc-2.31/$arch
  [ -d "$libs/lib/$triplet" ] || libs=/usr/$triplet
  echo "== $arch: reports under $qemu with the C library of $libs"
  id=cross-$arch
  env -i PATH=/usr/bin:/bin AGENT_ID="$id" AGENT_INTERVAL=1 \
    AGENT_SERVER_UDP="127.0.0.1:$udp" AGENT_SERVER_HTTP="http://127.0.0.1:$http" \
    AGENT_MQTT_BROKER="tcp://127.0.0.1:$closed" AGENT_STATE_FILE="$work/$id.json" \
    "$qemu" -L "$libs" "$agent" >"$work/$id.log" 2>&1 &
  agent_pid=$!
  found=0
  for _ in $(seq 300); do
    if curl -fsS "http://127.0.0.1:$http/api/agents/$id/history" 2>/dev/null |
      grep -q '"memory_total":[0-9]'; then
      found=1
      break
    fi
    kill -0 "$agent_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ "$found" -eq 1 ] || fail "$arch: no report reached the server: $(cat "$work/$id.log")"
  list=$(curl -fsS "http://127.0.0.1:$http/api/agents")
  printf '%s' "$list" | grep -q "\"id\":\"$id\",\"hostname\":\"$id\",[^}]*\"status\":\"online\"" ||
    fail "$arch: not listed online: $list"
  printf '%s' "$list" | grep -q '"version":"0.1.0"' || fail "$arch: no version: $list"
  kill "$agent_pid"
  wait "$agent_pid" 2>/dev/null || true
  agent_pid=
  echo "$arch: report listed by GET /api/agents"
done
echo "PASS"
