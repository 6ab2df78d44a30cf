#!/usr/bin/env bash
# The real driver and the real monitor, each killed with SIGKILL in the
# middle of a replay and started again:
#   - the driver dies: the monitor says "KAPTR device lost" once and runs on;
#     restarted, both take up the capture again;
#   - the monitor dies: the store passes its integrity check, keeps every
#     access committed before the kill, and a new monitor goes on where the
#     driver paused, to the end of the capture.
# Usage: kaptr_restart_test.sh BIN_DIR   (exit 77: cannot run here)
set -euo pipefail
bin=${1:?usage: kaptr_restart_test.sh BIN_DIR}
here=$(cd "$(dirname "$0")" && pwd)
capture_src=$here/../kaptr/captures/demo.pcap

[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root (network namespaces)"; exit 77; }
unshare -n true 2>/dev/null || { echo "SKIP: no network namespaces"; exit 77; }
command -v python3 >/dev/null && command -v sqlite3 >/dev/null || { echo "SKIP: python3, sqlite3"; exit 77; }

dir=$(mktemp -d /tmp/vantrel-kaptr-restart.XXXXXX)
kaptr_pid= monitor_pid=
cleanup() {
  for p in $monitor_pid $kaptr_pid; do kill -KILL "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
  # The monitor leaves its command queue for the next one; this run's is
  # removed, as every queue left counts against root's queue bytes.
  python3 -c 'import ctypes, sys; ctypes.CDLL("librt.so.1").mq_unlink(sys.argv[1].encode())' \
    "/vtkr$$_KWMONCMDQ" 2>/dev/null || true
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; tail -n 20 "$dir"/install/err.log "$dir"/kaptr*.out 2>/dev/null; exit 1; }

# A longer replay: the demo capture over and over, each copy's workstation
# ports moved so that its connections are new ones.
python3 - "$capture_src" "$dir/long.pcap" <<'PY'
import struct, sys
src, out = sys.argv[1], sys.argv[2]
data = open(src, 'rb').read()
head, body = data[:24], data[24:]
assert struct.unpack('<I', head[:4])[0] == 0xa1b2c3d4, 'little-endian pcap expected'
packets, at = [], 0
while at + 16 <= len(body):
    sec, usec, incl, orig = struct.unpack('<IIII', body[at:at + 16])
    packets.append((sec, usec, orig, bytearray(body[at + 16:at + 16 + incl])))
    at += 16 + incl
with open(out, 'wb') as f:
    f.write(head)
    for copy in range(300):
        for sec, usec, orig, frame in packets:
            fr = bytearray(frame)
            # Ethernet + IPv4 + TCP/UDP: move the workstation's ephemeral port.
            if len(fr) >= 38 and fr[12:14] == b'\x08\x00' and fr[23] in (6, 17):
                ihl = (fr[14] & 15) * 4
                for off in (14 + ihl, 16 + ihl):
                    port = struct.unpack('>H', fr[off:off + 2])[0]
                    if port >= 32768:
                        port = 32768 + (port + copy * 97) % 28000
                        fr[off:off + 2] = struct.pack('>H', port)
            f.write(struct.pack('<IIII', sec + copy * 600, usec, len(fr), orig))
            f.write(fr)
PY

mkdir -p "$dir/install" "$dir/run/pipe" "$dir/tmp"
cat > "$dir/registry.reg" <<REG
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\KAPTR\\Parameters]
"Path"="$dir/install/"
"Bind"="\\\\Device\\\\eth0"

[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\eth0\\Parameters\\Tcpip]
"IPAddress"="10.77.0.1"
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
export VANTREL_SYSTEMCTL=$dir/systemctl VANTREL_MQ_PREFIX=vtkr$$_

rows() { sqlite3 -readonly "$db" "SELECT COUNT(*) FROM XRef" 2>/dev/null || echo 0; }
wait_rows_above() {  # N SECONDS
  for _ in $(seq $(($2 * 20))); do [ "$(rows)" -gt "$1" ] && return 0; sleep 0.05; done
  return 1
}
start_kaptr() {
  rm -f "$dir/run/KAPTR"
  "$bin/kaptr" --read "$dir/long.pcap" --foreground > "$dir/kaptr$1.out" 2>&1 < /dev/null &
  kaptr_pid=$!
  for _ in $(seq 100); do [ -S "$dir/run/KAPTR" ] && return 0; sleep 0.05; done
  fail "kaptr did not make its socket"
}
start_monitor() {
  unshare -n "$bin/vantrel-monitor" -debug > "$dir/monitor$1.out" 2>&1 < /dev/null &
  monitor_pid=$!
}
check_store() {
  [ "$(sqlite3 "$db" 'PRAGMA integrity_check')" = ok ] || fail "integrity check: $1"
  orphans=$(sqlite3 "$db" "SELECT COUNT(*) FROM XRef x LEFT JOIN Pages p ON p.PageId = x.PageId
                           WHERE p.PageId IS NULL")
  [ "$orphans" = 0 ] || fail "$orphans access rows without their page: $1"
}

# 1. The driver dies in the middle.
start_kaptr 1
start_monitor 1
wait_rows_above 100 30 || fail "nothing recorded"
kill -KILL "$kaptr_pid"; wait "$kaptr_pid" 2>/dev/null || true; kaptr_pid=
for _ in $(seq 100); do grep -q "KAPTR device lost" "$dir/install/err.log" && break; sleep 0.05; done
sleep 1
kill -0 "$monitor_pid" 2>/dev/null || fail "the monitor ended with its driver"
[ "$(grep -c 'KAPTR device lost' "$dir/install/err.log")" = 1 ] || fail "device lost not said once"
kill -INT "$monitor_pid"; wait "$monitor_pid" 2>/dev/null || true; monitor_pid=
check_store "after the driver was killed"
kept=$(rows)
echo "driver killed: monitor ran on, $kept accesses kept"

# 2. Both again; now the monitor dies in the middle of a burst.
start_kaptr 2
start_monitor 2
wait_rows_above $((kept + 200)) 30 || fail "the restarted pair recorded nothing"
before=$(rows)
kill -KILL "$monitor_pid"; wait "$monitor_pid" 2>/dev/null || true; monitor_pid=
check_store "after the monitor was killed"
after=$(rows)
[ "$after" -ge "$before" ] || fail "committed accesses lost: $before before the kill, $after after"

# 3. A new monitor takes the paused replay to its end.
start_monitor 3
for _ in $(seq 1200); do grep -q "end of capture:" "$dir/kaptr2.out" && break; sleep 0.05; done
grep -q "end of capture:" "$dir/kaptr2.out" || fail "the replay did not reach its end"
last=$(rows) same=0
for _ in $(seq 100); do
  sleep 0.2
  now=$(rows)
  if [ "$now" = "$last" ]; then same=$((same + 1)); else same=0; last=$now; fi
  [ "$same" -ge 5 ] && break
done
kill -INT "$monitor_pid"; wait "$monitor_pid" 2>/dev/null || true; monitor_pid=
check_store "at the end"
[ "$last" -gt "$after" ] || fail "the new monitor recorded nothing"
echo "monitor killed at $before accesses, $after kept; $last at the end"
echo PASS
