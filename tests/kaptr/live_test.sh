#!/usr/bin/env bash
# The capture driver live, with the monitor beside it.
#
#   live_test.sh BIN_DIR
#
# Three network namespaces of this run's own: "ws", a workstation
# (10.77.N.2); "srv", one web server answering on two addresses (10.77.N.3
# and 10.77.N.4, two sites); and "tap", a bridge br0 joining the two, where
# kaptr captures on br0 in promiscuous mode (forwarded frames reach a
# promiscuous bridge device) and injects on br0 (the bridge forwards an
# injected frame to the port its destination MAC was learned on). The
# monitor runs in "tap" as well, on a throw-away installation, with a
# resolver configuration that points at nothing there. No address outside
# these namespaces is ever used.
#
# It checks that web accesses from the workstation become Sites, Pages and
# XRef rows; that after the console blocks one site the next access to it
# is reset (curl sees the connection reset by its peer) and recorded as a
# violation, while the other site still answers; and that the driver counts
# the reset as held (no data flowed after it) and none as failed.
#
# Exit status: 0 passed, 1 failed, 77 skipped (not root, or no `ip netns`).
set -u

bin=${1:?usage: live_test.sh BIN_DIR}
bin=$(cd "$bin" && pwd)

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

for tool in curl python3 sqlite3 ss; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed" >&2; exit 1; }
done
for program in kaptr vantrel-monitor vantrel-admin vantrel-console; do
  [ -x "$bin/$program" ] || { echo "FAIL: $bin/$program is missing" >&2; exit 1; }
done

prefix=vtkl$$
WS=$prefix-ws
SRV=$prefix-srv
TAP=$prefix-tap
net=10.77.$(($$ % 250 + 1))
ws_ip=$net.2
site1=$net.3
site2=$net.4
adapter_ip=$net.1   # the registry's address of br0; br0 itself has none
ws_mac=02:77:00:00:00:02
srv_mac=02:77:00:00:00:03

# A run killed outright (SIGKILL at a timeout) leaves its namespaces and
# folder behind, named after its process; the next run removes them.
for ns in $(ip netns list | awk '{print $1}' | grep -E '^vtkl[0-9]+-(ws|srv|tap)$'); do
  owner=${ns#vtkl}
  owner=${owner%%-*}
  kill -0 "$owner" 2>/dev/null && continue
  for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
  ip netns del "$ns" 2>/dev/null
done
for dir in /tmp/vantrel-live-*-*; do
  [ -d "$dir" ] || continue
  owner=${dir#/tmp/vantrel-live-}
  owner=${owner%%-*}
  kill -0 "$owner" 2>/dev/null || rm -rf "$dir"
done

tmp=$(mktemp -d "/tmp/vantrel-live-$$-XXXXXX")
install=$tmp/install
run=$tmp/run
db=$install/KWData.mdb
kaptr_log=$tmp/kaptr.out
monitor_out=$tmp/monitor.out
server_log=$tmp/server.log

kaptr_pid=
monitor_pid=
server_pid=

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
  stop_pid "$server_pid" TERM 5
  for ns in "$WS" "$SRV" "$TAP"; do
    # Anything still running in a namespace of this run was started by it.
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
  wait 2>/dev/null
  rm -rf "$tmp"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

show_logs() {
  echo "---- kaptr log"
  [ -f "$kaptr_log" ] && tail -c 4000 "$kaptr_log"
  echo "---- monitor output (last 4000 bytes)"
  [ -f "$monitor_out" ] && tail -c 4000 "$monitor_out"
  echo "---- err.log"
  [ -f "$install/err.log" ] && tail -c 4000 "$install/err.log"
  if [ -f "$db" ]; then
    echo "---- store: Sites, Pages, XRef"
    sqlite3 -cmd '.timeout 2000' "$db" "select SiteId, SiteAddress, SiteName, UsageLevel from Sites;
      select PageId, SiteId, PageTitle from Pages;
      select WorkStationId, SiteId, PageId, Violation from XRef;" 2>&1
  fi
  echo "---- web server"
  [ -f "$server_log" ] && tail -c 2000 "$server_log"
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

# ---- the network ------------------------------------------------------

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

in_ws() { ip netns exec "$WS" "$@"; }

# ---- the web server -----------------------------------------------------

mkdir -p "$tmp/www" "$install" "$run/pipe" "$tmp/system" "$tmp/units"
for page in a a2 b b2; do echo "page $page" > "$tmp/www/$page.html"; done
# Every answer waits a quarter of a second, as one from a distant server
# would; a driver that resets as soon as it sees the request is in time.
cat > "$tmp/server.py" <<'PY'
import functools, http.server, sys, time

class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        time.sleep(0.25)
        super().do_GET()

    def log_message(self, format, *args):
        sys.stderr.write("%s %s\n" % (self.client_address[0], format % args))
        sys.stderr.flush()

server = http.server.ThreadingHTTPServer(
    ("0.0.0.0", 8000), functools.partial(Handler, directory=sys.argv[1]))
server.serve_forever()
PY
ip netns exec "$SRV" python3 "$tmp/server.py" "$tmp/www" > "$server_log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  [ -n "$(ip netns exec "$SRV" ss -Hltn 'sport = :8000' 2>/dev/null)" ] && break
  alive "$server_pid" || fail "the web server ended"
  sleep 0.1
done
[ -n "$(ip netns exec "$SRV" ss -Hltn 'sport = :8000')" ] || fail "the web server does not listen"

# ---- the installation ---------------------------------------------------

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

# ---- the driver and the monitor ----------------------------------------

# Started without a function or subshell in between, so that $! is the
# program's own process (ip netns exec execs it).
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
grep -qF "promiscous MODE" "$install/err.log" && fail "the driver refused promiscuous mode"
# Frames before the session's DEV_INIT are not the monitor's.
wait_text "$kaptr_log" "device: DEV_INIT" 10 || fail "the driver did not start its session"

# ---- accesses -----------------------------------------------------------

# get URL OUT: curl's exit code; the body in OUT, the error text in OUT.err.
get() {
  in_ws curl -sS --noproxy '*' --max-time 10 -o "$2" "$1" 2> "$2.err"
}

get "http://$site1:8000/a.html" "$tmp/a.out" || fail "curl a.html: $(cat "$tmp/a.out.err")"
[ "$(cat "$tmp/a.out")" = "page a" ] || fail "a.html came back as '$(cat "$tmp/a.out")'"
get "http://$site2:8000/b.html" "$tmp/b.out" || fail "curl b.html: $(cat "$tmp/b.out.err")"
[ "$(cat "$tmp/b.out")" = "page b" ] || fail "b.html came back as '$(cat "$tmp/b.out")'"

# An access: workstation, site and page joined, with its violation flag.
access() {  # site path
  echo "select count(*), coalesce(sum(x.Violation), -1) from XRef x
          join Workstations w on w.WorkstationId = x.WorkStationId
          join Sites s on s.SiteId = x.SiteId
          join Pages p on p.PageId = x.PageId and p.SiteId = s.SiteId
        where w.WorkstationAddress = '$ws_ip' and s.SiteAddress = '$1' and p.PageTitle = '$2'"
}
wait_value "$(access "$site1" HTTP::8000/a.html)" "1|0" || fail "the access to a.html was not recorded"
wait_value "$(access "$site2" HTTP::8000/b.html)" "1|0" || fail "the access to b.html was not recorded"
[ "$(q "select count(*) from Sites where SiteAddress in ('$site1', '$site2')")" = 2 ] ||
  fail "not one Sites row each"
[ "$(q "select WorkStationMacAddress from Workstations where WorkstationAddress = '$ws_ip'")" \
  = "${ws_mac//:/}" ] || fail "the workstation's MAC is not $ws_mac"

# ---- a blocked site -----------------------------------------------------

"$bin/vantrel-console" --queue block "$site1" || fail "vantrel-console block failed"
wait_value "select UsageLevel from Sites where SiteAddress = '$site1'" 2 ||
  fail "the monitor did not block $site1"
# The monitor writes the block to the driver twice: as it stores it, and
# from the flush of the site 200 ms later. The driver takes each at its
# next look at the socket, well within the half second after the second.
for _ in $(seq 50); do
  [ "$(grep -cF "Device Write IP :$site1 (2)" "$install/err.log")" -ge 2 ] && break
  sleep 0.1
done
[ "$(grep -cF "Device Write IP :$site1 (2)" "$install/err.log")" -ge 2 ] ||
  fail "the monitor did not send the block of $site1 to the driver"
sleep 0.5

get "http://$site1:8000/a2.html" "$tmp/a2.out"
rc=$?
case $rc in
  56) grep -qi "reset" "$tmp/a2.out.err" ||
        fail "curl a2.html failed (56) but not with a reset: $(cat "$tmp/a2.out.err")" ;;
  0) fail "the blocked site answered: '$(cat "$tmp/a2.out")'" ;;
  *) fail "curl a2.html failed with $rc, not a reset: $(cat "$tmp/a2.out.err")" ;;
esac
echo "blocked access: curl exit $rc: $(cat "$tmp/a2.out.err")"
get "http://$site2:8000/b2.html" "$tmp/b2.out" ||
  fail "the open site failed after the block: $(cat "$tmp/b2.out.err")"
[ "$(cat "$tmp/b2.out")" = "page b2" ] || fail "b2.html came back as '$(cat "$tmp/b2.out")'"

# A browser's request with its cookies runs past 2 KB; the workstation's
# stack sends it as one segment larger than the MTU (segmentation offload),
# and a capture that merges received segments sees the same. It is reset
# all the same.
cookie=$(head -c 1900 /dev/zero | tr '\0' 'c')
in_ws curl -sS --noproxy '*' --max-time 10 -o "$tmp/a3.out" -H "Cookie: session=$cookie" \
  -H "X-Request-Id: $(head -c 600 /dev/zero | tr '\0' 'r')" "http://$site1:8000/a2.html" \
  2> "$tmp/a3.out.err"
rc=$?
[ "$rc" = 56 ] && grep -qi "reset" "$tmp/a3.out.err" ||
  fail "a blocked request of 2.5 KB was not reset (curl $rc): $(cat "$tmp/a3.out.err" "$tmp/a3.out")"

wait_value "$(access "$site1" HTTP::8000/a2.html)" "2|2" || fail "the blocked accesses are not violations"
wait_value "$(access "$site2" HTTP::8000/b2.html)" "1|0" || fail "the open access after the block is wrong"

# A reset is held once no data has followed it for two seconds.
sleep 3

# ---- the end ------------------------------------------------------------

kill -INT "$monitor_pid"
for _ in $(seq 150); do alive "$monitor_pid" || break; sleep 0.1; done
alive "$monitor_pid" && fail "the monitor did not stop"
wait "$monitor_pid"
monitor_rc=$?
monitor_pid=
[ "$monitor_rc" = 1 ] || fail "the monitor ended with $monitor_rc, not its clean stop (1)"
grep -qF "KAPTR device lost" "$install/err.log" && fail "the monitor lost the driver"

kill -TERM "$kaptr_pid"
for _ in $(seq 100); do alive "$kaptr_pid" || break; sleep 0.1; done
alive "$kaptr_pid" && fail "kaptr did not stop on SIGTERM"
wait "$kaptr_pid"
kaptr_rc=$?
kaptr_pid=
[ "$kaptr_rc" = 0 ] || fail "kaptr ended with $kaptr_rc"

# "blocks (exit): sent N held N failed N inject-failed N; ...": each of the
# two blocked connections was reset once, and neither end sent data after.
blocks=$(grep -F "blocks (exit):" "$kaptr_log" | tail -n 1)
[ -n "$blocks" ] || fail "kaptr logged no block counts at exit"
count() { sed -n "s/.* $1 \([0-9][0-9]*\).*/\1/p" <<< "$blocks"; }
[ "$(count sent)" = 2 ] || fail "not two resets sent: $blocks"
[ "$(count held)" = 2 ] || fail "the resets are not counted as held: $blocks"
[ "$(count failed)" = 0 ] || fail "a reset failed (data flowed after it): $blocks"
[ "$(count inject-failed)" = 0 ] || fail "the interface refused injected frames: $blocks"
echo "driver: $blocks"

echo "PASS"
