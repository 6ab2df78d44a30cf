# The network, the installation and the programs of the live tests
# (live_test.sh, live_quic_test.sh), sourced by each; nothing runs until
# a test calls it, in this order:
#
#   live_preflight "$@"          skip unless root with `ip netns`; a private IPC namespace
#   need_tools TOOL...           the tools and this build's programs, or FAIL
#   live_setup PREFIX DIR OCTET  the names (PREFIX$$-ws ...), the addresses
#                                (10.OCTET.N.*), the MACs (02:OCTET:...), what
#                                killed runs left, the folder /tmp/DIR-$$-*, the traps
#   make_network                 the namespaces, the bridge and its ports
#   install_monitor              a throw-away installation of the monitor
#   start_driver_and_monitor     kaptr on br0, then the monitor, to its start-up's end
#   wait_session                 the monitor's session with the driver
#   block_site ADDRESS           the console blocks a site, the driver has it
#   stop_driver_and_monitor      both stopped, each checked to end cleanly
#
# The test sets bin, this build's bin folder, before it sources this file;
# and before live_setup: hosts_files=1 when the test writes /etc/netns/NS
# (removed with the namespaces), log_tail (bytes of the monitor's output
# and err.log shown on failure), server_wait (seconds a server has to stop
# on SIGTERM). Each test defines show_servers, what its servers logged.
# Beside them: fail, q, wait_value, wait_text, alive, in_ws, server, access
# and count. fail shows the logs and exits 1; the EXIT trap stops every process of the
# run and removes its namespaces and folder, also after a failure.

# shellcheck shell=bash disable=SC2154  # bin, set by the test

hosts_files=0
log_tail=4000
server_wait=5

kaptr_pid=
monitor_pid=
server_pids=()

live_preflight() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: network namespaces need root"
    exit 77
  fi
  if ! ip netns list >/dev/null 2>&1; then
    echo "SKIP: ip netns is not available"
    exit 77
  fi
  # The monitor's command queue is a POSIX message queue, named machine-wide;
  # a private IPC namespace takes every queue of this run away with it, also
  # when the run is killed.
  if [ -z "${KAPTR_LIVE_IPC:-}" ]; then
    KAPTR_LIVE_IPC=1 exec unshare --ipc -- "$0" "$@"
    echo "FAIL: unshare --ipc did not run" >&2
    exit 1
  fi
}

need_tools() {  # tool...
  local tool program
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed" >&2; exit 1; }
  done
  for program in kaptr vantrel-monitor vantrel-admin vantrel-console; do
    [ -x "$bin/$program" ] || { echo "FAIL: $bin/$program is missing" >&2; exit 1; }
  done
}

live_setup() {  # prefix folder octet
  local ns pid owner dir
  prefix=$1$$
  WS=$prefix-ws
  SRV=$prefix-srv
  TAP=$prefix-tap
  net=10.$3.$(($$ % 250 + 1))
  ws_ip=$net.2
  site1=$net.3
  site2=$net.4
  adapter_ip=$net.1   # the registry's address of br0; br0 itself has none
  ws_mac=02:$3:00:00:00:02
  srv_mac=02:$3:00:00:00:03

  # A run killed outright (SIGKILL at a timeout) leaves its namespaces and
  # folder behind, named after its process; the next run removes them.
  for ns in $(ip netns list | awk '{print $1}' | grep -E "^$1[0-9]+-(ws|srv|tap)\$"); do
    owner=${ns#"$1"}
    owner=${owner%%-*}
    kill -0 "$owner" 2>/dev/null && continue
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
    [ "$hosts_files" = 1 ] && rm -rf "/etc/netns/$ns"
  done
  for dir in "/tmp/$2-"*-*; do
    [ -d "$dir" ] || continue
    owner=${dir#"/tmp/$2-"}
    owner=${owner%%-*}
    kill -0 "$owner" 2>/dev/null || rm -rf "$dir"
  done

  tmp=$(mktemp -d "/tmp/$2-$$-XXXXXX")
  install=$tmp/install
  run=$tmp/run
  db=$install/KWData.mdb
  kaptr_log=$tmp/kaptr.out
  monitor_out=$tmp/monitor.out
  etc_netns_made=0
  [ "$hosts_files" = 1 ] && [ ! -d /etc/netns ] && etc_netns_made=1

  trap cleanup EXIT
  trap 'exit 130' INT TERM HUP
}

stop_pid() {  # pid signal seconds: the signal, then KILL after the wait
  local pid=$1 sig=$2 wait=$3
  [ -n "$pid" ] || return 0
  kill -"$sig" "$pid" 2>/dev/null || return 0
  for _ in $(seq $((wait * 10))); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
}

cleanup() {
  local rc=$?
  trap - EXIT INT TERM HUP
  stop_pid "$monitor_pid" INT 10
  stop_pid "$kaptr_pid" TERM 5
  for pid in "${server_pids[@]}"; do stop_pid "$pid" TERM "$server_wait"; done
  for ns in "$WS" "$SRV" "$TAP"; do
    # Anything still running in a namespace of this run was started by it.
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
    [ "$hosts_files" = 1 ] && rm -rf "/etc/netns/$ns"
  done
  [ "$etc_netns_made" = 1 ] && rmdir /etc/netns 2>/dev/null
  wait 2>/dev/null
  rm -rf "$tmp"
  exit "$rc"
}

show_logs() {
  echo "---- kaptr log"
  [ -f "$kaptr_log" ] && tail -c 4000 "$kaptr_log"
  echo "---- monitor output (last $log_tail bytes)"
  [ -f "$monitor_out" ] && tail -c "$log_tail" "$monitor_out"
  echo "---- err.log"
  [ -f "$install/err.log" ] && tail -c "$log_tail" "$install/err.log"
  if [ -f "$db" ]; then
    echo "---- store: Sites, Pages, XRef"
    sqlite3 -cmd '.timeout 2000' "$db" "select SiteId, SiteAddress, SiteName, UsageLevel from Sites;
      select PageId, SiteId, PageTitle from Pages;
      select WorkStationId, SiteId, PageId, Violation from XRef;" 2>&1
  fi
  show_servers
}

fail() {
  echo "FAIL: $*" >&2
  show_logs >&2
  exit 1
}

q() { sqlite3 -cmd '.timeout 5000' "$db" "$1"; }

# Polls until the query gives the value; false after the timeout (s).
wait_value() {
  local query=$1 want=$2 timeout=${3:-10} got=
  for _ in $(seq $((timeout * 10))); do
    got=$(q "$query" 2>/dev/null)
    [ "$got" = "$want" ] && return 0
    sleep 0.1
  done
  echo "  '$query' gave '$got', not '$want'" >&2
  return 1
}

# Polls until the file holds the text; false after the timeout (s).
wait_text() {
  local file=$1 text=$2 timeout=${3:-10}
  for _ in $(seq $((timeout * 10))); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }

# "ws" (eth0, ws_ip) and "srv" (eth0, site1 and site2) joined by br0 in "tap".
make_network() {
  local ns port
  ip netns add "$WS" || fail "cannot make network namespace $WS"
  ip netns add "$SRV" || fail "cannot make network namespace $SRV"
  ip netns add "$TAP" || fail "cannot make network namespace $TAP"
  for ns in "$WS" "$SRV" "$TAP"; do
    ip -n "$ns" link set lo up
    # No IPv6 chatter (router solicitations, listener reports) on the bridge.
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 \
      net.ipv6.conf.default.disable_ipv6=1 2>/dev/null
  done
  ip -n "$TAP" link add br0 type bridge || fail "cannot make a bridge"
  ip -n "$TAP" link add tws type veth peer name eth0 netns "$WS" || fail "cannot make veth"
  ip -n "$TAP" link add tsrv type veth peer name eth0 netns "$SRV" || fail "cannot make veth"
  ip -n "$WS" link set eth0 address "$ws_mac"
  ip -n "$SRV" link set eth0 address "$srv_mac"
  for port in tws tsrv; do
    ip -n "$TAP" link set "$port" master br0
    ip -n "$TAP" link set "$port" up
  done
  ip -n "$TAP" link set br0 up
  ip -n "$WS" addr add "$ws_ip/24" dev eth0
  ip -n "$WS" link set eth0 up
  ip -n "$SRV" addr add "$site1/24" dev eth0
  ip -n "$SRV" addr add "$site2/24" dev eth0
  ip -n "$SRV" link set eth0 up
}

in_ws() { ip netns exec "$WS" "$@"; }

server() {  # name command...: a server in "srv", its output in name.server.log
  local name=$1
  shift
  ip netns exec "$SRV" "$@" > "$tmp/$name.server.log" 2>&1 < /dev/null &
  server_pids+=($!)
}

install_monitor() {
  mkdir -p "$install" "$run/pipe" "$tmp/system" "$tmp/units"
  cat > "$tmp/registry.reg" <<REG
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\KAPTR\\Parameters]
"Path"="$install/"
"Bind"="\\\\Device\\\\br0"
"Enforce"="1"

[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\br0\\Parameters\\Tcpip]
"IPAddress"="$adapter_ip"
REG
  "$bin/vantrel-admin" init-db "$db" >/dev/null || fail "vantrel-admin init-db failed"

  # This installation's service manager knows no driver service: a monitor
  # that misses the driver reports it instead of starting one.
  cat > "$tmp/systemctl" <<'SH'
#!/bin/sh
case "$*" in
  *LoadState*) echo "LoadState=not-found" ;;
  *ActiveState*) echo "ActiveState=inactive" ;;
esac
exit 0
SH
  chmod +x "$tmp/systemctl"
  # Loopback is up in "tap" and nothing listens on port 53: every lookup is
  # refused at once.
  echo "nameserver 127.0.0.1" > "$tmp/resolv.conf"

  export VANTREL_REGISTRY=$tmp/registry.reg
  export VANTREL_RUNTIME_DIR=$run
  export VANTREL_SYSTEM_DIR=$tmp/system
  export VANTREL_UNIT_DIR=$tmp/units
  export VANTREL_SYSTEMCTL=$tmp/systemctl
  export VANTREL_MQ_PREFIX=${prefix}_
  export VANTREL_RESOLV_CONF=$tmp/resolv.conf
  # A proxy from the caller's environment would take curl elsewhere.
  unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
}

start_driver_and_monitor() {
  # Each put in the background as it is, not in a function or subshell of
  # its own, so that $! is the program's own process (ip netns exec execs it).
  ip netns exec "$TAP" "$bin/kaptr" --interface br0 --enforce --foreground --user root --socket "$run/KAPTR" \
    > "$kaptr_log" 2>&1 < /dev/null &
  kaptr_pid=$!
  for _ in $(seq 100); do
    [ -S "$run/KAPTR" ] && break
    alive "$kaptr_pid" || fail "kaptr ended at start"
    sleep 0.1
  done
  [ -S "$run/KAPTR" ] || fail "kaptr made no socket at $run/KAPTR"

  ip netns exec "$TAP" "$bin/vantrel-monitor" -debug > "$monitor_out" 2>&1 < /dev/null &
  monitor_pid=$!
  for _ in $(seq 200); do
    grep -qF "ConnectNamedPipe." "$install/err.log" 2>/dev/null && break
    grep -qF "Failed to bring up Network Device." "$install/err.log" 2>/dev/null &&
      fail "the monitor did not find the driver"
    alive "$monitor_pid" || fail "the monitor ended at start"
    sleep 0.1
  done
  grep -qF "ConnectNamedPipe." "$install/err.log" || fail "the monitor's start-up did not end"
}

# Frames before the session's DEV_INIT are not the monitor's.
wait_session() {
  wait_text "$kaptr_log" "device: DEV_INIT" 10 || fail "the driver did not start its session"
}

# An access: workstation, site and page joined, with its violation flag.
access() {  # site page-title
  echo "select count(*), coalesce(sum(x.Violation), -1) from XRef x
          join Workstations w on w.WorkstationId = x.WorkStationId
          join Sites s on s.SiteId = x.SiteId
          join Pages p on p.PageId = x.PageId and p.SiteId = s.SiteId
        where w.WorkstationAddress = '$ws_ip' and s.SiteAddress = '$1' and p.PageTitle = '$2'"
}

block_site() {  # address
  "$bin/vantrel-console" --queue block "$1" || fail "vantrel-console block failed"
  wait_value "select UsageLevel from Sites where SiteAddress = '$1'" 2 ||
    fail "the monitor did not block $1"
  # The monitor writes the block to the driver twice: as it stores it, and
  # from the flush of the site 200 ms later. The driver takes each at its
  # next look at the socket, well within the half second after the second.
  for _ in $(seq 50); do
    [ "$(grep -cF "Device Write IP :$1 (2)" "$install/err.log")" -ge 2 ] && break
    sleep 0.1
  done
  [ "$(grep -cF "Device Write IP :$1 (2)" "$install/err.log")" -ge 2 ] ||
    fail "the monitor did not send the block of $1 to the driver"
  sleep 0.5
}

# ended PID SIGNAL TENTHS: the signal, then up to TENTHS tenths of a second
# for the program's end; false if it still runs, else its exit code in
# ended_rc.
ended() {
  kill -"$2" "$1"
  for _ in $(seq "$3"); do alive "$1" || break; sleep 0.1; done
  alive "$1" && return 1
  wait "$1"
  ended_rc=$?
}

# The monitor on SIGINT, its clean stop (1), the driver never lost; then
# kaptr on SIGTERM, 0. Sets monitor_rc and kaptr_rc.
stop_driver_and_monitor() {
  ended "$monitor_pid" INT 150 || fail "the monitor did not stop"
  monitor_rc=$ended_rc
  monitor_pid=
  [ "$monitor_rc" = 1 ] || fail "the monitor ended with $monitor_rc, not its clean stop (1)"
  grep -qF "KAPTR device lost" "$install/err.log" && fail "the monitor lost the driver"

  ended "$kaptr_pid" TERM 100 || fail "kaptr did not stop on SIGTERM"
  kaptr_rc=$ended_rc
  kaptr_pid=
  [ "$kaptr_rc" = 0 ] || fail "kaptr ended with $kaptr_rc"
}

# count NAME LINE: the number after NAME in a counts line of kaptr's log.
count() { sed -n "s/.* $1 \([0-9][0-9]*\).*/\1/p" <<< "$2"; }
