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
# A process that starts others (a wrapper script): the whole tree is ended.
TREES=" "
started_tree() { started "$1"; TREES+="$1 "; }
descendants() {  # pid: its descendants, deepest first
  local c
  for c in $(pgrep -P "$1" 2>/dev/null); do descendants "$c"; echo "$c"; done
}
stop_tree() {  # pid: freeze the tree, KILL it, wait up to 10 s until all are gone
  local pid=$1 d tree
  [ -n "$pid" ] || return 0
  # Frozen first, so that no process of the tree can start another (a
  # broker starts its helpers again when they die) while it is ended.
  kill -STOP "$pid" 2>/dev/null || true
  for _ in 1 2 3; do
    for d in $(descendants "$pid"); do kill -STOP "$d" 2>/dev/null || true; done
  done
  tree=$(descendants "$pid")
  for d in $tree; do kill -KILL "$d" 2>/dev/null || true; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  # shellcheck disable=SC2086
  for _ in $(seq 1 100); do any_alive $tree || break; sleep 0.1; done
}
any_alive() {  # pids...
  local p
  for p in "$@"; do kill -0 "$p" 2>/dev/null && return 0; done
  return 1
}
tree_cpu_seconds() {  # pid: CPU of the process and its live descendants
  local d total
  total=$(cpu_seconds "$1")
  for d in $(descendants "$1"); do
    total=$(awk -v a="$total" -v b="$(cpu_seconds "$d" 2>/dev/null || echo 0)" 'BEGIN { printf "%.2f", a + b }')
  done
  echo "$total"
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
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    case $TREES in *" ${PIDS[$i]} "*) stop_tree "${PIDS[$i]}" ;; *) stop_pid "${PIDS[$i]}" ;; esac
  done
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

# A CA and a certificate for 127.0.0.1 in WORK/tls: sets TLS_DIR.
make_certificates() {
  TLS_DIR=$WORK/tls
  mkdir -p "$TLS_DIR"
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj /CN=fleet-ca \
    -keyout "$TLS_DIR/ca.key" -out "$TLS_DIR/ca.crt" >/dev/null 2>&1 || die "openssl: no CA"
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$TLS_DIR/server.ext"
  openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout "$TLS_DIR/server.key" -out "$TLS_DIR/server.csr" \
    >/dev/null 2>&1 || die "openssl: no request"
  openssl x509 -req -in "$TLS_DIR/server.csr" -CA "$TLS_DIR/ca.crt" -CAkey "$TLS_DIR/ca.key" -CAcreateserial \
    -sha256 -days 2 -extfile "$TLS_DIR/server.ext" -out "$TLS_DIR/server.crt" >/dev/null 2>&1 || die "openssl: no certificate"
}

# A private mosquitto on a free port: sets MQ_PORT and MPID. With MQ_TLS=1
# also a TLS listener on MQ_TLS_PORT (for ravik; observers keep the plain one).
start_broker() {
  MQ_PORT=$(free_port) || die "no free port"
  cat >"$WORK/mosquitto.conf" <<CONF
listener $MQ_PORT 127.0.0.1
allow_anonymous true
persistence false
max_queued_messages 100000
CONF
  if ((${MQ_TLS:-0})); then
    make_certificates
    MQ_TLS_PORT=$(free_port) || die "no free port"
    # As root mosquitto drops to its own user before reading the key.
    (($(id -u) == 0)) && echo "user root" >>"$WORK/mosquitto.conf"
    printf 'listener %s 127.0.0.1\ncertfile %s\nkeyfile %s\n' "$MQ_TLS_PORT" "$TLS_DIR/server.crt" \
      "$TLS_DIR/server.key" >>"$WORK/mosquitto.conf"
  fi
  "$MOSQUITTO" -c "$WORK/mosquitto.conf" >"$WORK/mosquitto.log" 2>&1 </dev/null &
  MPID=$!; started $MPID
  wait_listening "$MQ_PORT" 10 "$MPID" || { tail_of "$WORK/mosquitto.log"; die "mosquitto did not start"; }
}

# A private rabbitmq-server (and its own epmd) on free ports, its folders under
# WORK/rabbit: sets MQ_PORT, MPID (the start script; the broker is in its
# tree) and EPMD_PID. Debian's start script runs the node as the rabbitmq
# user, which must reach and own the node's folders.
start_rabbitmq() {
  [ -x /usr/sbin/rabbitmq-server ] || die "rabbitmq-server is not installed"
  getent passwd rabbitmq >/dev/null || die "no rabbitmq user: is rabbitmq-server installed?"
  MQ_PORT=$(free_port) || die "no free port"
  local dist epmd base=$WORK/rabbit d
  dist=$(free_port) || die "no free port"
  epmd=$(free_port) || die "no free port"
  chmod 711 "$WORK"
  for d in "" /mnesia /log /plugins /home; do mkdir -p "$base$d"; done
  printf 'listeners.tcp.default = 127.0.0.1:%s\nloopback_users = none\ndisk_free_limit.absolute = 1MB\n' "$MQ_PORT" >"$base/rabbitmq.conf"
  echo '[].' >"$base/enabled_plugins"
  chown -R rabbitmq:rabbitmq "$base"
  RABBIT_ENV=(RABBITMQ_NODENAME="ravik-fleet$$x$MQ_PORT@localhost" RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
    RABBITMQ_NODE_PORT="$MQ_PORT" RABBITMQ_DIST_PORT="$dist" RABBITMQ_CONFIG_FILE="$base/rabbitmq"
    RABBITMQ_MNESIA_BASE="$base/mnesia" RABBITMQ_LOG_BASE="$base/log" RABBITMQ_ENABLED_PLUGINS_FILE="$base/enabled_plugins"
    RABBITMQ_FEATURE_FLAGS_FILE="$base/feature_flags" RABBITMQ_PLUGINS_EXPAND_DIR="$base/plugins"
    RABBITMQ_PID_FILE="$base/pid" HOME="$base/home" ERL_EPMD_PORT="$epmd")
  env "${RABBIT_ENV[@]}" epmd -port "$epmd" -address 127.0.0.1 >"$WORK/epmd.log" 2>&1 </dev/null &
  EPMD_PID=$!; started $EPMD_PID
  wait_listening "$epmd" 10 "$EPMD_PID" || { tail_of "$WORK/epmd.log"; die "epmd did not start"; }
  env "${RABBIT_ENV[@]}" /usr/sbin/rabbitmq-server >"$WORK/rabbitmq.log" 2>&1 </dev/null &
  MPID=$!; started_tree $MPID
  wait_listening "$MQ_PORT" 90 "$MPID" || { tail_of "$WORK/rabbitmq.log"; die "rabbitmq-server did not start"; }
}

# librdkafka's mock cluster, served by the subscriber's program in a process
# of its own: sets KAFKA_BROKERS and MPID.
start_kafka_cluster() {
  "$SUB" --kafka-cluster >"$WORK/kafka.out" 2>"$WORK/kafka.err" </dev/null &
  MPID=$!; started $MPID
  KAFKA_BROKERS=
  for _ in $(seq 1 100); do
    KAFKA_BROKERS=$(sed -n 's/^bootstrap \(.*\)/\1/p' "$WORK/kafka.out" | head -n 1)
    [ -n "$KAFKA_BROKERS" ] && break
    sleep 0.1
  done
  [ -n "$KAFKA_BROKERS" ] || { tail_of "$WORK/kafka.err"; die "the Kafka mock cluster did not start"; }
  MQ_PORT=${KAFKA_BROKERS##*:}
}

# The subscriber counting data/# and logs/# into WORK/points.txt: sets SPID.
# SUB_ARGS: further arguments (the broker kind and its address).
start_subscriber() {
  "$SUB" --port "$MQ_PORT" ${SUB_ARGS[@]+"${SUB_ARGS[@]}"} --out "$WORK/points.txt" >"$WORK/sub.out" 2>"$WORK/sub.err" </dev/null &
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

# The mq section's broker lines for MQ (mqtt when unset).
mq_section() {
  case ${MQ:-mqtt} in
    rabbit) printf '  type: rabbit\n  rabbit:\n    host: 127.0.0.1\n    port: %s\n    username: guest\n    password: guest\n    exchange: ravik-fleet\n' "$MQ_PORT" ;;
    kafka) printf '  type: kafka\n  kafka:\n    brokers: %s\n' "$KAFKA_BROKERS" ;;
    *)
      if ((${MQ_TLS:-0})); then
        printf '  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: %s\n    tls:\n      enable: true\n      caFile: %s\n' \
          "$MQ_TLS_PORT" "$TLS_DIR/ca.crt"
      else
        printf '  type: mqtt\n  mqtt:\n    host: 127.0.0.1\n    port: %s\n' "$MQ_PORT"
      fi
      ;;
  esac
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
$(mq_section)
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
