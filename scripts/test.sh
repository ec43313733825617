#!/usr/bin/env bash
# The test command: install what is missing, build into build/, run every test and the lock
# check.
# One ZooKeeper server (scripts/zookeeper.sh) serves the integration tests that
# only read and write nodes (TELVAR3_ZK_ADDR); tests that stop or wipe a server
# start their own on a free loopback port.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
cd build
zk_dir=$(mktemp -d "${TMPDIR:-/tmp}/telvar3-test-zk.XXXXXX")
trap 'bash "$root/scripts/zookeeper.sh" stop "$zk_dir"' EXIT
if zk_addr=$(bash "$root/scripts/zookeeper.sh" start "$zk_dir"); then
  export TELVAR3_ZK_ADDR=$zk_addr
else
  echo "test.sh: no shared ZooKeeper; each integration test starts its own" >&2
fi
if [ $# -gt 0 ]; then
  ctest --output-on-failure -j"$(nproc)" --timeout 600 "$@"
else
  # Unit tests compute, one per core. The others mostly wait (ZooKeeper, the agent binary,
  # timers), each on its own free ports and temporary directories, so more run at once; the
  # package check is RUN_SERIAL. TELVAR3_INTEGRATION_JOBS overrides.
  status=0
  ctest --output-on-failure -j"$(nproc)" --timeout 600 -L unit || status=1
  ctest --output-on-failure -j"${TELVAR3_INTEGRATION_JOBS:-$((2 * $(nproc)))}" --timeout 600 \
    -LE unit || status=1
  [ "$status" = 0 ] || exit 1
fi
cd ..

# Clang's lock check over src/ (scripts/thread_safety.sh): a syntax pass, about 35 s on two cores.
if [ $# -eq 0 ]; then
  bash scripts/thread_safety.sh build
fi

# The unit tests once more with the address and undefined-behaviour
# sanitizers (their own build tree). TELVAR3_SANITIZE_TESTS=0 skips this.
if [ "${TELVAR3_SANITIZE_TESTS:-1}" != 0 ] && [ $# -eq 0 ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTELVAR3_SANITIZE=ON >/dev/null
  unit_targets=$(cd tests && for d in */; do
    d=${d%/}
    ls "$d"/*_test.cc >/dev/null 2>&1 && echo "${d}_tests"
  done)
  # shellcheck disable=SC2086
  cmake --build build-asan -j"$(nproc)" --target $unit_targets fuzz_replay
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j"$(nproc)" --timeout 600 -L unit
fi
