#!/usr/bin/env bash
# Starts or stops a ZooKeeper server for the tests and the demo: the packaged
# Java server, bound to 127.0.0.1 only, on a free port, with its data in a
# state directory.
#
#   scripts/zookeeper.sh start [STATE_DIR]   # prints 127.0.0.1:PORT once it serves
#   scripts/zookeeper.sh addr  [STATE_DIR]   # prints the address of the running server
#   scripts/zookeeper.sh stop  [STATE_DIR]   # ends exactly the process it started
#
# STATE_DIR defaults to $ZK_STATE_DIR, else ${TMPDIR:-/tmp}/telvar3-zk.$UID. It
# holds zoo.cfg, data/, server.log, pid and addr. Starting a server whose state
# directory already has a live one just prints its address.
set -euo pipefail

cmd=${1:-}
dir=${2:-${ZK_STATE_DIR:-${TMPDIR:-/tmp}/telvar3-zk.$UID}}
classpath=/usr/share/java/zookeeper.jar:/usr/share/java/slf4j-simple.jar

die() { echo "zookeeper.sh: $*" >&2; exit 1; }

# True when 127.0.0.1:$1 answers "srvr" with the server's mode.
serves() {
  local out
  out=$(timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1 && printf srvr >&3 && cat <&3" \
    2>/dev/null) || return 1
  grep -q '^Mode:' <<<"$out"
}

# True when something accepts connections on 127.0.0.1:$1.
listening() { timeout 1 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null; }

# The pid in the state directory, when that process is our server.
our_pid() {
  local pid
  [ -f "$dir/pid" ] || return 1
  pid=$(cat "$dir/pid")
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  # The pid may have been reused: it must be the server started with our config.
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF "ZooKeeperServerMain $dir/zoo.cfg" ||
    return 1
  echo "$pid"
}

start() {
  mkdir -p "$dir/data"
  if pid=$(our_pid) && [ -f "$dir/addr" ] && serves "$(cut -d: -f2 "$dir/addr")"; then
    cat "$dir/addr"
    return 0
  fi
  [ -r /usr/share/java/zookeeper.jar ] || die "libzookeeper-java is not installed (scripts/deps.sh)"
  command -v java >/dev/null || die "java is not installed (scripts/deps.sh)"
  local attempt port pid
  for attempt in 1 2 3 4 5; do
    # A random high port that nothing listens on; the server's bind is the
    # final word, so a lost race just means another attempt.
    port=$((20000 + RANDOM % 40000))
    listening "$port" && continue
    cat >"$dir/zoo.cfg" <<EOF
tickTime=1000
clientPort=$port
clientPortAddress=127.0.0.1
dataDir=$dir/data
admin.enableServer=false
4lw.commands.whitelist=srvr,ruok
EOF
    # setsid: the server does not share the caller's terminal signals.
    setsid java -Xmx256m -XX:+UseSerialGC -XX:TieredStopAtLevel=1 -cp "$classpath" \
      org.apache.zookeeper.server.ZooKeeperServerMain "$dir/zoo.cfg" \
      </dev/null >>"$dir/server.log" 2>&1 &
    pid=$!
    echo "$pid" >"$dir/pid"
    for _ in $(seq 1 300); do
      if serves "$port"; then
        echo "127.0.0.1:$port" >"$dir/addr"
        echo "127.0.0.1:$port"
        return 0
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    rm -f "$dir/pid"
  done
  tail -n 20 "$dir/server.log" >&2 || true
  die "the server did not come up; log: $dir/server.log"
}

stop() {
  local pid
  if pid=$(our_pid); then
    kill "$pid"
    for _ in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$pid" 2>/dev/null && kill -9 "$pid"
  fi
  rm -f "$dir/pid" "$dir/addr"
  # Only what this script made: the state directory with its config and data.
  [ -f "$dir/zoo.cfg" ] && rm -rf "$dir"
  return 0
}

case $cmd in
  start) start ;;
  stop) stop ;;
  addr) [ -f "$dir/addr" ] && our_pid >/dev/null && cat "$dir/addr" || die "not running" ;;
  *) echo "usage: $0 start|stop|addr [STATE_DIR]" >&2; exit 2 ;;
esac
