#!/bin/sh
# Stands in for the macOS scripting host: records its arguments, then acts as FAKE_OSASCRIPT says.
printf '%s\n' "$2" > "$FAKE_OSASCRIPT_LOG"
case "$FAKE_OSASCRIPT" in
  remove) rm -rf "$FAKE_OSASCRIPT_TARGET"; exit 0 ;;
  keep) exit 0 ;;
  fail) echo "Finder got an error: not allowed" >&2; exit 1 ;;
  hang) exec sleep 30 ;;
esac
