#!/usr/bin/env bash
# The run command: installs what is missing, builds the agent into build/ when needed and
# starts it in the foreground with a configuration derived from packaging/cfg.example.json.
# Everything the agent writes (its log, fatal.log, the spool) goes under the run directory
# ($TELVAR3_RUN_DIR, default ./run). Stop it with Ctrl-C or SIGTERM.
#
# The derived configuration sets ip to 127.0.0.2, a loopback address, so the agent needs
# neither a ListenAddress in sshd_config nor a reachable ZooKeeper to know its address, and
# its local API stays on loopback beside 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
run_dir="${TELVAR3_RUN_DIR:-$root/run}"

bash scripts/deps.sh
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build --target telvar3-agent -j"$(nproc)" >&2

mkdir -p "$run_dir/log" "$run_dir/plugin" "$run_dir/resend" "$run_dir/resend-gray"
cfg="$run_dir/cfg.json"
sed -e "s#\"ip\": *\"[^\"]*\"#\"ip\": \"127.0.0.2\"#" \
    -e "s#\"logdir\": *\"[^\"]*\"#\"logdir\": \"$run_dir/log\"#" \
    -e "s#\"dir\": *\"[^\"]*\"#\"dir\": \"$run_dir/plugin\"#" \
    -e "s#\"datadir\": *\"[^\"]*\"#\"datadir\": \"$run_dir/resend\"#" \
    -e "s#\"datadirgray\": *\"[^\"]*\"#\"datadirgray\": \"$run_dir/resend-gray\"#" \
    packaging/cfg.example.json >"$cfg"
grep -q "\"logdir\": \"$run_dir/log\"" "$cfg" || { echo "run.sh: could not derive $cfg" >&2; exit 1; }

echo "run.sh: configuration $cfg, logs in $run_dir/log" >&2
exec "$root/build/telvar3-agent" -c "$cfg"
