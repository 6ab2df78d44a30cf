#!/usr/bin/env bash
# The capture driver live against QUIC, with the monitor beside it.
#
#   live_quic_test.sh BIN_DIR
#
# The network of live_test.sh: a workstation "ws" (10.78.N.2), servers in
# "srv" and the bridge br0 in "tap" where kaptr captures and injects, the
# monitor beside it. Two sites: blocked.lab.test (10.78.N.3), with an
# HTTP/3 server (ngtcp2's) on UDP 443 and a TLS server on TCP 443, and
# open.lab.test (10.78.N.4), HTTP/3 only. Names resolve from the
# workstation's own hosts file; no address outside these namespaces is used.
#
# Once the console blocks the first site, an HTTP/3 request to it must end
# within a few seconds because of kaptr's answers (the client's idle
# timeout is 10 s), the client having read the server Initial that closes
# the connection; the fallback to TCP a browser makes (done here with curl)
# is reset. The open site still answers over QUIC. At exit the driver
# counts the QUIC block as sent and held, the reset as sent and held, and
# the store holds both accesses as violations.
#
# Exit status: 0 passed, 1 failed, 77 skipped (not root, no `ip netns`, or
# ngtcp2's client and server missing and not installable).
set -u

bin=${1:?usage: live_quic_test.sh BIN_DIR}
bin=$(cd "$bin" && pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: network namespaces need root"
  exit 77
fi
if ! ip netns list >/dev/null 2>&1; then
  echo "SKIP: ip netns is not available"
  exit 77
fi

# Private IPC namespace: the monitor's message queues go with it.
if [ -z "${KAPTR_LIVE_IPC:-}" ]; then
  KAPTR_LIVE_IPC=1 exec unshare --ipc -- "$0" "$@"
  echo "FAIL: unshare --ipc did not run" >&2
  exit 1
fi

packages=()
command -v gtlsclient >/dev/null || packages+=(ngtcp2-client)
[ -x /usr/sbin/gtlsserver ] || command -v gtlsserver >/dev/null || packages+=(ngtcp2-server)
if ((${#packages[@]})); then
  # The packages start no service of their own; apt-get is asked once.
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${packages[@]}" \
    >/dev/null 2>&1 || { echo "SKIP: cannot install ${packages[*]}"; exit 77; }
fi
PATH=$PATH:/usr/sbin
for tool in curl openssl python3 sqlite3 ss gtlsclient gtlsserver; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed" >&2; exit 1; }
done
for program in kaptr vantrel-monitor vantrel-admin vantrel-console; do
  [ -x "$bin/$program" ] || { echo "FAIL: $bin/$program is missing" >&2; exit 1; }
done

prefix=vtkq$$
WS=$prefix-ws
SRV=$prefix-srv
TAP=$prefix-tap
net=10.78.$(($$ % 250 + 1))
ws_ip=$net.2
site1=$net.3
site2=$net.4
adapter_ip=$net.1
blocked=blocked.lab.test
open=open.lab.test
ws_mac=02:78:00:00:00:02
srv_mac=02:78:00:00:00:03

# What a run killed outright left behind (named after its process).
for ns in $(ip netns list | awk '{print $1}' | grep -E '^vtkq[0-9]+-(ws|srv|tap)$'); do
  owner=${ns#vtkq}
  owner=${owner%%-*}
  kill -0 "$owner" 2>/dev/null && continue
  for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
  ip netns del "$ns" 2>/dev/null
  rm -rf "/etc/netns/$ns"
done
for dir in /tmp/vantrel-liveq-*-*; do
  [ -d "$dir" ] || continue
  owner=${dir#/tmp/vantrel-liveq-}
  owner=${owner%%-*}
  kill -0 "$owner" 2>/dev/null || rm -rf "$dir"
done

tmp=$(mktemp -d "/tmp/vantrel-liveq-$$-XXXXXX")
chmod 755 "$tmp"
install=$tmp/install
run=$tmp/run
db=$install/KWData.mdb
kaptr_log=$tmp/kaptr.out
monitor_out=$tmp/monitor.out
etc_netns_made=0
[ -d /etc/netns ] || etc_netns_made=1

kaptr_pid=
monitor_pid=
server_pids=()

stop_pid() {  # pid signal seconds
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
  for pid in "${server_pids[@]}"; do stop_pid "$pid" TERM 3; done
  for ns in "$WS" "$SRV" "$TAP"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
    rm -rf "/etc/netns/$ns"
  done
  [ $etc_netns_made = 1 ] && rmdir /etc/netns 2>/dev/null
  wait 2>/dev/null
  rm -rf "$tmp"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

show_logs() {
  echo "---- kaptr log"
  [ -f "$kaptr_log" ] && tail -c 4000 "$kaptr_log"
  echo "---- monitor output (last 3000 bytes)"
  [ -f "$monitor_out" ] && tail -c 3000 "$monitor_out"
  echo "---- err.log"
  [ -f "$install/err.log" ] && tail -c 3000 "$install/err.log"
  if [ -f "$db" ]; then
    echo "---- store: Sites, Pages, XRef"
    sqlite3 -cmd '.timeout 2000' "$db" "select SiteId, SiteAddress, SiteName, UsageLevel from Sites;
      select PageId, SiteId, PageTitle from Pages;
      select WorkStationId, SiteId, PageId, Violation from XRef;" 2>&1
  fi
  local f
  for f in "$tmp"/*.server.log "$tmp"/*.quic.log; do
    [ -f "$f" ] && { echo "---- ${f##*/}"; tail -c 2500 "$f"; }
  done
}

fail() {
  echo "FAIL: $*" >&2
  show_logs >&2
  exit 1
}

q() { sqlite3 -cmd '.timeout 5000' "$db" "$1"; }

wait_value() {  # query value [timeout s]
  local query=$1 want=$2 timeout=${3:-10} got=
  for _ in $(seq $((timeout * 10))); do
    got=$(q "$query" 2>/dev/null)
    [ "$got" = "$want" ] && return 0
    sleep 0.1
  done
  echo "  '$query' gave '$got', not '$want'" >&2
  return 1
}

wait_text() {  # file text [timeout s]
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
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 \
    net.ipv6.conf.default.disable_ipv6=1 2>/dev/null
  # Names resolve from these files only (ip netns exec mounts them).
  mkdir -p "/etc/netns/$ns"
  echo "nameserver 127.0.0.1" > "/etc/netns/$ns/resolv.conf"
  printf '127.0.0.1 localhost\n%s %s\n%s %s\n' "$site1" "$blocked" "$site2" "$open" \
    > "/etc/netns/$ns/hosts"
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

# ---- the servers --------------------------------------------------------

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
  -subj "/CN=$blocked" -addext "subjectAltName=DNS:$blocked,DNS:$open" \
  -keyout "$tmp/site.key" -out "$tmp/site.crt" 2>/dev/null || fail "openssl req failed"
mkdir -p "$tmp/www"
echo "over quic" > "$tmp/www/index.html"

server() {  # name command...: a server in "srv", its output in name.server.log
  local name=$1
  shift
  ip netns exec "$SRV" "$@" > "$tmp/$name.server.log" 2>&1 < /dev/null &
  server_pids+=($!)
}
# The blocked site stands for a distant one: its datagrams reach the
# HTTP/3 server through a relay that holds each for 100 ms, and the TLS
# server answers a request after a quarter of a second. On this bridge a
# server answers within a millisecond, before the driver (which sees frames
# some milliseconds late) could; once a QUIC client has the server's own
# Initial it takes no other, and a TLS exchange would be over.
cat > "$tmp/relay.py" <<'PY'
import heapq, select, socket, sys, time

front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
front.bind((sys.argv[1], int(sys.argv[2])))
server = (sys.argv[3], int(sys.argv[4]))
delay = float(sys.argv[5])
toward = {}   # client address: its socket toward the server
client_of = {}
held = []     # (due, n, datagram, client address)
n = 0
while True:
    wait = max(0.0, held[0][0] - time.monotonic()) if held else None
    for s in select.select([front] + list(client_of), [], [], wait)[0]:
        try:
            if s is front:
                data, addr = front.recvfrom(65536)
                n += 1
                heapq.heappush(held, (time.monotonic() + delay, n, data, addr))
            else:
                front.sendto(s.recv(65536), client_of[s])
        except OSError:
            pass
    while held and held[0][0] <= time.monotonic():
        _, _, data, addr = heapq.heappop(held)
        s = toward.get(addr)
        if s is None:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.connect(server)
            toward[addr] = s
            client_of[s] = addr
        try:
            s.send(data)
        except OSError:
            pass
PY
cat > "$tmp/tls.py" <<'PY'
import http.server, ssl, sys, time

class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        time.sleep(0.25)
        body = b"over tls\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format, *args):
        sys.stderr.write("%s %s\n" % (self.client_address[0], format % args))
        sys.stderr.flush()

context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[2], sys.argv[3])
server = http.server.ThreadingHTTPServer((sys.argv[1], 443), Handler)
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
PY
server quic1 gtlsserver -q -d "$tmp/www" 127.0.0.1 4431 "$tmp/site.key" "$tmp/site.crt"
server relay1 python3 "$tmp/relay.py" "$site1" 443 127.0.0.1 4431 0.1
server quic2 gtlsserver -q -d "$tmp/www" "$site2" 443 "$tmp/site.key" "$tmp/site.crt"
server tls1 python3 "$tmp/tls.py" "$site1" "$tmp/site.crt" "$tmp/site.key"
listening() {  # address port t|u
  ip netns exec "$SRV" ss -Hln"$3" "src $1" 2>/dev/null | grep -q ":$2\b"
}
for _ in $(seq 100); do
  listening 127.0.0.1 4431 u && listening "$site1" 443 u && listening "$site2" 443 u &&
    listening "$site1" 443 t && break
  sleep 0.1
done
listening 127.0.0.1 4431 u && listening "$site1" 443 u && listening "$site2" 443 u ||
  fail "the QUIC servers do not listen"
listening "$site1" 443 t || fail "the TLS server does not listen"

# ---- the installation ---------------------------------------------------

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
cat > "$tmp/systemctl" <<'SH'
#!/bin/sh
case "$*" in
  *LoadState*) echo "LoadState=not-found" ;;
  *ActiveState*) echo "ActiveState=inactive" ;;
esac
exit 0
SH
chmod +x "$tmp/systemctl"
echo "nameserver 127.0.0.1" > "$tmp/resolv.conf"

export VANTREL_REGISTRY=$tmp/registry.reg
export VANTREL_RUNTIME_DIR=$run
export VANTREL_SYSTEM_DIR=$tmp/system
export VANTREL_UNIT_DIR=$tmp/units
export VANTREL_SYSTEMCTL=$tmp/systemctl
export VANTREL_MQ_PREFIX=${prefix}_
export VANTREL_RESOLV_CONF=$tmp/resolv.conf
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

# ---- the driver and the monitor ----------------------------------------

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
wait_text "$kaptr_log" "device: DEV_INIT" 10 || fail "the driver did not start its session"

# ---- accesses -----------------------------------------------------------

# h3 NAME TAG: one HTTP/3 request with ngtcp2's client, its events in
# TAG.quic.log; sets h3_rc (its exit code) and h3_ms (how long it ran).
h3() {
  local start end
  start=$(date +%s%N)
  in_ws timeout 30 gtlsclient --exit-on-all-streams-close --timeout=10s \
    "$1" 443 "https://$1/" > "$tmp/$2.quic.log" 2>&1
  h3_rc=$?
  end=$(date +%s%N)
  h3_ms=$(((end - start) / 1000000))
}

# A 'B' access: workstation, site and page ("GENERIC: name") joined.
access() {  # site name
  echo "select count(*), coalesce(sum(x.Violation), -1) from XRef x
          join Workstations w on w.WorkstationId = x.WorkStationId
          join Sites s on s.SiteId = x.SiteId
          join Pages p on p.PageId = x.PageId and p.SiteId = s.SiteId
        where w.WorkstationAddress = '$ws_ip' and s.SiteAddress = '$1' and p.PageTitle = 'GENERIC: $2'"
}

# Both sites answer over QUIC before the block.
h3 "$blocked" before
[ "$h3_rc" = 0 ] && grep -qF "over quic" "$tmp/before.quic.log" ||
  fail "HTTP/3 to $blocked before the block failed ($h3_rc)"
h3 "$open" open1
[ "$h3_rc" = 0 ] && grep -qF "over quic" "$tmp/open1.quic.log" ||
  fail "HTTP/3 to $open failed ($h3_rc)"
wait_value "$(access "$site1" "$blocked")" "1|0" || fail "the QUIC access to $blocked was not recorded"
wait_value "$(access "$site2" "$open")" "1|0" || fail "the QUIC access to $open was not recorded"

# ---- the block ----------------------------------------------------------

"$bin/vantrel-console" --queue block "$site1" || fail "vantrel-console block failed"
wait_value "select UsageLevel from Sites where SiteAddress = '$site1'" 2 ||
  fail "the monitor did not block $site1"
for _ in $(seq 50); do
  [ "$(grep -cF "Device Write IP :$site1 (2)" "$install/err.log")" -ge 2 ] && break
  sleep 0.1
done
[ "$(grep -cF "Device Write IP :$site1 (2)" "$install/err.log")" -ge 2 ] ||
  fail "the monitor did not send the block of $site1 to the driver"
sleep 0.5

# ngtcp2's client ignores the port unreachable; it ends on the server
# Initial carrying CONNECTION_CLOSE (CONNECTION_REFUSED) and exits with 0
# all the same, so its log says how it ended. Unanswered it would wait
# for its 10 s idle timeout.
h3 "$blocked" blocked
echo "blocked QUIC access: gtlsclient ended after $h3_ms ms (exit $h3_rc)"
grep -qF "over quic" "$tmp/blocked.quic.log" && fail "the blocked site answered over QUIC"
grep -qE "frm rx [0-9]+ Initial CONNECTION_CLOSE\(0x1c\) error_code=CONNECTION_REFUSED" \
  "$tmp/blocked.quic.log" || fail "the client did not read the CONNECTION_CLOSE"
grep -qF "ERR_IDLE_CLOSE" "$tmp/blocked.quic.log" && fail "the client ended by its idle timeout"
[ "$h3_ms" -lt 3000 ] || fail "the blocked QUIC access took $h3_ms ms, not under 3 s"

# The browser's next step: the same site over TCP, reset at its ClientHello.
in_ws curl -sS --noproxy '*' --max-time 10 -k --resolve "$blocked:443:$site1" \
  -o "$tmp/tls.out" "https://$blocked/" 2> "$tmp/tls.out.err"
rc=$?
case $rc in
  35|56) grep -qi "reset" "$tmp/tls.out.err" ||
        fail "curl over TCP failed ($rc) but not with a reset: $(cat "$tmp/tls.out.err")" ;;
  0) fail "the blocked site answered over TCP: '$(cat "$tmp/tls.out")'" ;;
  *) fail "curl over TCP failed with $rc, not a reset: $(cat "$tmp/tls.out.err")" ;;
esac
echo "blocked TCP fallback: curl exit $rc: $(cat "$tmp/tls.out.err")"

h3 "$open" open2
[ "$h3_rc" = 0 ] && grep -qF "over quic" "$tmp/open2.quic.log" ||
  fail "HTTP/3 to the open site failed after the block ($h3_rc)"

# The QUIC access and the TCP one, both violations, beside the first.
wait_value "$(access "$site1" "$blocked")" "3|2" || fail "the blocked accesses are not violations"
wait_value "$(access "$site2" "$open")" "2|0" || fail "the open site's accesses are wrong"

# Both blocks are held once their client has been quiet for 2 s.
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

count() { sed -n "s/.* $1 \([0-9][0-9]*\).*/\1/p" <<< "$2"; }
# "quic (exit): connections C dropped D blocks sent S held H failed F":
# four ClientHellos read (two to each site), one connection answered and
# quiet after it.
quic=$(grep -F "quic (exit):" "$kaptr_log" | tail -n 1)
[ -n "$quic" ] || fail "kaptr logged no QUIC counts at exit"
[ "$(count connections "$quic")" = 4 ] || fail "not four QUIC connections read: $quic"
[ "$(count sent "$quic")" = 1 ] || fail "not one QUIC block sent: $quic"
[ "$(count held "$quic")" = 1 ] || fail "the QUIC block is not counted as held: $quic"
[ "$(count failed "$quic")" = 0 ] || fail "a QUIC block failed (the client went on): $quic"
blocks=$(grep -F "blocks (exit):" "$kaptr_log" | tail -n 1)
[ -n "$blocks" ] || fail "kaptr logged no block counts at exit"
[ "$(count sent "$blocks")" = 1 ] || fail "not one reset sent: $blocks"
[ "$(count held "$blocks")" = 1 ] || fail "the reset is not counted as held: $blocks"
[ "$(count failed "$blocks")" = 0 ] || fail "a reset failed (data flowed after it): $blocks"
[ "$(count inject-failed "$blocks")" = 0 ] || fail "the interface refused injected frames: $blocks"
echo "driver: $quic"
echo "driver: $blocks"

echo "PASS"
