#!/usr/bin/env bash
# The replay driver over a target that fails on purpose: a clean corpus passes and counts its
# runs; a crash ends the run with a failure and leaves the input that caused it, which crashes
# again when replayed alone; the mutation pass is repeatable.
#
#   replay_driver_test.sh PROBE_PROGRAM [SANITIZED]
#
# SANITIZED is 1 when the probe was built with the address sanitizer, which alone sees a read
# past the input.
set -uo pipefail
probe=$1
sanitized=${2:-0}
work=$(mktemp -d "${TMPDIR:-/tmp}/telvar3-replay-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

mkdir -p "$work/clean" "$work/abort" "$work/segv" "$work/hang" "$work/oob"
printf 'fine' >"$work/clean/a"
printf '{"x": 1}' >"$work/clean/b"
printf 'abort and more' >"$work/abort/x"
printf 'segv' >"$work/segv/x"
printf 'hang' >"$work/hang/x"
printf 'oob' >"$work/oob/x"

# A clean corpus without mutants: every file once, counted.
if ! out=$("$probe" --mutants=0 --artifact-dir="$work/art0" "$work/clean" 2>&1); then
  fail "clean corpus: $out"
elif ! grep -q '^replay: 2 inputs run' <<<"$out"; then
  fail "clean corpus count: $out"
fi

# A file that crashes or hangs: the run fails and the reproducer holds the file's bytes.
kinds=(abort segv hang)
[ "$sanitized" = 1 ] && kinds+=(oob)
for kind in "${kinds[@]}"; do
  if out=$("$probe" --mutants=0 --timeout=1 --artifact-dir="$work/art-$kind" "$work/$kind" 2>&1)
  then
    fail "$kind: the run passed: $out"
    continue
  fi
  path=$(sed -n 's/^replay: failing input written to \([^ ]*\) (.*/\1/p' <<<"$out" | head -1)
  if [ -z "$path" ] || ! cmp -s "$path" "$work/$kind/x"; then
    fail "$kind: no reproducer equal to the input: $out"
  fi
done

# The mutation pass grows a small input past 4 KiB within its default number of mutants; the
# reproducer alone crashes again, and a second run finds the same input.
if out=$("$probe" --artifact-dir="$work/art-m1" "$work/clean" 2>&1); then
  fail "mutants: nothing found: $out"
else
  path=$(sed -n 's/^replay: failing input written to \([^ ]*\) (.*/\1/p' <<<"$out" | head -1)
  if [ -z "$path" ] || [ "$(stat -c %s "$path")" -le 4096 ]; then
    fail "mutants: no reproducer past 4 KiB: $out"
  elif "$probe" --mutants=0 --artifact-dir="$work/art-m2" "$path" >/dev/null 2>&1; then
    fail "mutants: the reproducer does not crash alone"
  fi
  "$probe" --artifact-dir="$work/art-m3" "$work/clean" >/dev/null 2>&1
  if [ "$(ls "$work/art-m1")" != "$(ls "$work/art-m3")" ]; then
    fail "mutants: a second run found another input"
  fi
fi

# Bad arguments are refused, not taken as an empty corpus.
for args in "" "--mutants=x $work/clean" "--bogus $work/clean" "$work/missing"; do
  # shellcheck disable=SC2086
  "$probe" $args >/dev/null 2>&1
  rc=$?
  [ "$rc" = 2 ] || fail "arguments '$args': exit status $rc, not 2"
done

if [ "$failures" = 0 ]; then
  echo "replay driver: all checks passed"
  exit 0
fi
exit 1
