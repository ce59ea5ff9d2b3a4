#!/usr/bin/env bash
# The module graph from the includes: one line `a -> b` for each module folder src/a/ whose files
# include "b/...". Fails on a loop and on an include that climbs out of its folder ("../"). Given
# the plan the build writes (build/<dir>/module_plan.txt, lines `module: its row`), it also fails
# on an arrow outside its module's row.
#   scripts/module_graph.sh [PLAN]
set -euo pipefail
cd "$(dirname "$0")/.."

plan=${1:-}
status=0
arrows=$(grep -rHoE '^#include "[a-z0-9_]+/' src --include='*.h' --include='*.cpp' |
  sed -E 's#^src/([a-z0-9_]+)/[^:]*:\#include "([a-z0-9_]+)/#\1 \2#' | awk '$1 != $2' | sort -u)
echo "$arrows" | awk '{print $1 " -> " $2}'
echo "$(echo "$arrows" | grep -c .) arrows"

if climbing=$(grep -rnE '^#include "\.\./' src --include='*.h' --include='*.cpp'); then
  echo "includes that leave their folder:" >&2
  echo "$climbing" >&2
  status=1
fi
if ! loop=$(echo "$arrows" | tsort 2>&1 >/dev/null); then
  echo "the modules form a loop:" >&2
  echo "$loop" >&2
  status=1
fi

if [[ -n $plan ]]; then
  outside=$(awk 'NR == FNR { sub(":", "", $1); for (i = 2; i <= NF; i++) row[$1 " " $i] = 1; next }
                 !(($1 " " $2) in row) { print $1 " -> " $2 }' "$plan" - <<<"$arrows")
  if [[ -n $outside ]]; then
    echo "arrows outside the plan:" >&2
    echo "$outside" >&2
    status=1
  else
    echo "every arrow lies in its module's row"
  fi
fi
exit $status
