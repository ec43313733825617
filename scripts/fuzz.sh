#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang into build-fuzz/ and runs each for SECONDS
# (default 60) on a copy of its checked-in corpus (fuzz/corpus/<target>/, never written to).
# Fails when a target crashes, leaks, hangs or breaks one of its properties, printing the
# reproducer; rerun one with `build-fuzz/fuzz/<target> REPRODUCER`.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-60}
shift || true
all=(config spool_line api_body plugin_output host_readers proc_stat kernel_log heartbeat_answer
  transfer_answer name_node)
targets=("${all[@]}")
(($#)) && targets=("$@")

# Clang 16 is the oldest Debian clang that compiles the libstdc++ std::expected.
bash scripts/deps.sh
need=()
for p in clang-16 libclang-rt-16-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if ((${#need[@]})); then
  echo "installing: ${need[*]}" >&2
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" </dev/null
fi

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTELVAR3_FUZZ=ON \
  -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 "${launcher[@]}" >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]/%/_fuzz}"

work=$(mktemp -d "${TMPDIR:-/tmp}/telvar3-fuzz.XXXXXX")
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
failed=()
for t in "${targets[@]}"; do
  mkdir -p "$work/corpus/$t" "$work/artifacts/$t"
  cp -r "$root/fuzz/corpus/$t/." "$work/corpus/$t/"
  log="$work/$t.log"
  echo "fuzz.sh: $t for ${seconds}s"
  # -timeout: one input taking longer than 10 s is a hang; -max_len lets inputs grow past the
  # nesting and length bounds the parsers enforce.
  if "build-fuzz/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="$work/artifacts/$t/" \
    "$work/corpus/$t" >"$log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^Done' "$log" | tr '\n' ' ' || true
    echo
  else
    failed+=("$t")
    grep -E 'ERROR: |SUMMARY: |fuzz property failed|runtime error' "$log" | head -5 || true
    for r in "$work/artifacts/$t"/*; do
      [ -e "$r" ] && echo "fuzz.sh: $t: reproducer $r"
    done
    echo "fuzz.sh: $t: whole output in $log"
  fi
done
if ((${#failed[@]})); then
  echo "fuzz.sh: FAILED: ${failed[*]} (work directory $work kept)"
  exit 1
fi
rm -rf "$work"
echo "fuzz.sh: ${#targets[@]} targets, ${seconds}s each, no finding"
