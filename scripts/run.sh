#!/usr/bin/env bash
# Sets up, builds and starts Velmora (under xvfb-run when there is no display).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
build=${VELMORA_BUILD_DIR:-$root/build}
export QTWEBENGINE_DISABLE_SANDBOX=1
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1440x900x24" "$build/bin/velmora"
fi
exec "$build/bin/velmora"
