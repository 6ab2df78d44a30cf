#!/usr/bin/env bash
# Installs what the build needs (Debian packages), builds everything and
# runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ pkg-config libsqlite3-dev libsystemd-dev libpcap-dev libcap-ng-dev
          libgtest-dev libgmock-dev libbenchmark-dev sqlite3 iproute2 util-linux libssl-dev
          nlohmann-json3-dev libc-ares-dev libcpp-httplib-dev zlib1g-dev chromium tcpdump curl python3
          postgresql libpq-dev ngtcp2-client ngtcp2-server openssl)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_TESTS=ON -DVANTREL_BENCH=ON
ninja -C "$build"
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$(nproc)"

# The same tests again with address and undefined-behaviour checks, the
# monitors they start included (a finding changes their exit codes).
# VANTREL_SANITIZE=0 skips this pass.
if [ "${VANTREL_SANITIZE:-1}" != 0 ]; then
  san="$build-sanitize"
  cmake -S . -B "$san" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVANTREL_TESTS=ON -DVANTREL_BENCH=OFF \
        -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer"
  ninja -C "$san"
  ASAN_OPTIONS=detect_leaks=1:exitcode=86 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=87 \
    ctest --test-dir "$san" --output-on-failure --no-tests=error -j "$(nproc)"
fi
