#!/usr/bin/env bash
# usage: check_install.sh <build dir> <application file name> <core file name>
# Installs the build into an empty prefix and starts the installed application with nothing of
# the build tree in reach: it must load the core installed beside it and keep running.
set -euo pipefail
build=$1 app=$2 core=$3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
[ -x "$prefix/bin/$app" ] || { echo "no bin/$app"; exit 1; }
found=$(find "$prefix" -name "$core" -print -quit)
[ -n "$found" ] || { echo "no $core installed"; exit 1; }
echo "installed: bin/$app, ${found#"$prefix"/}"
mkdir -p "$prefix/home"
status=0
(cd "$prefix/home" && env -u QUINTREL_CORE_LIB_DIR -u LD_LIBRARY_PATH HOME="$prefix/home" \
  QUINTREL_CORE_DATA_DIR="$prefix/home/core" QT_QPA_PLATFORM=offscreen \
  timeout 20 "$prefix/bin/$app" >"$prefix/out.txt" 2>&1) || status=$?
# Still running after 20 s (killed by timeout) means start-up got past loading the core.
if [ "$status" -ne 124 ] || grep -q "Unhandled exception" "$prefix/out.txt"; then
  echo "the installed application stopped with status $status:"
  cat "$prefix/out.txt"
  exit 1
fi
echo "the installed application loaded its core"
