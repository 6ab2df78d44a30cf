#!/usr/bin/env bash
# The capture driver live, with the monitor beside it.
#
#   live_test.sh BIN_DIR [4|6]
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
# Given 6, the same over IPv6: the workstation fd00:77:N::2, the sites
# fd00:77:N::3 and ::4. The monitor takes IPv4 records only, so
# device_client.py (live_common.sh) takes its place: it asks for the IPv6
# forms, its records stand for the store's rows, and it blocks the site
# with the 20-byte IPv6 address record.
#
# What this test and live_quic_test.sh share is in live_common.sh.
#
# Exit status: 0 passed, 1 failed, 77 skipped (not root, or no `ip netns`).
set -u

bin=${1:?usage: live_test.sh BIN_DIR [4|6]}
bin=$(cd "$bin" && pwd)

. "$(dirname "${BASH_SOURCE[0]}")/live_common.sh"
family=${2:-4}
case $family in
  4|6) ;;
  *) echo "usage: live_test.sh BIN_DIR [4|6]" >&2; exit 2 ;;
esac
live_preflight "$@"
need_tools curl python3 sqlite3 ss
prefix_of_run=vtkl
[ "$family" = 6 ] && prefix_of_run=vtkm   # the IPv4 run's leftovers are not this run's
live_setup "$prefix_of_run" vantrel-live 77
server_log=$tmp/web.server.log

show_servers() {
  echo "---- web server"
  [ -f "$server_log" ] && tail -c 2000 "$server_log"
}

# ---- the network ------------------------------------------------------

make_network

# ---- the web server -----------------------------------------------------

mkdir -p "$tmp/www"
for page in a a2 b b2 b3 b4; do echo "page $page" > "$tmp/www/$page.html"; done
# Every answer waits a quarter of a second, as one from a distant server
# would; a driver that resets as soon as it sees the request is in time.
cat > "$tmp/server.py" <<'PY'
import functools, http.server, socket, sys, time

class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        time.sleep(0.25)
        super().do_GET()

    def log_message(self, format, *args):
        sys.stderr.write("%s %s\n" % (self.client_address[0], format % args))
        sys.stderr.flush()

class Server(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6 if ":" in sys.argv[2] else socket.AF_INET

server = Server((sys.argv[2], 8000), functools.partial(Handler, directory=sys.argv[1]))
server.serve_forever()
PY
any_address=0.0.0.0
[ "$family" = 6 ] && any_address=::
server web python3 "$tmp/server.py" "$tmp/www" "$any_address"
for _ in $(seq 100); do
  [ -n "$(ip netns exec "$SRV" ss -Hltn 'sport = :8000' 2>/dev/null)" ] && break
  alive "${server_pids[0]}" || fail "the web server ended"
  sleep 0.1
done
[ -n "$(ip netns exec "$SRV" ss -Hltn 'sport = :8000')" ] || fail "the web server does not listen"

# ---- the installation ---------------------------------------------------

install_monitor

# ---- the driver and the monitor ----------------------------------------

if [ "$family" = 6 ]; then
  start_driver_and_client
else
  start_driver_and_monitor
  grep -qF "promiscous MODE" "$install/err.log" && fail "the driver refused promiscuous mode"
fi
wait_session

# The addresses in URLs: an IPv6 one in brackets (curl's -g keeps them
# from being read as a glob).
url_host() { if [ "$family" = 6 ]; then echo "[$1]"; else echo "$1"; fi; }
host1=$(url_host "$site1")
host2=$(url_host "$site2")

# ---- accesses -----------------------------------------------------------

# get URL OUT: curl's exit code; the body in OUT, the error text in OUT.err.
get() {
  in_ws curl -sS -g --noproxy '*' --max-time 10 -o "$2" "$1" 2> "$2.err"
}

# web_record SITE STATUS PATH: the W record of the workstation's access,
# as device_client.py writes it.
web_record() { echo "W $2 $ws_ip $1 $ws_mac 8000 $3"; }

get "http://$host1:8000/a.html" "$tmp/a.out" || fail "curl a.html: $(cat "$tmp/a.out.err")"
[ "$(cat "$tmp/a.out")" = "page a" ] || fail "a.html came back as '$(cat "$tmp/a.out")'"
get "http://$host2:8000/b.html" "$tmp/b.out" || fail "curl b.html: $(cat "$tmp/b.out.err")"
[ "$(cat "$tmp/b.out")" = "page b" ] || fail "b.html came back as '$(cat "$tmp/b.out")'"

if [ "$family" = 6 ]; then
  # The IPv6 form, the workstation's MAC in it.
  record_seen "$(web_record "$site1" 21 /a.html)" || fail "the access to a.html gave no record"
  record_seen "$(web_record "$site2" 21 /b.html)" || fail "the access to b.html gave no record"
else
  wait_value "$(access "$site1" HTTP::8000/a.html)" "1|0" || fail "the access to a.html was not recorded"
  wait_value "$(access "$site2" HTTP::8000/b.html)" "1|0" || fail "the access to b.html was not recorded"
  [ "$(q "select count(*) from Sites where SiteAddress in ('$site1', '$site2')")" = 2 ] ||
    fail "not one Sites row each"
  [ "$(q "select WorkStationMacAddress from Workstations where WorkstationAddress = '$ws_ip'")" \
    = "${ws_mac//:/}" ] || fail "the workstation's MAC is not $ws_mac"
fi

# ---- a blocked site -----------------------------------------------------

if [ "$family" = 6 ]; then
  block_site_by_client "$site1"
else
  block_site "$site1"
fi

get "http://$host1:8000/a2.html" "$tmp/a2.out"
rc=$?
case $rc in
  56) grep -qi "reset" "$tmp/a2.out.err" ||
        fail "curl a2.html failed (56) but not with a reset: $(cat "$tmp/a2.out.err")" ;;
  0) fail "the blocked site answered: '$(cat "$tmp/a2.out")'" ;;
  *) fail "curl a2.html failed with $rc, not a reset: $(cat "$tmp/a2.out.err")" ;;
esac
echo "blocked access: curl exit $rc: $(cat "$tmp/a2.out.err")"
get "http://$host2:8000/b2.html" "$tmp/b2.out" ||
  fail "the open site failed after the block: $(cat "$tmp/b2.out.err")"
[ "$(cat "$tmp/b2.out")" = "page b2" ] || fail "b2.html came back as '$(cat "$tmp/b2.out")'"

# A browser's request with its cookies runs past 2 KB; the workstation's
# stack sends it as one segment larger than the MTU (segmentation offload),
# and a capture that merges received segments sees the same. It is reset
# all the same.
cookie=$(head -c 1900 /dev/zero | tr '\0' 'c')
in_ws curl -sS -g --noproxy '*' --max-time 10 -o "$tmp/a3.out" -H "Cookie: session=$cookie" \
  -H "X-Request-Id: $(head -c 600 /dev/zero | tr '\0' 'r')" "http://$host1:8000/a2.html" \
  2> "$tmp/a3.out.err"
rc=$?
[ "$rc" = 56 ] && grep -qi "reset" "$tmp/a3.out.err" ||
  fail "a blocked request of 2.5 KB was not reset (curl $rc): $(cat "$tmp/a3.out.err" "$tmp/a3.out")"

if [ "$family" = 6 ]; then
  # Both blocked requests with the site's status (22), the open one passed.
  record_seen "$(web_record "$site2" 21 /b2.html)" || fail "the open access after the block is wrong"
  [ "$(grep -cxF "$(web_record "$site1" 22 /a2.html)" "$tmp/records")" = 2 ] ||
    fail "not two blocked records of a2.html"
  [ "$(grep -c "^W 21 $ws_ip $site1 " "$tmp/records")" = 1 ] ||
    fail "an access to the blocked site passed"
  echo "blocked access: $(web_record "$site1" 22 /a2.html)"
else
  wait_value "$(access "$site1" HTTP::8000/a2.html)" "2|2" || fail "the blocked accesses are not violations"
  wait_value "$(access "$site2" HTTP::8000/b2.html)" "1|0" || fail "the open access after the block is wrong"
fi

# Over IPv6 the workstation is restricted by its own address as well
# (the 20-byte record): the open site's connection is reset, with the
# workstation's status (23), until the restriction is lifted.
resets=2
if [ "$family" = 6 ]; then
  block_site_by_client "$ws_ip" restrict restricted
  get "http://$host2:8000/b3.html" "$tmp/b3.out"
  rc=$?
  [ "$rc" = 56 ] && grep -qi "reset" "$tmp/b3.out.err" ||
    fail "the restricted workstation's access was not reset (curl $rc): $(cat "$tmp/b3.out.err" "$tmp/b3.out")"
  block_site_by_client "$ws_ip" free freed
  get "http://$host2:8000/b4.html" "$tmp/b4.out" ||
    fail "the workstation freed again failed: $(cat "$tmp/b4.out.err")"
  record_seen "$(web_record "$site2" 23 /b3.html)" || fail "the restricted access has not status 23"
  record_seen "$(web_record "$site2" 21 /b4.html)" || fail "the freed workstation's access did not pass"
  resets=3
fi

# A reset is held once no data has followed it for two seconds.
sleep 3

# ---- the end ------------------------------------------------------------

if [ "$family" = 6 ]; then
  stop_driver_and_client
else
  stop_driver_and_monitor
fi

# "blocks (exit): sent N held N failed N inject-failed N; ...": each of the
# two blocked connections (three over IPv6) was reset once, and neither
# end sent data after.
blocks=$(grep -F "blocks (exit):" "$kaptr_log" | tail -n 1)
[ -n "$blocks" ] || fail "kaptr logged no block counts at exit"
[ "$(count sent "$blocks")" = "$resets" ] || fail "not $resets resets sent: $blocks"
[ "$(count held "$blocks")" = "$resets" ] || fail "the resets are not counted as held: $blocks"
[ "$(count failed "$blocks")" = 0 ] || fail "a reset failed (data flowed after it): $blocks"
[ "$(count inject-failed "$blocks")" = 0 ] || fail "the interface refused injected frames: $blocks"
echo "driver: $blocks"

echo "PASS"
