# Shell helpers shared by the load scripts under bench/ (fleet, soak): a work
# folder, processes stopped by pid on exit, free loopback ports, and the
# figures read from /proc. Source it after setting KEEP (1 keeps the folder).
# shellcheck shell=bash

say() { printf '%s %s\n' "$(printf '%(%H:%M:%S)T' -1)" "$*" >&2; }
die() { say "${SCRIPT_NAME:-bench}: $*"; exit 1; }

PIDS=()
started() { PIDS+=("$1"); }
stop_pid() {  # pid: TERM, up to 10 s, then KILL
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
forget() {  # pid: stopped already
  local i
  for i in "${!PIDS[@]}"; do [ "${PIDS[$i]}" = "$1" ] && PIDS[$i]=; done
  return 0
}
cleanup() {
  local status=$? i
  trap - EXIT INT TERM
  set +e
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do stop_pid "${PIDS[$i]}"; done
  if [ "${KEEP:-0}" = 1 ] || [ "$status" != 0 ]; then say "work folder kept: $WORK"; else rm -rf "$WORK"; fi
  exit "$status"
}
# Makes the work folder and arms the clean-up; prefix names the folder.
make_work() {
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

TAKEN=" "
free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$((20000 + RANDOM % 40000))
    case $TAKEN in *" $p "*) continue ;; esac
    if [ -z "$(ss -Htan "( sport = :$p )" 2>/dev/null)" ]; then TAKEN+="$p "; echo "$p"; return 0; fi
  done
  return 1
}
wait_listening() {  # port seconds pid
  local deadline=$((SECONDS + $2))
  until [ -n "$(ss -Htln "( sport = :$1 )" 2>/dev/null)" ]; do
    kill -0 "$3" 2>/dev/null || return 1
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}
established() { ss -Htn state established "( sport = :$1 )" 2>/dev/null | wc -l; }
# Waits until `count` units are connected to `port` (limit in seconds).
wait_fleet() {  # port count seconds pid
  local deadline=$((SECONDS + $3)) n=0
  while :; do
    n=$(established "$1")
    ((n >= $2)) && return 0
    kill -0 "$4" 2>/dev/null || return 1
    ((SECONDS < deadline)) || { say "only $n of $2 units connected"; return 1; }
    sleep 0.5
  done
}
cpu_seconds() { awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.2f", ($12 + $13) / hz }' "/proc/$1/stat"; }
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
open_fds() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
threads_of() { awk '/^Threads:/ { print $2 }' "/proc/$1/status"; }
load() { cut -d' ' -f1 /proc/loadavg; }
now() { printf '%s' "$EPOCHREALTIME"; }
tail_of() { echo "---- $1" >&2; tail -n 15 "$1" >&2 || true; }

find_mosquitto() {
  MOSQUITTO=$(command -v mosquitto || true)
  local c
  for c in /usr/sbin/mosquitto /usr/bin/mosquitto; do [ -z "$MOSQUITTO" ] && [ -x "$c" ] && MOSQUITTO=$c; done
  [ -n "$MOSQUITTO" ] || die "mosquitto is not installed"
  command -v ss >/dev/null || die "ss is not installed (package iproute2)"
  command -v python3 >/dev/null || die "python3 is needed for the documents and the table"
}

# A private mosquitto on a free port: sets MQ_PORT and MPID.
start_broker() {
  MQ_PORT=$(free_port) || die "no free port"
  cat >"$WORK/mosquitto.conf" <<CONF
listener $MQ_PORT 127.0.0.1
allow_anonymous true
persistence false
max_queued_messages 100000
CONF
  "$MOSQUITTO" -c "$WORK/mosquitto.conf" >"$WORK/mosquitto.log" 2>&1 </dev/null &
  MPID=$!; started $MPID
  wait_listening "$MQ_PORT" 10 "$MPID" || { tail_of "$WORK/mosquitto.log"; die "mosquitto did not start"; }
}

# The subscriber counting data/# and logs/# into WORK/points.txt: sets SPID.
start_subscriber() {
  "$SUB" --port "$MQ_PORT" --out "$WORK/points.txt" >"$WORK/sub.out" 2>"$WORK/sub.err" </dev/null &
  SPID=$!; started $SPID
  for _ in $(seq 1 100); do grep -q subscribed "$WORK/sub.out" && break; sleep 0.1; done
  grep -q subscribed "$WORK/sub.out" || { tail_of "$WORK/sub.err"; die "the subscriber did not subscribe"; }
}

# ravik-manager-sim serving WORK/start.json, its standard input from the file
# or FIFO given (default /dev/null): sets GPORT and GPID.
start_manager() {
  "$MANAGER_SIM" --listen 127.0.0.1:0 --start "$WORK/start.json" >"$WORK/manager.log" 2>&1 <"${1:-/dev/null}" &
  GPID=$!; started $GPID
  GPORT=
  for _ in $(seq 1 100); do
    GPORT=$(sed -n 's/.*"event":"listening".*"port":\([0-9]*\).*/\1/p; s/.*"port":\([0-9]*\).*"event":"listening".*/\1/p' "$WORK/manager.log" | head -n 1)
    [ -n "$GPORT" ] && break
    kill -0 "$GPID" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$GPORT" ] || { tail_of "$WORK/manager.log"; die "ravik-manager-sim did not start"; }
}

# ravik with a configuration for the stack above; trace is true or false.
# Sets UNIT_PORT and RPID once the unit port is open.
# RAVIK_MQ_EXTRA: further lines of the mq section, indented by two spaces
# and ending in a line end (e.g. "  buffer:\n    enable: false\n");
# RAVIK_SERVER_EXTRA: further lines of the server section.
start_ravik() {  # project trace
  UNIT_PORT=$(free_port) || die "no free port"
  mkdir -p "$WORK/etc"
  cat >"$WORK/etc/config.yaml" <<CONF
serviceId: $1
project: $1
driver:
  id: ravik-$1
  name: Ravik $1 benchmark
driverGrpc:
  host: 127.0.0.1
  port: $GPORT
log:
  level: 4
mq:
  type: mqtt
  mqtt:
    host: 127.0.0.1
    port: $MQ_PORT
${RAVIK_MQ_EXTRA:-}server:
  port: $UNIT_PORT
  trace: $2
${RAVIK_SERVER_EXTRA:-}
CONF
  "$RAVIK" --config "$WORK/etc/" >"$WORK/ravik.out" 2>&1 </dev/null &
  RPID=$!; started $RPID
  wait_listening "$UNIT_PORT" 120 "$RPID" || { tail_of "$WORK/ravik.out"; tail_of "$WORK/manager.log"; die "ravik did not open its unit port"; }
}

# The executables of BUILD_DIR (default build) used by the scripts.
find_binaries() {
  local b=${BUILD_DIR:-build}
  case $b in /*) ;; *) b=$ROOT/$b ;; esac
  RAVIK=$b/src/cmd/ravik/ravik
  UNIT_SIM=$b/tools/unit-sim/ravik-unit-sim
  MANAGER_SIM=$b/tools/manager-sim/ravik-manager-sim
  FLOOR_BIN=$b/bench/fleet/ravik-fleet-floor
  SUB=$b/bench/fleet/ravik-fleet-sub
  local bin
  for bin in "$RAVIK" "$UNIT_SIM" "$MANAGER_SIM" "$FLOOR_BIN" "$SUB"; do
    [ -x "$bin" ] || die "$bin is missing (cmake --build $b --target ravik ravik-unit-sim ravik-manager-sim ravik-fleet-floor ravik-fleet-sub)"
  done
}
