#!/bin/sh
# Runs a test program on an X server of its own (Xvfb) with the accessibility bus of a session bus and
# a screen-reader client (screen_reader_client.py, pyatspi) that hears every event and walks the tree,
# the platform's bridge always on. Exit 77 (skipped) when a tool is missing.
# Usage: under_screen_reader.sh PROGRAM ARGS...
here=$(cd "$(dirname "$0")" && pwd)
launcher=/usr/libexec/at-spi-bus-launcher
for tool in Xvfb dbus-run-session gdbus; do
  command -v "$tool" >/dev/null 2>&1 || { echo "no $tool: skipped"; exit 77; }
done
[ -x "$launcher" ] || { echo "no at-spi-bus-launcher: skipped"; exit 77; }
/usr/bin/python3 -c "import pyatspi" 2>/dev/null || { echo "no pyatspi: skipped"; exit 77; }
if [ -z "$UNDER_SCREEN_READER_INNER" ]; then
  export UNDER_SCREEN_READER_INNER=1
  # The server picks a free display itself and says which: no race with other X servers starting.
  fifo=$(mktemp -u) && mkfifo "$fifo" || exit 1
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$fifo" 2>/dev/null &
  server=$!
  read -r display <"$fifo"
  rm -f "$fifo"
  [ -n "$display" ] || { kill "$server" 2>/dev/null; echo "Xvfb did not start"; exit 1; }
  DISPLAY=":$display" dbus-run-session -- "$0" "$@"
  status=$?
  kill "$server" 2>/dev/null
  exit $status
fi
"$launcher" --launch-immediately &
bus=$!
gdbus wait --session --timeout 30 org.a11y.Bus || { kill "$bus"; echo "no accessibility bus"; exit 1; }
/usr/bin/python3 "$here/screen_reader_client.py" &
client=$!
QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$@"
status=$?
kill "$client" "$bus" 2>/dev/null
exit $status
