#!/usr/bin/env bash
# Plants includes in a scratch tree laid out like app/src: each one that runs against the layers
# must be named with its rule, and the allowed ones must pass.
# usage: check_layers_test.sh <path of check_layers.sh>
set -uo pipefail
check=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
failures=0

plant() {  # file, include
  mkdir -p "$tree/$(dirname "$1")"
  printf '#pragma once\n#include "%s"\n' "$2" >>"$tree/$1"
}

# The allowed directions, which must pass alone.
plant screens/home_screen.h "workflows/scan_starter.h"
plant widgets/clips/card.h "../../providers/projects_provider.h"
plant workflows/scans/scan.h "providers/projects_provider.h"
plant providers/projects_provider.h "services/projects/registry.h"
plant services/projects/registry.h "models/project.h"
plant models/project.h "utils/formats.h"
if ! out=$(bash "$check" "$tree" 2>&1); then
  echo "FAIL: allowed includes were refused:"
  echo "$out"
  failures=$((failures + 1))
fi

# One include against each rule: file, include, the rule's words.
cases=(
  "models/clip.h|providers/projects_provider.h|a model includes no service or provider"
  "models/view_options.h|services/clips/insights.h|a model includes no service or provider"
  "models/app_state.h|../workflows/scan_starter.h|only workflows, screens and widgets include a workflow"
  "services/export/texts.h|widgets/common/ui.h|the logic includes no view"
  "services/drives/drives.h|screens/home_screen.h|the logic includes no view"
  "services/clips/thumbs.h|../../providers/projects_provider.h|a service includes no provider"
  "providers/locale_provider.h|theme/app_theme.h|the logic includes no view"
  "state/container.h|licenses/registry.h|the logic includes no view"
  "workflows/export/run.h|widgets/export/progress.h|the logic includes no view"
  "core_bridge/binding.h|workflows/scan_starter.h|only workflows, screens and widgets include a workflow"
  "widgets/clips/grid_card.h|../../screens/shell/main_shell.h|a widget includes no screen"
)
for c in "${cases[@]}"; do
  IFS='|' read -r file include rule <<<"$c"
  plant "$file" "$include"
done
out=$(bash "$check" "$tree" 2>&1)
status=$?
if ((status == 0)); then
  echo "FAIL: the planted includes passed"
  failures=$((failures + 1))
fi
for c in "${cases[@]}"; do
  IFS='|' read -r file include rule <<<"$c"
  if ! grep -qF "app/src/$file:2 includes \"$include\": $rule" <<<"$out"; then
    echo "FAIL: $file including $include is not reported as \"$rule\""
    failures=$((failures + 1))
  fi
done
reported=$(grep -c ' includes "' <<<"$out")
if ((reported != ${#cases[@]})); then
  echo "FAIL: $reported includes reported, ${#cases[@]} planted:"
  echo "$out"
  failures=$((failures + 1))
fi
((failures == 0)) && echo "check_layers_test: every planted include is named with its rule"
exit $((failures > 0))
