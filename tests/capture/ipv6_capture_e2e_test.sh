#!/usr/bin/env bash
# The real driver replays a capture of real clients over IPv6 (and one IPv4
# access of the same host) into the real monitor: the store gets
# workstation, site, page and access rows under RFC 5952 texts, the IPv4
# row keeps its dotted text, and every access the driver sent is a row.
# Usage: ipv6_capture_e2e_test.sh BIN_DIR   (exit 77: cannot run here)
set -euo pipefail
bin=${1:?usage: ipv6_capture_e2e_test.sh BIN_DIR}
here=$(cd "$(dirname "$0")" && pwd)
capture=$here/../kaptr/captures/ipv6.pcap

[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root (network namespaces)"; exit 77; }
unshare -n true 2>/dev/null || { echo "SKIP: no network namespaces"; exit 77; }
command -v sqlite3 >/dev/null || { echo "SKIP: sqlite3"; exit 77; }

dir=$(mktemp -d /tmp/vantrel-ipv6-e2e.XXXXXX)
kaptr_pid= monitor_pid=
cleanup() {
  for p in $monitor_pid $kaptr_pid; do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
  # The monitor leaves its command queue for the next one: this run's goes.
  python3 -c 'import ctypes, sys; ctypes.CDLL("librt.so.1").mq_unlink(sys.argv[1].encode())' \
    "/vt6e$$_KWMONCMDQ" 2>/dev/null || true
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; tail -n 20 "$dir"/install/err.log "$dir"/*.out 2>/dev/null; exit 1; }

mkdir -p "$dir/install" "$dir/run/pipe" "$dir/tmp"
cat > "$dir/registry.reg" <<REG
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\KAPTR\\Parameters]
"Path"="$dir/install/"
"Bind"="\\\\Device\\\\eth0"

[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\eth0\\Parameters\\Tcpip]
"IPAddress"="10.77.0.1"
"IPv6Prefixes"="fd00:77::/64"
REG
cat > "$dir/systemctl" <<'SH'
#!/bin/sh
case "$*" in
  *LoadState*) echo "LoadState=not-found" ;;
  *ActiveState*) echo "ActiveState=inactive" ;;
esac
exit 0
SH
chmod +x "$dir/systemctl"
db=$dir/install/KWData.mdb
"$bin/vantrel-admin" init-db "$db" >/dev/null
export VANTREL_REGISTRY=$dir/registry.reg VANTREL_RUNTIME_DIR=$dir/run VANTREL_SYSTEM_DIR=$dir/tmp
export VANTREL_SYSTEMCTL=$dir/systemctl VANTREL_MQ_PREFIX=vt6e$$_

q() { sqlite3 -readonly "$db" "$1" 2>/dev/null; }

"$bin/kaptr" --read "$capture" --foreground > "$dir/kaptr.out" 2>&1 < /dev/null &
kaptr_pid=$!
for _ in $(seq 100); do [ -S "$dir/run/KAPTR" ] && break; sleep 0.05; done
[ -S "$dir/run/KAPTR" ] || fail "kaptr did not make its socket"
# In a network namespace of its own: its name lookups stay on the machine.
unshare -n "$bin/vantrel-monitor" -debug > "$dir/monitor.out" 2>&1 < /dev/null &
monitor_pid=$!

for _ in $(seq 600); do grep -q "end of capture:" "$dir/kaptr.out" && break; sleep 0.05; done
grep -q "end of capture:" "$dir/kaptr.out" || fail "the replay did not reach its end"
last=$(q "SELECT COUNT(*) FROM XRef") same=0
for _ in $(seq 150); do
  sleep 0.2
  now=$(q "SELECT COUNT(*) FROM XRef")
  if [ "$now" = "$last" ]; then same=$((same + 1)); else same=0; last=$now; fi
  [ "$same" -ge 5 ] && [ "$now" -ge 8 ] && break
done
kill -INT "$monitor_pid"; wait "$monitor_pid" 2>/dev/null || true; monitor_pid=

check() {  # WHAT SQL EXPECTED
  got=$(q "$2")
  [ "$got" = "$3" ] || fail "$1: got [$got], want [$3]"
}
# Seven accesses over IPv6, one over IPv4, as the capture's records list them.
check "access rows" "SELECT COUNT(*) FROM XRef" 8
check "workstations" "SELECT group_concat(WorkstationAddress, ' ') FROM
  (SELECT WorkstationAddress FROM Workstations ORDER BY WorkstationAddress)" \
  "10.77.0.2 fd00:77::2 fd00:77::3"
check "sites" "SELECT group_concat(SiteAddress, ' ') FROM
  (SELECT SiteAddress FROM Sites WHERE SiteAddress LIKE 'fd00:%' ORDER BY SiteAddress)" \
  "fd00:88::43 fd00:88::80"
check "accesses of fd00:77::2" "SELECT COUNT(*) FROM XRef x JOIN Workstations w
  ON w.WorkstationId = x.WorkStationId WHERE w.WorkstationAddress = 'fd00:77::2'" 6
check "accesses to fd00:88::80" "SELECT COUNT(*) FROM XRef x JOIN Sites s
  ON s.SiteId = x.SiteId WHERE s.SiteAddress = 'fd00:88::80'" 6
check "pages of fd00:88::80" "SELECT COUNT(DISTINCT x.PageId) FROM XRef x JOIN Sites s
  ON s.SiteId = x.SiteId WHERE s.SiteAddress = 'fd00:88::80'" 4
check "the IPv4 access" "SELECT s.SiteAddress FROM XRef x JOIN Workstations w
  ON w.WorkstationId = x.WorkStationId JOIN Sites s ON s.SiteId = x.SiteId
  WHERE w.WorkstationAddress = '10.77.0.2'" "10.88.0.80"
check "the MAC of the IPv6 row" "SELECT WorkStationMacAddress FROM Workstations
  WHERE WorkstationAddress = 'fd00:77::3'" "020000000003"
grep -q "ipv6-unasked [1-9]" "$dir/kaptr.out" && fail "the driver held back IPv6 records"
echo PASS
