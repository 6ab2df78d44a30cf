#!/usr/bin/env bash
# Runs the monitor in the foreground on a demo installation kept in ./demo:
# its own registry file, store, logs and runtime folder, nothing system-wide.
# Stop it with Ctrl+C.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
build=${BUILD_DIR:-build}

if [ ! -x "$build/bin/vantrel-monitor" ] || [ ! -x "$build/bin/vantrel-admin" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_TESTS=OFF -DVANTREL_BENCH=OFF
  ninja -C "$build" vantrel-monitor vantrel-admin
fi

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

export VANTREL_REGISTRY="$demo/registry.reg"
export VANTREL_RUNTIME_DIR="$demo/run"
export VANTREL_SYSTEM_DIR="$demo/tmp"
echo "Demo installation in $demo (log: $demo/install/err.log). Ctrl+C stops."
exec "$build/bin/vantrel-monitor" -debug
