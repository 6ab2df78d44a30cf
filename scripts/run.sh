#!/usr/bin/env bash
# Runs the monitor in the foreground on a demo installation kept in ./demo:
# its own registry file, store, logs, runtime folder and queue names; it
# never asks the system's service manager for anything. Ctrl+C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
build=${DEMO_BUILD_DIR:-build-demo}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DVANTREL_TESTS=OFF -DVANTREL_BENCH=OFF >/dev/null
ninja -C "$build" vantrel-monitor vantrel-admin

demo=${VANTREL_DEMO_DIR:-$top/demo}
mkdir -p "$demo/install" "$demo/run/pipe" "$demo/tmp"
adapter=${VANTREL_DEMO_ADAPTER:-eth0}
address=${VANTREL_DEMO_ADDRESS:-198.51.100.1}

if [ ! -f "$demo/registry.reg" ]; then
  cat > "$demo/registry.reg" <<REG
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\KAPTR\\Parameters]
"Path"="$demo/install/"
"Bind"="\\\\Device\\\\$adapter"

[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\$adapter\\Parameters\\Tcpip]
"IPAddress"="$address"
REG
fi
[ -f "$demo/install/KWData.mdb" ] || "$build/bin/vantrel-admin" init-db "$demo/install/KWData.mdb"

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
echo "Demo installation in $demo (log: $demo/install/err.log). Ctrl+C stops."
exec "$build/bin/vantrel-monitor" -debug
