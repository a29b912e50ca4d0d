#!/usr/bin/env bash
# What one relayed message and one idle connection cost the server: the real
# QuilletServer window (over the epoll engine, and over the Qt one) and the
# floor (bench/floor.c), on loopback.
#
#   bench/syscalls.sh
#
# 1. System calls per relayed message: one pinging pair through the relay
#    (loadgen -m pingpong -n 1, one message in flight), strace attached to
#    every thread of the server for SYSCALL_SECS after a second's warm-up. A
#    relayed message is one send to its receiver, and nothing else sends
#    meanwhile: the figure is the main thread's calls over its sends, with
#    what the other threads (the toolkit's painting helpers) called beside.
# 2. Bytes per idle connection: IDLE_CLIENTS clients (each count in turn, a
#    fresh server each time) connect one after another (loadgen -m storm),
#    then the growth of the server's RSS over the count, after 2 s idle.
#
# Builds the tools in Release into $QUILLET_BENCH_BUILD_DIR (build-bench) and
# the Qt engine's driver beside it ("-qt"), as bench/run.sh does; QUILLET_DRIVER,
# QUILLET_QT_DRIVER, LOADGEN and FLOOR name other binaries to measure instead,
# FREEPORT another build's port picker (SYSCALL_SKIP_BUILD=1 then skips the
# build). Not part of ./test.sh.
# Settings: SYSCALL_SECS (5), IDLE_CLIENTS ("1000 2000").
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
QUILLET_BUILD_DIR="${QUILLET_BENCH_BUILD_DIR:-$ROOT/build-bench}"
# shellcheck source=../scripts/setup.sh
source "$ROOT/scripts/setup.sh"
SECS="${SYSCALL_SECS:-5}"
COUNTS="${IDLE_CLIENTS:-1000 2000}"

if [ -z "${SYSCALL_SKIP_BUILD:-}" ]; then
  install_missing "${RUN_PACKAGES[@]}" strace iproute2 procps >&2
  configure_project -DCMAKE_BUILD_TYPE=Release >/dev/null
  timeout 900 cmake --build "$BUILD_DIR" -j "$(nproc)" --target loadgen floor quilletdriver freeport >&2
  BUILD_DIR="$BUILD_DIR-qt" configure_project -DCMAKE_BUILD_TYPE=Release -DQUILLET_NET_ENGINE=qt \
    -DQUILLET_BENCH=OFF >/dev/null
  timeout 900 cmake --build "$BUILD_DIR-qt" -j "$(nproc)" --target quilletdriver >&2
fi
DRIVER="${QUILLET_DRIVER:-$BUILD_DIR/tests/quilletdriver}"
QT_DRIVER="${QUILLET_QT_DRIVER:-$BUILD_DIR-qt/tests/quilletdriver}"
LOADGEN="${LOADGEN:-$BUILD_DIR/bench/loadgen}"
FLOOR="${FLOOR:-$BUILD_DIR/bench/floor}"
FREEPORT="${FREEPORT:-$BUILD_DIR/tests/freeport}"

max_clients=0
for n in $COUNTS; do [ "$n" -gt "$max_clients" ] && max_clients=$n; done
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt $((max_clients + 256)) ]; then
  echo "fd limit $(ulimit -n) is too low for $max_clients clients" >&2
  exit 1
fi

WORK="$(mktemp -d /tmp/quillet-syscalls.XXXXXX)"
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

PORT=0
SPID=""
start_server() { # KIND
  local dir="$WORK/$1.$RANDOM"
  mkdir -p "$dir"
  # A port no socket holds in any state, below the range of source ports.
  PORT=$("$FREEPORT" -w $$)
  case $1 in
  quillet) (cd "$dir" && exec env QT_QPA_PLATFORM=offscreen "$DRIVER" "$PORT") >"$dir/out" 2>"$dir/err" & ;;
  quilletqt) (cd "$dir" && exec env QT_QPA_PLATFORM=offscreen "$QT_DRIVER" "$PORT") >"$dir/out" 2>"$dir/err" & ;;
  floor) (cd "$dir" && exec "$FLOOR" -o "$PORT") >"$dir/out" 2>"$dir/err" & ;;
  esac
  SPID=$!
  PIDS+=("$SPID")
  local i
  for i in $(seq 1 100); do
    [ -n "$(ss -Hltn "sport = :$PORT" 2>/dev/null)" ] && { sleep 0.3; return 0; }
    sleep 0.1
  done
  echo "$1 did not listen on $PORT" >&2
  return 1
}
stop_server() {
  kill "$SPID" 2>/dev/null || true
  wait "$SPID" 2>/dev/null || true
}

# per_message KIND: prints the main thread's calls per send, by name, and
# those of the other threads (the toolkit's own helpers) per send.
per_message() {
  start_server "$1"
  "$LOADGEN" -m pingpong -o "$PORT" -n 1 -t $((SECS + 3)) -w 1 -T 60 >"$WORK/pp.out" 2>"$WORK/pp.err" &
  local load=$!
  sleep 1.5
  local tasks=()
  for t in /proc/"$SPID"/task/*; do tasks+=(-p "${t##*/}"); done
  strace -f -qq -o "$WORK/strace.$1" "${tasks[@]}" 2>/dev/null &
  local tracer=$!
  sleep "$SECS"
  kill -INT "$tracer"
  wait "$tracer" 2>/dev/null || true
  wait "$load" || true
  stop_server
  # One line per call, "PID name(...": a call interrupted by another thread's
  # ends on a "<... name resumed>" line, not counted again.
  awk -v kind="$1" -v main="$SPID" '
    $2 ~ /^<\.\.\./ || $2 !~ /^[a-z_0-9]+\(/ { next }
    { name = $2; sub(/\(.*/, "", name)
      # A relayed message goes out as one send, or one write (Qt engine), of "msg ...".
      if ($1 == main) { calls++; by[name]++; if (name ~ /^(sendto|send|write)$/ && $2 ~ /^[a-z]+\([0-9]+,$/ && $3 ~ /^"msg/) sends++ } else others++ }
    END { if (!sends) { printf "%s: no sends seen\n", kind; exit }
          list = ""; for (n in by) list = list sprintf(" %s=%.2f", n, by[n] / sends)
          printf "%s: %.2f system calls per relayed message on the main thread (%d sends):%s; other threads %.2f\n",
                 kind, calls / sends, sends, list, others / sends }' "$WORK/strace.$1"
}

# idle KIND N: prints bytes per idle connection.
idle() {
  start_server "$1"
  "$LOADGEN" -m storm -o "$PORT" -n "$2" -H 2 -T 300 -p "$SPID" >"$WORK/storm.out" 2>"$WORK/storm.err" || true
  stop_server
  echo "$1: $(grep '^idle_bytes_per_conn=' "$WORK/storm.out" | cut -d= -f2) bytes per idle connection ($2 clients)"
}

echo "System calls per relayed message (one pair, ${SECS}s traced):"
for kind in quillet quilletqt floor; do per_message "$kind"; done
echo "Bytes per idle connection:"
for n in $COUNTS; do
  for kind in quillet quilletqt floor; do idle "$kind" "$n"; done
done
