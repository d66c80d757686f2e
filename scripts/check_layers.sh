#!/usr/bin/env bash
# Checks that app/src includes run one way: views (screens, widgets, theme, licenses) -> workflows
# -> providers -> services -> models. Each include that runs against it is named with the rule it
# breaks: the logic includes no view; only workflows and views include a workflow; a service
# includes no provider; a model (a plain value) includes no service, provider or workflow; a
# widget includes no screen (nor the shell, which is one).
# usage: check_layers.sh [source folder, app/src by default]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "${1:-$root/app/src}"

# file:line:include for every quoted include; relative ones are resolved against the file's folder,
# so "../workflows/x.h" counts as much as "workflows/x.h". main.cpp sits above every layer.
mapfile -t broken < <(grep -rnE --include='*.cpp' --include='*.h' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+"' . |
  sed -E 's|^\./||; s|^([^:]*):([0-9]*):[^"]*"([^"]*)".*|\1:\2:\3|' |
  awk -F: '
    function resolve(dir, inc,    parts, out, n, i, k) {
      if (inc !~ /^\.\.?\//) return inc
      n = split(dir "/" inc, parts, "/")
      k = 0
      for (i = 1; i <= n; i++) {
        if (parts[i] == "." || parts[i] == "") continue
        if (parts[i] == "..") { if (k > 0) k--; continue }
        out[++k] = parts[i]
      }
      inc = ""
      for (i = 1; i <= k; i++) inc = inc (i > 1 ? "/" : "") out[i]
      return inc
    }
    {
      file = $1; line = $2; inc = $3
      dir = file; sub(/\/[^\/]*$/, "", dir); if (dir == file) dir = "."
      if (inc !~ /\//) next  # a file of the same folder
      target = resolve(dir, inc)
      from = file; to = target
      rule = ""
      view = "^(screens|widgets|theme|licenses)\\/"
      if (to ~ view && from !~ view)
        rule = "the logic includes no view (screens, widgets, theme, licenses)"
      else if (to ~ /^workflows\// && from !~ /^(workflows|screens|widgets)\//)
        rule = "only workflows, screens and widgets include a workflow"
      else if (to ~ /^providers\// && from ~ /^services\//)
        rule = "a service includes no provider"
      else if (to ~ /^(services|providers)\// && from ~ /^models\//)
        rule = "a model includes no service or provider"
      else if (to ~ /^screens\// && from ~ /^widgets\//)
        rule = "a widget includes no screen"
      if (rule != "") print "  app/src/" file ":" line " includes \"" inc "\": " rule
    }')

if ((${#broken[@]})); then
  echo "check_layers: ${#broken[@]} includes run against the layers (views, workflows, providers, services, models; docs/architecture.md):"
  printf '%s\n' "${broken[@]}"
  exit 1
fi
echo "check_layers: the includes of app/src follow the layers"
