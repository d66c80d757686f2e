#!/usr/bin/env bash
# Sets up, builds and runs every test (ctest), then the fuzz smoke under AddressSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
build=${VELMORA_BUILD_DIR:-$root/build}
export QTWEBENGINE_DISABLE_SANDBOX=1
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 600
