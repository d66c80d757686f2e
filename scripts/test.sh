#!/usr/bin/env bash
# What CI runs: set-up, the format check, the build and every ctest entry, and the fuzz smoke.
# The build treats warnings as errors (VELMORA_WERROR=OFF does not); the bridge and runtime tests always run again
# under AddressSanitizer and UndefinedBehaviorSanitizer, and VELMORA_ASAN=1 widens that to the core
# and every non-widget app test, with leak checks; VELMORA_SKIP_FUZZ=1 leaves
# the fuzz smoke out. Every step runs even when an earlier one failed, and the script fails if any did.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMORA_BUILD_DIR:-$root/build}
asan=${VELMORA_ASAN_BUILD_DIR:-$root/build-asan}
fuzz=${VELMORA_FUZZ_BUILD_DIR:-$root/build-fuzz}
jobs=$(nproc)
export QTWEBENGINE_DISABLE_SANDBOX=1
failed=()

step() {
  local name=$1
  shift
  echo "== $name"
  local start=$SECONDS
  if "$@"; then
    echo "== $name: passed ($((SECONDS - start)) s)"
  else
    echo "== $name: FAILED ($((SECONDS - start)) s)"
    failed+=("$name")
  fi
}

"$root/scripts/setup.sh" || exit 1

step "format" "$root/scripts/check_format.sh"

built() { VELMORA_BUILD_DIR=$build "$root/scripts/build.sh" "-DVELMORA_WERROR=${VELMORA_WERROR:-ON}"; }
step "build" built
if [[ " ${failed[*]} " != *" build "* ]]; then
  step "tests" ctest --test-dir "$build" --output-on-failure --parallel "$jobs" --timeout 600
fi

# Every run: the bridge, the worker pool and the async layers under AddressSanitizer and UBSan, where a
# freed or twice-released coroutine argument shows at once. Leaks are checked only in the full run.
sanitized_tests="core_runtime_test app_bridge_wire_test app_bridge_end_to_end_test app_bridge_many_calls_test
  app_bridge_operations_test app_async_test app_state_container_test app_raw_visit_test"
sanitized_core() {
  cmake -S "$root" -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_SANITIZE=ON \
    -DVELMORA_WERROR=OFF -DVELMORA_BUILD_BENCH=OFF -DVELMORA_BUILD_VIEWS=OFF >/dev/null || return 1
  # shellcheck disable=SC2086
  cmake --build "$asan" --parallel "$jobs" --target quintrel_core $sanitized_tests || return 1
  local pattern
  pattern="^($(echo $sanitized_tests | sed 's/_test//g; s/ /|/g'))"
  ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    ctest --test-dir "$asan" -R "$pattern" -E valgrind --output-on-failure --parallel "$jobs" --timeout 900
}
if [ "${VELMORA_ASAN:-0}" != 1 ]; then
  step "bridge and runtime tests under AddressSanitizer and UBSan" sanitized_core
fi

if [ "${VELMORA_ASAN:-0}" = 1 ]; then
  sanitized() {
    VELMORA_BUILD_DIR=$asan "$root/scripts/build.sh" -DVELMORA_SANITIZE=ON -DVELMORA_WERROR=OFF \
      -DVELMORA_BUILD_BENCH=OFF -DVELMORA_BUILD_VIEWS=OFF || return 1
    ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
      LSAN_OPTIONS="suppressions=$root/cmake/lsan.supp:print_suppressions=0" \
      UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
      ctest --test-dir "$asan" --output-on-failure --parallel "$jobs" --timeout 900
  }
  step "tests under AddressSanitizer and UBSan" sanitized
fi

if [ "${VELMORA_SKIP_FUZZ:-0}" != 1 ]; then
  step "fuzz smoke" "$root/scripts/fuzz_smoke.sh" "$fuzz" 10
fi

if ((${#failed[@]})); then
  echo "Failed: ${failed[*]}"
  exit 1
fi
echo "All steps passed"
