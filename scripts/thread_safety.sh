#!/usr/bin/env bash
# Clang's lock check (-Wthread-safety) over every source file in src/: a member marked
# ABSL_GUARDED_BY touched without its core::Mutex, or a function marked
# ABSL_EXCLUSIVE_LOCKS_REQUIRED called without it, fails the run. Syntax only, with each file's
# flags from BUILD_DIR/compile_commands.json (default build/, configured and built first for the
# generated protobuf headers). Clang 16: the oldest Debian clang that parses libstdc++'s
# std::expected and std::source_location.
#
#   scripts/thread_safety.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build}
cxx=clang++-16
if ! command -v "$cxx" >/dev/null; then
  echo "installing: clang-16" >&2
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends clang-16 </dev/null
fi
[ -f "$build/compile_commands.json" ] || { echo "thread_safety.sh: no $build/compile_commands.json" >&2; exit 2; }

# clang up to 18 declares an older concepts level, which makes <expected> hide std::expected.
check_flags=(-fsyntax-only -Wthread-safety -Werror=thread-safety -Wno-builtin-macro-redefined
  -U__cpp_concepts -D__cpp_concepts=202002L)

# The check must see the annotations: a write without the lock has to fail.
probe=$(mktemp -d "${TMPDIR:-/tmp}/telvar3-tsa.XXXXXX")
trap 'rm -rf "$probe"' EXIT
cat >"$probe/probe.cc" <<'CC'
#include "core/mutex.h"
struct Probe {
  core::Mutex mu;
  int n ABSL_GUARDED_BY(mu) = 0;
  void Unlocked() { n = 1; }
};
CC
if "$cxx" -std=c++2b -I"$root/src" "${check_flags[@]}" "$probe/probe.cc" 2>/dev/null; then
  echo "thread_safety.sh: $cxx accepted a guarded write without its lock" >&2
  exit 1
fi

# One line per source file: its compile command with g++'s warnings, optimisation and output
# dropped and the check's flags added.
python3 - "$build/compile_commands.json" "$root/src/" "$cxx" "${check_flags[*]}" \
  >"$probe/commands" <<'PY'
import json, shlex, sys
entries, src, cxx, extra = json.load(open(sys.argv[1])), sys.argv[2], sys.argv[3], sys.argv[4]
for e in entries:
    if not e["file"].startswith(src):
        continue
    args, out, skip = shlex.split(e["command"])[1:], [], False
    for a in args:
        if skip:
            skip = False
        elif a in ("-o", "-c"):
            skip = True
        elif not (a.startswith("-W") or a.startswith("-O") or a == "-g"):
            out.append("-std=c++2b" if a == "-std=c++23" else a)
    print("cd %s && %s %s %s %s" % (shlex.quote(e["directory"]), cxx, shlex.join(out), extra,
                                    shlex.quote(e["file"])))
PY
files=$(wc -l <"$probe/commands")
status=0
tr '\n' '\0' <"$probe/commands" | xargs -0 -P"$(nproc)" -I{} bash -c '{}' || status=1
if [ "$status" != 0 ]; then
  echo "thread_safety.sh: FAILED (lock annotations above)" >&2
  exit 1
fi
echo "thread_safety.sh: $files files, no lock fault"
