# Shell helpers shared by the demo, soak and benchmark scripts (sourced, not run): ending a
# process we started, taking a free loopback port, waiting for the development server's
# registration, ending a local run.

# Ends a process we started, by its pid: SIGTERM, then SIGKILL after five seconds.
end_pid() {
  local pid=$1
  [ -n "$pid" ] || return 0
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
  fi
  wait "$pid" 2>/dev/null || true
}

# Prints a loopback port nothing listens on; fails after 50 tries.
free_port() {
  local p
  for _ in $(seq 1 50); do
    p=$((20000 + RANDOM % 40000))
    timeout 1 bash -c "exec 3<>/dev/tcp/127.0.0.1/$p" 2>/dev/null || { echo "$p"; return 0; }
  done
  return 1
}

# wait_registered PORT_FILE PID: waits up to ten seconds for the development server (PID) to
# write its port file, which it does once it is registered in ZooKeeper.
wait_registered() {
  local file=$1 pid=$2
  for _ in $(seq 1 100); do
    [ -s "$file" ] && return 0
    kill -0 "$pid" 2>/dev/null || { echo "devserver did not start" >&2; return 1; }
    sleep 0.1
  done
  [ -s "$file" ] || { echo "devserver did not register" >&2; return 1; }
}

# on_exit_end_run LABEL DIR KEEP: on exit, Ctrl-C or SIGTERM, end what a local run started, once:
# the agent and the development server (the pids in agent_pid and devserver_pid, set later by
# the caller), the ZooKeeper under DIR/zk, then DIR itself unless KEEP is 1.
on_exit_end_run() {
  run_label=$1 run_dir=$2 run_keep=$3 run_ended=0
  agent_pid="" devserver_pid=""
  trap end_run EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

end_run() {
  ((run_ended)) && return 0
  run_ended=1
  trap '' INT TERM
  echo "$run_label: stopping" >&2
  end_pid "$agent_pid"
  end_pid "$devserver_pid"
  bash scripts/zookeeper.sh stop "$run_dir/zk" >/dev/null 2>&1 || true
  if [ "$run_keep" = 1 ]; then
    echo "$run_label: files kept in $run_dir" >&2
  else
    rm -rf "$run_dir"
  fi
}
