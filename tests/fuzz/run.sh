#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer in build-fuzz/ and runs
# each for SECONDS, as many at once as the machine has cores (less three).
# Each starts from a copy of its corpus folder; what it learns stays in the
# work folder (FUZZ_WORK, default build-fuzz/fuzz-work), and a crash is
# saved there as crashes/<target>/crash-* . Prints the executions of each.
#   tests/fuzz/run.sh 600              every target ten minutes
#   tests/fuzz/run.sh 60 fuzz_kaptr_apps   one target
# Run as root: the device and console targets move into a network
# namespace of their own, as the records they read name hosts.
set -euo pipefail
seconds=${1:?usage: run.sh SECONDS [target...]}
shift || true
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${FUZZ_BUILD:-$root/build-fuzz}
work=${FUZZ_WORK:-$build/fuzz-work}

targets=("$@")
if ((${#targets[@]} == 0)); then
  for src in "$root"/tests/fuzz/fuzz_*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DVANTREL_FUZZ=ON -DVANTREL_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined,fuzzer-no-link -fno-omit-frame-pointer" >/dev/null
ninja -C "$build" "${targets[@]}"

# The longest input each target reads (a driver record, a console or queue
# message, a registry file, a run of frames...).
max_len() {
  case $1 in
    fuzz_device_event) echo 208 ;;
    fuzz_console_command) echo 160 ;;
    fuzz_address_text) echo 256 ;;
    fuzz_kaptr_engine) echo 8192 ;;
    fuzz_kaptr_apps) echo 4200 ;;
    fuzz_kaptr_quic) echo 4096 ;;
    *) echo 2048 ;;
  esac
}

run_one() {
  local t=$1
  mkdir -p "$work/corpus/$t" "$work/crashes/$t"
  cp -n "$root/tests/fuzz/corpus/$t/"* "$work/corpus/$t/" 2>/dev/null || true
  # UBSan findings stop the run as ASan's do.
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ASAN_OPTIONS=detect_leaks=1 \
    "$build/bin/$t" -max_total_time="$seconds" -max_len="$(max_len "$t")" -timeout=10 \
      -rss_limit_mb=2048 -close_fd_mask=3 -print_final_stats=1 \
      -artifact_prefix="$work/crashes/$t/" "$work/corpus/$t" >"$work/$t.log" 2>&1 || true
  local execs crashes
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log" | tail -1)
  crashes=$(find "$work/crashes/$t" -type f | wc -l)
  printf '%-24s %12s executions in %ss, %s crash file(s)\n' "$t" "${execs:-?}" "$seconds" "$crashes"
}

jobs=$(( $(nproc) - 3 ))
((jobs < 1)) && jobs=1
running=0
for t in "${targets[@]}"; do
  run_one "$t" &
  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n
    running=$((running - 1))
  fi
done
wait
echo "logs and crashes: $work"
