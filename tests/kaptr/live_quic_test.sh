#!/usr/bin/env bash
# The capture driver live against QUIC, with the monitor beside it.
#
#   live_quic_test.sh BIN_DIR [4|6]
#
# The network of live_test.sh (live_common.sh): a workstation "ws" (10.78.N.2), servers in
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
# Given 6, the same over IPv6 (fd00:78:N::2, the sites ::3 and ::4): the
# blocked QUIC connection gets an ICMPv6 port unreachable beside the
# closing Initial, and device_client.py (live_common.sh) takes the
# monitor's place, as in live_test.sh.
#
# Exit status: 0 passed, 1 failed, 77 skipped (not root, no `ip netns`, or
# ngtcp2's client and server missing and not installable).
set -u

bin=${1:?usage: live_quic_test.sh BIN_DIR [4|6]}
bin=$(cd "$bin" && pwd)

. "$(dirname "${BASH_SOURCE[0]}")/live_common.sh"
family=${2:-4}
case $family in
  4|6) ;;
  *) echo "usage: live_quic_test.sh BIN_DIR [4|6]" >&2; exit 2 ;;
esac
live_preflight "$@"

packages=()
command -v gtlsclient >/dev/null || packages+=(ngtcp2-client)
[ -x /usr/sbin/gtlsserver ] || command -v gtlsserver >/dev/null || packages+=(ngtcp2-server)
if ((${#packages[@]})); then
  # The packages start no service of their own; apt-get is asked once.
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${packages[@]}" \
    >/dev/null 2>&1 || { echo "SKIP: cannot install ${packages[*]}"; exit 77; }
fi
PATH=$PATH:/usr/sbin
need_tools curl openssl python3 sqlite3 ss gtlsclient gtlsserver

blocked=blocked.lab.test
open=open.lab.test
# The namespaces' hosts files, under /etc/netns, go with them.
hosts_files=1
log_tail=3000
server_wait=3
prefix_of_run=vtkq
[ "$family" = 6 ] && prefix_of_run=vtkr   # the IPv4 run's leftovers are not this run's
live_setup "$prefix_of_run" vantrel-liveq 78
chmod 755 "$tmp"

show_servers() {
  local f
  for f in "$tmp"/*.server.log "$tmp"/*.quic.log; do
    [ -f "$f" ] && { echo "---- ${f##*/}"; tail -c 2500 "$f"; }
  done
}

# ---- the network ------------------------------------------------------

make_network
# Names resolve from these files only (ip netns exec mounts them).
for ns in "$WS" "$SRV" "$TAP"; do
  mkdir -p "/etc/netns/$ns"
  echo "nameserver 127.0.0.1" > "/etc/netns/$ns/resolv.conf"
  printf '127.0.0.1 localhost\n%s %s\n%s %s\n' "$site1" "$blocked" "$site2" "$open" \
    > "/etc/netns/$ns/hosts"
done

# ---- the servers --------------------------------------------------------

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
  -subj "/CN=$blocked" -addext "subjectAltName=DNS:$blocked,DNS:$open" \
  -keyout "$tmp/site.key" -out "$tmp/site.crt" 2>/dev/null || fail "openssl req failed"
mkdir -p "$tmp/www"
echo "over quic" > "$tmp/www/index.html"

# The blocked site stands for a distant one: its datagrams reach the
# HTTP/3 server through a relay that holds each for 100 ms, and the TLS
# server answers a request after a quarter of a second. On this bridge a
# server answers within a millisecond, before the driver (which sees frames
# some milliseconds late) could; once a QUIC client has the server's own
# Initial it takes no other, and a TLS exchange would be over.
cat > "$tmp/relay.py" <<'PY'
import heapq, select, socket, sys, time

def family(address):
    return socket.AF_INET6 if ":" in address else socket.AF_INET

front = socket.socket(family(sys.argv[1]), socket.SOCK_DGRAM)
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
            s = socket.socket(family(server[0]), socket.SOCK_DGRAM)
            s.connect(server)
            toward[addr] = s
            client_of[s] = addr
        try:
            s.send(data)
        except OSError:
            pass
PY
cat > "$tmp/tls.py" <<'PY'
import http.server, socket, ssl, sys, time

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

# A distant server: its handshake answer comes a quarter second after the
# ClientHello, as the answer to a request does in the other live test, so
# the driver's reset lands while the client still expects what it saw.
class Server(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET

    def finish_request(self, request, client_address):
        time.sleep(0.25)
        request.do_handshake()
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        sys.stderr.write("%s: %s\n" % (client_address[0], sys.exc_info()[1]))

context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[2], sys.argv[3])
server = Server((sys.argv[1], 443), Handler)
server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
server.serve_forever()
PY
server quic1 gtlsserver -q -d "$tmp/www" 127.0.0.1 4431 "$tmp/site.key" "$tmp/site.crt"
server relay1 python3 "$tmp/relay.py" "$site1" 443 127.0.0.1 4431 0.1
server quic2 gtlsserver -q -d "$tmp/www" "$site2" 443 "$tmp/site.key" "$tmp/site.crt"
server tls1 python3 "$tmp/tls.py" "$site1" "$tmp/site.crt" "$tmp/site.key"
listening() {  # address port t|u
  local a=$1
  [[ $a == *:* ]] && a="[$a]"
  ip netns exec "$SRV" ss -Hln"$3" "src $a" 2>/dev/null | grep -q ":$2\b"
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

install_monitor

# ---- the driver and the monitor ----------------------------------------

if [ "$family" = 6 ]; then
  start_driver_and_client
else
  start_driver_and_monitor
fi
wait_session

# quic_record SITE STATUS NAME: the B record of the workstation's QUIC or
# TLS access, as device_client.py writes it.
quic_record() { echo "B $2 $ws_ip $1 $ws_mac 443 $3"; }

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

# A 'B' access's page is "GENERIC: name".
# Both sites answer over QUIC before the block.
h3 "$blocked" before
[ "$h3_rc" = 0 ] && grep -qF "over quic" "$tmp/before.quic.log" ||
  fail "HTTP/3 to $blocked before the block failed ($h3_rc)"
h3 "$open" open1
[ "$h3_rc" = 0 ] && grep -qF "over quic" "$tmp/open1.quic.log" ||
  fail "HTTP/3 to $open failed ($h3_rc)"
if [ "$family" = 6 ]; then
  record_seen "$(quic_record "$site1" 21 "$blocked")" || fail "the QUIC access to $blocked gave no record"
  record_seen "$(quic_record "$site2" 21 "$open")" || fail "the QUIC access to $open gave no record"
else
  wait_value "$(access "$site1" "GENERIC: $blocked")" "1|0" || fail "the QUIC access to $blocked was not recorded"
  wait_value "$(access "$site2" "GENERIC: $open")" "1|0" || fail "the QUIC access to $open was not recorded"
fi

# ---- the block ----------------------------------------------------------

if [ "$family" = 6 ]; then
  block_site_by_client "$site1"
else
  block_site "$site1"
fi

# ngtcp2's client ignores the port unreachable; it ends on the server
# Initial carrying CONNECTION_CLOSE (CONNECTION_REFUSED) and exits with 0
# all the same, so its log says how it ended. Unanswered it would wait
# for its 10 s idle timeout.
# The workstation's own count of ICMPv6 destination unreachables it took
# (a bad checksum would count as an error instead).
icmp6() { ip netns exec "$WS" awk -v k="$1" '$1 == k {print $2}' /proc/net/snmp6; }
[ "$family" = 6 ] && unreachables=$(icmp6 Icmp6InDestUnreachs)
h3 "$blocked" blocked
echo "blocked QUIC access: gtlsclient ended after $h3_ms ms (exit $h3_rc)"
if [ "$family" = 6 ]; then
  [ "$(icmp6 Icmp6InDestUnreachs)" -gt "$unreachables" ] ||
    fail "the workstation took no ICMPv6 unreachable for the blocked QUIC access"
  [ "$(icmp6 Icmp6InCsumErrors)" = 0 ] && [ "$(icmp6 Icmp6InErrors)" = 0 ] ||
    fail "the workstation found ICMPv6 messages in error: $(ip netns exec "$WS" grep Icmp6In /proc/net/snmp6)"
  echo "ICMPv6 unreachables taken by the workstation: $(($(icmp6 Icmp6InDestUnreachs) - unreachables))"
fi
grep -qF "over quic" "$tmp/blocked.quic.log" && fail "the blocked site answered over QUIC"
grep -qE "frm rx [0-9]+ Initial CONNECTION_CLOSE\(0x1c\) error_code=CONNECTION_REFUSED" \
  "$tmp/blocked.quic.log" || fail "the client did not read the CONNECTION_CLOSE"
grep -qF "ERR_IDLE_CLOSE" "$tmp/blocked.quic.log" && fail "the client ended by its idle timeout"
[ "$h3_ms" -lt 3000 ] || fail "the blocked QUIC access took $h3_ms ms, not under 3 s"

# The browser's next step: the same site over TCP, reset at its ClientHello.
resolved=$site1
[ "$family" = 6 ] && resolved="[$site1]"
in_ws curl -sS --noproxy '*' --max-time 10 -k --resolve "$blocked:443:$resolved" \
  -o "$tmp/tls.out" "https://$blocked/" 2> "$tmp/tls.out.err"
rc=$?
case $rc in
  35|55|56) grep -qiE "reset|not connected" "$tmp/tls.out.err" ||
        fail "curl over TCP failed ($rc) but not with a reset: $(cat "$tmp/tls.out.err")" ;;
  0) fail "the blocked site answered over TCP: '$(cat "$tmp/tls.out")'" ;;
  *) fail "curl over TCP failed with $rc, not a reset: $(cat "$tmp/tls.out.err")" ;;
esac
echo "blocked TCP fallback: curl exit $rc: $(cat "$tmp/tls.out.err")"

h3 "$open" open2
[ "$h3_rc" = 0 ] && grep -qF "over quic" "$tmp/open2.quic.log" ||
  fail "HTTP/3 to the open site failed after the block ($h3_rc)"

# The QUIC access and the TCP one, both violations, beside the first.
if [ "$family" = 6 ]; then
  [ "$(grep -cxF "$(quic_record "$site1" 22 "$blocked")" "$tmp/records")" = 2 ] ||
    fail "not two blocked records of $blocked (QUIC and TCP)"
  [ "$(grep -cxF "$(quic_record "$site2" 21 "$open")" "$tmp/records")" = 2 ] ||
    fail "not two open records of $open"
else
  wait_value "$(access "$site1" "GENERIC: $blocked")" "3|2" || fail "the blocked accesses are not violations"
  wait_value "$(access "$site2" "GENERIC: $open")" "2|0" || fail "the open site's accesses are wrong"
fi

# Both blocks are held once their client has been quiet for 2 s.
sleep 3

# ---- the end ------------------------------------------------------------

if [ "$family" = 6 ]; then
  stop_driver_and_client
else
  stop_driver_and_monitor
fi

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
