#!/usr/bin/env bash
# Runs the monitor and its capture driver on a demo installation kept in
# ./demo: its own registry file, store, logs, runtime folder and queue
# names; it never asks the system's service manager for anything.
#
#   scripts/run.sh                 the demo: kaptr reads a recorded capture
#                                  (tests/kaptr/captures/demo.pcap), the
#                                  monitor records it into a fresh store, and
#                                  what it recorded is printed at the end
#   scripts/run.sh --interface IF  kaptr captures live on IF, the monitor
#                                  beside it, until Ctrl+C (needs root)
#
# Beside the demo, vantrel-web serves the store at http://127.0.0.1:8040
# (VANTREL_DEMO_WEB=ADDR:PORT moves it); sign in as "demo", with the password
# VANTREL_DEMO_PASSWORD (default "demo"; the demo store is made anew each run).
# From a terminal it stays up after the summary until Ctrl+C.
#
# In the demo the monitor runs in a network namespace of its own (unshare
# -n), so its name lookups of the capture's addresses never leave the
# machine; the driver's socket is a file in the demo's runtime folder, so
# the two still meet. VANTREL_DEMO_CAPTURE names another capture to replay;
# VANTREL_DEMO_ADDRESS the adapter address (its class is the local mask:
# default 10.77.0.1 for the demo capture, 198.51.100.1 live) and
# VANTREL_DEMO_ADAPTER the registry's Bind (default eth0).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
build=${DEMO_BUILD_DIR:-build-demo}

interface=
while (($#)); do
  case "$1" in
    --interface) interface=${2:?--interface needs a name}; shift 2 ;;
    --interface=*) interface=${1#--interface=}; shift ;;
    -h|--help) sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "run.sh: unknown argument $1 (try --help)" >&2; exit 2 ;;
  esac
done

capture=${VANTREL_DEMO_CAPTURE:-$top/tests/kaptr/captures/demo.pcap}
if [ -z "$interface" ] && [ ! -f "$capture" ]; then
  echo "run.sh: the demo capture $capture is missing." >&2
  echo "  Record it with tests/kaptr/make_captures.sh (as root), or point" >&2
  echo "  VANTREL_DEMO_CAPTURE at a pcap or pcapng file of your own." >&2
  exit 1
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DVANTREL_TESTS=OFF -DVANTREL_BENCH=OFF >/dev/null
ninja -C "$build" vantrel-monitor vantrel-admin kaptr
# The web view needs cpp-httplib and nlohmann-json; without them the demo
# runs without it.
web_bin=
if ninja -C "$build" -t targets all 2>/dev/null | grep -q '^vantrel-web:'; then
  ninja -C "$build" vantrel-web >/dev/null && web_bin=$build/bin/vantrel-web
fi
web_listen=${VANTREL_DEMO_WEB:-127.0.0.1:8040}
demo_password=${VANTREL_DEMO_PASSWORD:-demo}

demo=${VANTREL_DEMO_DIR:-$top/demo}
mkdir -p "$demo/install" "$demo/run/pipe" "$demo/tmp"
adapter=${VANTREL_DEMO_ADAPTER:-eth0}
# The adapter's address gives the monitor its local mask, and only
# workstations inside it are recorded: the demo capture's LAN is 10.77.0.0/24.
if [ -n "$interface" ]; then
  address=${VANTREL_DEMO_ADDRESS:-198.51.100.1}
else
  address=${VANTREL_DEMO_ADDRESS:-10.77.0.1}
fi

# Made anew each run from the variables above, as the mode needs it.
{
  cat <<REG
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\KAPTR\\Parameters]
"Path"="$demo/install/"
"Bind"="\\\\Device\\\\$adapter"

[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\$adapter\\Parameters\\Tcpip]
"IPAddress"="$address"
REG
} > "$demo/registry.reg"
db=$demo/install/KWData.mdb
# A replay starts from an empty store, so that what is printed at the end
# is what this capture gave.
[ -n "$interface" ] || rm -f "$db" "$db-wal" "$db-shm"
if [ ! -f "$db" ]; then
  "$build/bin/vantrel-admin" init-db "$db"
  # The demo's sign-in for the web view (the password is read from stdin).
  printf '%s\n' "$demo_password" | "$build/bin/vantrel-admin" user add demo --capability 1 --store "$db" >/dev/null
  if [ -z "$interface" ]; then
    # One server of the capture is blocked from the start, so the replay
    # shows the driver's verdicts: the monitor hands its blocked sites to
    # the driver before the driver reads the file.
    sqlite3 "$db" "INSERT INTO Sites (SiteAddress, SiteName, UsageLevel, MonitorLevel)
                   VALUES ('10.88.0.81', '10.88.0.81', 2, 1)"
  fi
fi

# The demo's service manager knows no capture driver service, so a missing
# driver is reported instead of started.
cat > "$demo/systemctl" <<'SH'
#!/bin/sh
case "$*" in
  *LoadState*) echo "LoadState=not-found" ;;
  *ActiveState*) echo "ActiveState=inactive" ;;
esac
exit 0
SH
chmod +x "$demo/systemctl"

export VANTREL_REGISTRY="$demo/registry.reg"
export VANTREL_RUNTIME_DIR="$demo/run"
export VANTREL_SYSTEM_DIR="$demo/tmp"
export VANTREL_SYSTEMCTL="$demo/systemctl"
export VANTREL_MQ_PREFIX="vantrel_demo_"

kaptr_out=$demo/kaptr.out
monitor_out=$demo/monitor.out
kaptr_pid=
monitor_pid=
web_pid=
# The monitor first: kaptr, done with its file, ends when the monitor leaves.
stop_web() {
  if [ -n "$web_pid" ]; then
    kill -TERM "$web_pid" 2>/dev/null || true
    wait "$web_pid" 2>/dev/null || true
  fi
  web_pid=
}
start_web() {
  [ -n "$web_bin" ] || { echo "(vantrel-web is not built: install libcpp-httplib-dev and nlohmann-json3-dev)"; return 0; }
  "$web_bin" --store "$db" --listen "$web_listen" > "$demo/web.out" 2>&1 < /dev/null &
  web_pid=$!
  echo "Web view: http://$web_listen/ (sign in as demo with the demo password, VANTREL_DEMO_PASSWORD, default \"demo\"; log: $demo/web.out)"
}
trap 'stop; stop_web' EXIT
stop() {
  if [ -n "$monitor_pid" ]; then
    kill -INT "$monitor_pid" 2>/dev/null || true
    wait "$monitor_pid" 2>/dev/null || true
  fi
  if [ -n "$kaptr_pid" ]; then
    for _ in $(seq 20); do kill -0 "$kaptr_pid" 2>/dev/null || break; sleep 0.1; done
    kill -TERM "$kaptr_pid" 2>/dev/null || true
    wait "$kaptr_pid" 2>/dev/null || true
  fi
  monitor_pid= kaptr_pid=
}

# The socket appears once the driver has opened its capture.
wait_for_driver() {
  for _ in $(seq 100); do
    [ -S "$demo/run/KAPTR" ] && return 0
    kill -0 "$kaptr_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "run.sh: kaptr did not start:" >&2
  tail -n 20 "$kaptr_out" >&2
  exit 1
}

rm -f "$demo/run/KAPTR"
if [ -n "$interface" ]; then
  echo "Demo installation in $demo, capturing on $interface (logs: $demo/install/err.log," \
       "$demo/install/kaptr.log). Ctrl+C stops."
  # Live capture as root wants an account to switch to; without one this
  # demonstration says so and stays root on purpose.
  as_user=()
  if [ "$(id -u)" = 0 ] && ! getent passwd kaptr >/dev/null; then
    echo "run.sh: no account kaptr: the driver runs as root (useradd --system kaptr to change that)"
    as_user=(--user root)
  fi
  "$build/bin/kaptr" --interface "$interface" --foreground "${as_user[@]}" > "$kaptr_out" 2>&1 < /dev/null &
  kaptr_pid=$!
  wait_for_driver
  start_web
  "$build/bin/vantrel-monitor" -debug || true
  exit 0
fi

# Root gets a plain network namespace; anyone else one inside a user
# namespace of their own.
netns=(unshare -n)
[ "$(id -u)" -eq 0 ] || netns=(unshare -r -n)
if ! "${netns[@]}" true 2>/dev/null; then
  echo "run.sh: cannot make a network namespace (${netns[*]}): run as root" >&2
  exit 1
fi

echo "Demo installation in $demo: replaying $capture"
"$build/bin/kaptr" --read "$capture" --foreground > "$kaptr_out" 2>&1 < /dev/null &
kaptr_pid=$!
wait_for_driver
"${netns[@]}" "$build/bin/vantrel-monitor" -debug > "$monitor_out" 2>&1 < /dev/null &
monitor_pid=$!
start_web

# kaptr says so once the monitor has taken every record.
for i in $(seq 600); do
  grep -q "end of capture:" "$kaptr_out" && break
  if ! kill -0 "$monitor_pid" 2>/dev/null || [ "$i" = 600 ]; then
    echo "run.sh: the capture was not read to its end; the logs' last lines:" >&2
    tail -n 15 "$kaptr_out" "$monitor_out" >&2
    exit 1
  fi
  sleep 0.1
done
grep "end of capture:" "$kaptr_out" | tail -n 1 | sed 's/^[0-9-]* [0-9:]* /kaptr: /'

# ... and the monitor has recorded them all once its access rows stop growing.
rows() { sqlite3 -readonly "$db" "SELECT COUNT(*) FROM XRef" 2>/dev/null || echo -1; }
last=$(rows) same=0
for _ in $(seq 120); do
  sleep 0.5
  now=$(rows)
  if [ "$now" = "$last" ]; then same=$((same + 1)); else same=0; last=$now; fi
  [ "$same" -ge 4 ] && break
done
stop

echo
echo "Recorded in $db ($last accesses):"
# The summary is the admin tool's reports, so its figures are counted as the
# reports and the web count them: every access row, of which the blocked.
# (The Hits columns of the store count passed accesses only until the
# nightly recount.)
report() { "$build/bin/vantrel-admin" report "$@" --store "$db"; }
echo
echo "Top workstations by accesses:"
report workstations --top 10
echo
echo "Top sites by accesses:"
report sites --top 10
echo
echo "Top pages by accesses:"
report pages --top 10
echo
echo "Blocked accesses (by workstation and site):"
blocked=$(report blocked --top 20)
if [ "$(printf '%s\n' "$blocked" | wc -l)" -le 1 ]; then
  echo "(none)"
else
  printf '%s\n' "$blocked"
fi
echo
echo "Logs: $demo/install/err.log, $demo/install/kaptr.log; output: $kaptr_out, $monitor_out"
if [ -n "$web_pid" ] && [ -t 0 ]; then
  echo
  echo "Web view: http://$web_listen/ (sign in as demo). Ctrl+C stops it."
  wait "$web_pid" || true
fi
