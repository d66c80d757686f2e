#!/usr/bin/env bash
# What CI runs: set-up, the format and include-layer checks, the build and every ctest entry, and the fuzz smoke.
# The build treats warnings as errors (VELMORA_WERROR=OFF does not); the whole suite runs again under
# AddressSanitizer and UndefinedBehaviorSanitizer, with leak checks; VELMORA_SKIP_FUZZ=1 leaves the
# fuzz smoke out. Every step runs even when an earlier one failed, but for the tests of a build that
# failed, and the script fails if any did.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMORA_BUILD_DIR:-$root/build}
asan=${VELMORA_ASAN_BUILD_DIR:-$root/build-asan}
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

# Whether a step of that exact name failed.
failed_step() {
  local name
  for name in "${failed[@]}"; do
    [ "$name" = "$1" ] && return 0
  done
  return 1
}

# A build that waits for processors: at the lowest priority it takes only the time the tests that run
# beside it leave idle (their sleeps, time limits, child tools), so they keep the pace they have alone.
idle_build() {
  nice -n 19 "$@"
}

# Steps that run beside the next ones; their output is held until they are collected, in order.
background_names=()
background_pids=()
background_logs=()
background_starts=()
step_in_background() {
  local log
  log=$(mktemp)
  background_names+=("$1")
  background_logs+=("$log")
  background_starts+=("$SECONDS")
  shift
  (
    "$@"
    status=$?
    echo "$SECONDS" >"$log.end"
    exit $status
  ) >"$log" 2>&1 &
  background_pids+=($!)
}
collect_steps_in_background() {
  local i status took
  for i in "${!background_pids[@]}"; do
    wait "${background_pids[$i]}"
    status=$?
    echo "== ${background_names[$i]} (beside the next steps)"
    cat "${background_logs[$i]}"
    took=$(($(cat "${background_logs[$i]}.end" 2>/dev/null || echo "$SECONDS") - background_starts[$i]))
    rm -f "${background_logs[$i]}" "${background_logs[$i]}.end"
    if ((status == 0)); then
      echo "== ${background_names[$i]}: passed ($took s)"
    else
      echo "== ${background_names[$i]}: FAILED ($took s)"
      failed+=("${background_names[$i]}")
    fi
  done
  background_names=() background_pids=() background_logs=() background_starts=()
}

"$root/scripts/setup.sh" || exit 1

step "format" "$root/scripts/check_format.sh"
step "layers" "$root/scripts/check_layers.sh"

# The benchmarks are not part of the check: bench/ is built on its own (docs/architecture.md).
built() {
  VELMORA_BUILD_DIR=$build "$root/scripts/build.sh" "-DVELMORA_WERROR=${VELMORA_WERROR:-ON}" -DVELMORA_BUILD_BENCH=OFF
}
step "build" built
# The tests run while the sanitized tree builds in the time they leave idle.
if ! failed_step "build"; then
  step_in_background "tests" ctest --test-dir "$build" --output-on-failure --parallel "$jobs" --timeout 600
fi

# Every run: the whole suite again in a second tree under AddressSanitizer and UBSan, with leak checks,
# where a freed or twice-released coroutine argument shows at once. That tree is built by clang at -O0
# with line tables: a third of GCC's time at -O1 for the same instrumented code, and a second
# compiler's reading of every source. The engine alone keeps -O1 (core/CMakeLists.txt): the tests
# spend their time in it, and run more than twice as fast for it. Left out there: the valgrind entries (valgrind cannot run a
# sanitized program) and the link and load checks (the sanitized core does not carry its C++
# runtime, and the sanitizer's dlopen hides the executable's run path, so the loading cases that
# rely on it). Every test lets the work it started end before it returns (settleDetachedWork), so no
# waiting coroutine frame reads as a leak. intercept_tls_get_addr=0: the leak checker misreads the
# dynamic TLS of the loaded core's threads and dies at exit.
sanitized_left_out="app_install_layout|core_exported_symbols"
sanitized_run_path_cases="CoreLoading.FolderWithoutTheLibraryFallsBackToTheSystemSearch"
sanitized_run_path_cases+=":CoreLoading.DevelopmentBuildFolderIsUsedWhenNothingIsConfigured"
# Chromium inside WebEngine frees with mismatched sizes (its leaks are suppressed by library), and its
# classes carry no type information for UBSan's vptr check (cmake/ubsan_webengine.supp).
sanitized_webengine="app_tesla_sign_in_test|app_tesla_decrypt_road_test"
# The screen-reader run loads the platform's X and accessibility libraries; its leak check reports 128
# bytes from a module already gone by then, not ours. It runs for the address checks.
sanitized_screen_reader="app_screens_screen_reader_test"
# The libFuzzer targets are built in the sanitized tree (their parsers with the fuzzer's coverage
# hooks), so they need no tree of their own.
fuzz_targets=ON
[ "${VELMORA_SKIP_FUZZ:-0}" != 1 ] || fuzz_targets=OFF
sanitized_built() {
  # A tree that another compiler configured starts afresh: on a change of compiler CMake drops the
  # cache with the options below.
  if [ -f "$asan/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:.*=.*clang++$' "$asan/CMakeCache.txt"; then
    rm -rf "$asan"
  fi
  # The tests' images and clips are the main tree's (how the code is built does not change them), and
  # the application's libraries are shared there: both trees fit on a machine with a few GB free.
  cmake -S "$root" -B "$asan" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O0 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -g1 -DNDEBUG" \
    -DVELMORA_SANITIZE=ON -DVELMORA_WERROR=OFF -DVELMORA_BUILD_BENCH=OFF -DVELMORA_BUILD_VIEWS=ON \
    -DVELMORA_FUZZ="$fuzz_targets" -DVELMORA_TEST_FIXTURE_DIR="$build" >/dev/null ||
    return 1
  idle_build cmake --build "$asan" --parallel "$jobs"
}
sanitized() {
  local asan_options="abort_on_error=1:intercept_tls_get_addr=0" status=0
  run_sanitized() {
    ASAN_OPTIONS="$1" LSAN_OPTIONS="suppressions=$root/cmake/lsan.supp:print_suppressions=0" \
      UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${ubsan_suppressions:-}" \
      ctest --test-dir "$asan" -LE valgrind --output-on-failure --parallel "$jobs" --timeout 900 "${@:2}"
  }
  run_sanitized "$asan_options:detect_leaks=1" \
    -E "^(app_bridge_loading_test|$sanitized_left_out|$sanitized_webengine|$sanitized_screen_reader)\$" || status=1
  run_sanitized "$asan_options:detect_leaks=0" -R "^($sanitized_screen_reader)\$" || status=1
  GTEST_FILTER="-$sanitized_run_path_cases" run_sanitized "$asan_options:detect_leaks=1" \
    -R "^app_bridge_loading_test\$" || status=1
  ubsan_suppressions=":suppressions=$root/cmake/ubsan_webengine.supp" \
    run_sanitized "$asan_options:detect_leaks=1:new_delete_type_mismatch=0" -R "^($sanitized_webengine)\$" ||
    status=1
  return $status
}
step "sanitized build" sanitized_built
collect_steps_in_background
if ! failed_step "sanitized build"; then
  step "tests under AddressSanitizer and UBSan" sanitized
fi

if [ "$fuzz_targets" = ON ] && ! failed_step "sanitized build"; then
  step "fuzz smoke" env VELMORA_FUZZ_RUN_ONLY=1 "$root/scripts/fuzz_smoke.sh" "$asan" 10
fi

if ((${#failed[@]})); then
  echo "Failed: ${failed[*]}"
  exit 1
fi
echo "All steps passed"
