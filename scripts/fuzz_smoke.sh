#!/usr/bin/env bash
# Builds the parsers' libFuzzer targets with clang under AddressSanitizer and runs each
# for a short while from its seeds. usage: fuzz_smoke.sh <build dir> [seconds per target]
# VELMORA_FUZZ_RUN_ONLY=1: run the targets a tree configured with -DVELMORA_FUZZ=ON already built
# (scripts/test.sh builds them in the sanitized tree).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?build dir}
seconds=${2:-10}
targets=$(cd "$root/core/src/fuzz" && ls *.cpp 2>/dev/null | sed 's/\.cpp$//')
[ -n "$targets" ] || { echo "no fuzz targets"; exit 0; }
if [ "${VELMORA_FUZZ_RUN_ONLY:-0}" != 1 ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELMORA_FUZZ=ON -DVELMORA_WERROR=OFF -DVELMORA_BUILD_APP=OFF -DVELMORA_BUILD_TESTS=OFF \
    -DVELMORA_BUILD_BENCH=OFF \
    -DCMAKE_C_FLAGS="-fsanitize=address,fuzzer-no-link" -DCMAKE_CXX_FLAGS="-fsanitize=address,fuzzer-no-link" >/dev/null
  cmake --build "$build" --parallel "$(nproc)" --target $targets
fi
# VELMORA_FUZZ_BUILD_ONLY=1: build the targets and stop.
[ "${VELMORA_FUZZ_BUILD_ONLY:-0}" != 1 ] || exit 0
status=0
for t in $targets; do
  work=$(mktemp -d)
  # Seeds: tests/fixtures/fuzz_seeds/<target without "fuzz_">*, xz-compressed or plain.
  for seed in "$root"/tests/fixtures/fuzz_seeds/"${t#fuzz_}"*; do
    [ -f "$seed" ] || continue
    case "$seed" in
      *.xz) xz -dc "$seed" > "$work/$(basename "${seed%.xz}")" ;;
      *) cp "$seed" "$work/" ;;
    esac
  done
  echo "== $t (${seconds}s)"
  if ! ASAN_OPTIONS=detect_leaks=1 "$build/bin/$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
       -print_final_stats=1 "$work" 2>"$work.log"; then
    tail -60 "$work.log"
    status=1
  else
    grep -E "stat::number_of_executed_units|Done" "$work.log" | tail -2 || true
  fi
  rm -rf "$work" "$work.log"
done
exit $status
