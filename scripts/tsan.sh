#!/usr/bin/env bash
# The unit and integration tests of the concurrent parts (queue and batcher, spool, connection
# pools, name directory, scheduler, log, task group, plugin runner, HTTP server) built with the
# thread sanitizer into build-tsan/ and run; fails on any report. Not part of scripts/test.sh:
# a cold build takes more than 16 minutes of CPU (the first half of its steps took 8), more than
# the CI budget has room for.
#
#   scripts/tsan.sh [GTEST_FILTER]
#
# Reports from frames wholly inside the uninstrumented Debian gRPC, protobuf and absl builds are
# suppressed by tsan.supp; reports that touch our code are never suppressed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
filter=${1:-*}
bash scripts/deps.sh

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTELVAR3_TSAN=ON \
  "${launcher[@]}" >/dev/null
programs=(core_tests upload_tests collect_tests control_tests api_tests discovery_tests
  discovery_itests upload_itests)
cmake --build build-tsan -j"$(nproc)" --target "${programs[@]}"

zk_dir=$(mktemp -d "${TMPDIR:-/tmp}/telvar3-tsan-zk.XXXXXX")
log_dir=$(mktemp -d "${TMPDIR:-/tmp}/telvar3-tsan.XXXXXX")
trap 'bash "$root/scripts/zookeeper.sh" stop "$zk_dir"' EXIT
TELVAR3_ZK_ADDR=$(bash "$root/scripts/zookeeper.sh" start "$zk_dir")
export TELVAR3_ZK_ADDR
# A program ends with status 66 when it printed any report, so a report fails the run even when
# every test passed. Threads outside instrumented code (gRPC's pollers) are not reported on.
export TSAN_OPTIONS="suppressions=$root/tsan.supp exitcode=66 halt_on_error=0 \
second_deadlock_stack=1 ignore_noninstrumented_modules=1 history_size=4"

failed=()
for p in "${programs[@]}"; do
  out="$log_dir/$p.log"
  echo "tsan.sh: $p"
  if ! "build-tsan/tests/$p" --gtest_filter="$filter" >"$out" 2>&1; then
    failed+=("$p")
    grep -E '^(WARNING: ThreadSanitizer|SUMMARY: ThreadSanitizer|\[  FAILED  \])' "$out" \
      | sort | uniq -c | head -40 || true
    echo "tsan.sh: $p failed; whole output in $out"
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "tsan.sh: FAILED: ${failed[*]}"
  exit 1
fi
echo "tsan.sh: ${#programs[@]} programs, no report"
