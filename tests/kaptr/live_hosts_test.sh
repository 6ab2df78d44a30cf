#!/usr/bin/env bash
# The capture driver live, blocking one host name of two on one address.
#
#   live_hosts_test.sh BIN_DIR
#
# The network of live_test.sh (live_common.sh): "ws", "srv" with one web
# server, "tap" with br0 where kaptr captures and injects, with --enforce.
# In place of the monitor a small scripted one (python3, on the device
# socket) asks for host records in DEV_INIT, blocks shop.example.test by
# a host block record and writes down every record it gets. The workstation
# then asks the one server address for shop.example.test, which must be
# reset, and for www.example.test, which must answer; the records must be
# each access's host record, then its access record, blocked (22) and
# passed (21); the driver must count the block and a held reset.
#
# Exit status: 0 passed, 1 failed, 77 skipped (not root, or no `ip netns`).
set -u

bin=${1:?usage: live_hosts_test.sh BIN_DIR}
bin=$(cd "$bin" && pwd)

. "$(dirname "${BASH_SOURCE[0]}")/live_common.sh"
live_preflight "$@"
for tool in curl python3 ss; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed" >&2; exit 1; }
done
[ -x "$bin/kaptr" ] || { echo "FAIL: $bin/kaptr is missing" >&2; exit 1; }
live_setup vtkh vantrel-live-hosts 78
records=$tmp/records.txt

show_servers() {
  echo "---- web server"
  tail -c 2000 "$tmp/web.server.log" 2>/dev/null
  echo "---- scripted monitor"
  tail -c 2000 "$tmp/monitor.out" 2>/dev/null
  cat "$records" 2>/dev/null
}

make_network

mkdir -p "$tmp/www"
echo "a page" > "$tmp/www/a.html"
# Each answer waits a quarter of a second, as a distant server's would.
cat > "$tmp/server.py" <<'PY'
import functools, http.server, sys, time

class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        time.sleep(0.25)
        super().do_GET()

http.server.ThreadingHTTPServer(
    ("0.0.0.0", 8000), functools.partial(Handler, directory=sys.argv[1])).serve_forever()
PY
server web python3 "$tmp/server.py" "$tmp/www"
for _ in $(seq 100); do
  [ -n "$(ip netns exec "$SRV" ss -Hltn 'sport = :8000' 2>/dev/null)" ] && break
  sleep 0.1
done
[ -n "$(ip netns exec "$SRV" ss -Hltn 'sport = :8000')" ] || fail "the web server does not listen"

# The scripted monitor: the session's start as the monitor sends it, one
# host block, then every record as a line: "H source name", or "X status"
# for an access record of letter X.
cat > "$tmp/monitor.py" <<'PY'
import socket, struct, sys

s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.connect(sys.argv[1])
s.send(struct.pack('<II', 0x80000338, 0x20))
assert struct.unpack('<I', s.recv(16))[0] == 1, 'promiscuous mode refused'
s.send(struct.pack('<HI', 11, 2))  # DEV_INIT, DEV_FORM_HOSTS
tick = struct.pack('<HI', 22, 0)
s.send(struct.pack('<HH', 12, 2) + b'shop.example.test\0')
s.send(tick)
s.send(struct.pack('<HI', 20, 0))  # DEV_READY
out = open(sys.argv[2], 'a', buffering=1)
print('ready', flush=True)
while True:
    r = s.recv(256)
    if not r:
        break
    word, status = struct.unpack('<HH', r[:4])
    if word == 0x48:
        out.write('H %d %s\n' % (status, r[4:].split(b'\0')[0].decode()))
    elif chr(word & 0xff) in 'WBFGLT$':
        out.write('%s %d\n' % (chr(word & 0xff), status))
PY

ip netns exec "$TAP" "$bin/kaptr" --interface br0 --enforce --foreground --user root \
  --socket "$tmp/KAPTR" > "$kaptr_log" 2>&1 < /dev/null &
kaptr_pid=$!
for _ in $(seq 100); do
  [ -S "$tmp/KAPTR" ] && break
  alive "$kaptr_pid" || fail "kaptr ended at start"
  sleep 0.1
done
[ -S "$tmp/KAPTR" ] || fail "kaptr made no socket"
ip netns exec "$TAP" python3 "$tmp/monitor.py" "$tmp/KAPTR" "$records" > "$tmp/monitor.out" 2>&1 < /dev/null &
monitor_pid=$!
wait_text "$kaptr_log" "device: DEV_INIT, records flow, host records too" 10 ||
  fail "the session did not ask for host records"
wait_text "$tmp/monitor.out" "ready" 10 || fail "the scripted monitor did not start"
sleep 0.5

fetch() {  # name output
  in_ws curl -s -S --max-time 10 --resolve "$1:8000:$site1" -o "$2" "http://$1:8000/a.html" 2> "$2.err"
}
fetch shop.example.test "$tmp/shop.out"
rc=$?
[ $rc = 0 ] && fail "the blocked name answered: '$(cat "$tmp/shop.out")'"
echo "blocked name: curl exit $rc: $(cat "$tmp/shop.out.err")"
fetch www.example.test "$tmp/www.out" || fail "the other name on the address failed: $(cat "$tmp/www.out.err")"
[ "$(cat "$tmp/www.out")" = "a page" ] || fail "the other name's page is wrong"

for _ in $(seq 50); do
  [ "$(grep -c . "$records" 2>/dev/null)" -ge 4 ] && break
  sleep 0.1
done
want=$'H 1 shop.example.test\nW 22\nH 1 www.example.test\nW 21'
[ "$(head -n 4 "$records")" = "$want" ] || fail "the records are not the host records and verdicts wanted"

stop_pid "$monitor_pid" TERM 5
monitor_pid=
ended "$kaptr_pid" TERM 100 || fail "kaptr did not stop on SIGTERM"
kaptr_pid=
[ "$ended_rc" = 0 ] || fail "kaptr ended with $ended_rc"
hosts=$(grep -F "hosts (exit):" "$kaptr_log" | tail -n 1)
blocks=$(grep -F "blocks (exit):" "$kaptr_log" | tail -n 1)
[ "$(count blocked "$hosts")" = 1 ] || fail "not one access blocked by name: $hosts"
[ "$(count carried "$hosts")" = 2 ] || fail "not two names carried: $hosts"
[ "$(count sent "$blocks")" = 1 ] || fail "not one reset sent: $blocks"
[ "$(count failed "$blocks")" = 0 ] || fail "a reset failed: $blocks"
echo "driver: $hosts"
echo "PASS"
