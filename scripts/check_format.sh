#!/usr/bin/env bash
# Checks every C and C++ file of the repository against .clang-format.
# usage: check_format.sh [--fix]   (--fix rewrites the files that differ)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
format=${CLANG_FORMAT:-clang-format}
command -v "$format" >/dev/null || { echo "check_format: $format not found (scripts/setup.sh installs it)"; exit 1; }
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -d '' files < <(git ls-files -z --cached --others --exclude-standard -- '*.c' '*.h' '*.cpp' '*.hpp')
else
  mapfile -d '' files < <(find . -path ./build\* -prune -o -type f \( -name '*.c' -o -name '*.h' -o -name '*.cpp' -o -name '*.hpp' \) -print0)
fi
if [ "${1:-}" = --fix ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -r "$format" -i
  exit 0
fi
# One run over all files; each file that differs is named in its first complaint.
mapfile -t differ < <(printf '%s\0' "${files[@]}" | xargs -0 -r "$format" --dry-run 2>&1 |
  sed -n 's/^\(.*\):[0-9]*:[0-9]*: \(warning\|error\): code should be clang-formatted.*/\1/p' | sort -u)
if ((${#differ[@]})); then
  echo "check_format: ${#differ[@]} of ${#files[@]} files differ from .clang-format (fix: scripts/check_format.sh --fix):"
  printf '  %s\n' "${differ[@]}"
  exit 1
fi
echo "check_format: ${#files[@]} files formatted"
