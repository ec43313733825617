#!/usr/bin/env bash
# Fails when a source folder includes a header of a folder that its library does not depend on,
# directly or through its dependencies, in the telvar3_library lines of CMakeLists.txt (so that,
# for one, metrics never includes collect, which depends on it).
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
declare -A deps
while read -r name rest; do
  deps[$name]=" ${rest} "
done < <(sed -nE 's/^telvar3_library\(([a-z_]+) DEPS ([^)]*)\).*/\1 \2/p' "$root/CMakeLists.txt")

# The folders name reaches, itself included.
reach() {
  local seen=" $1 " todo=("$1") cur d
  while ((${#todo[@]})); do
    cur=${todo[0]}
    todo=("${todo[@]:1}")
    for d in ${deps[$cur]:-}; do
      [[ -n ${deps[$d]+x} && $seen != *" $d "* ]] && { seen+="$d "; todo+=("$d"); }
    done
  done
  echo "$seen"
}

status=0
for name in "${!deps[@]}"; do
  [[ -d $root/src/$name ]] || continue
  allowed=$(reach "$name")
  while IFS=: read -r file line; do
    folder=${line#*\"}
    folder=${folder%%/*}
    [[ -n ${deps[$folder]+x} && $allowed != *" $folder "* ]] || continue
    echo "$file: includes $folder/, which $name does not depend on: ${line}"
    status=1
  done < <(grep -HE '^#include "[a-z_]+/' "$root/src/$name"/*.h "$root/src/$name"/*.cc 2>/dev/null || true)
done
exit $status
