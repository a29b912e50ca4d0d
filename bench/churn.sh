#!/usr/bin/env bash
# Fairness benchmark: the real QuilletServer window (quilletdriver, offscreen,
# live log) under one address that crowds the others.
#
#   bench/churn.sh
#
# 1. CHURN_READERS slow readers (quilletpeer slow, each from its own address,
#    reading at most CHURN_RATE bytes a second; the first two send each other
#    a timestamped "msg" once a second) while one address connects and leaves
#    as fast as the server lets it for CHURN_SECS (quilletpeer rejoin,
#    CHURN_PARALLEL connections in flight, every other one saying "bye"). Then
#    a newcomer joins, and every reader must end up holding its roster.
#    Reported: readers dropped, message latency between the two talking
#    readers (median, max; goal <= 2 s), the server's peak RSS, and the kernel's
#    TCP memory at its peak, for the server's sockets alone (ss skmem: r + w +
#    f) and for the whole system (/proc/net/sockstat, both ends of every
#    connection), above what it was before the readers came.
# 2. ARRIVALS clients from as many addresses connecting at once (quilletpeer
#    arrivals), ARRIVAL_REPEAT times against a fresh server: the time until the
#    last holds the roster naming all (goal <= 1 s), and how many waited 1 s or
#    more for their connection or their first roster (a dropped SYN's retry).
#
# The server runs on core 0, the peers on core 1. Builds quilletdriver and
# quilletpeer in Release into $QUILLET_BENCH_BUILD_DIR (build-bench) and writes
# the table to churn-results.md there, the raw lines beside it. Not part of
# ./test.sh; run it on an otherwise idle machine.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
QUILLET_BUILD_DIR="${QUILLET_BENCH_BUILD_DIR:-$ROOT/build-bench}"
# install_missing, RUN_PACKAGES and configure_project, into BUILD_DIR.
# shellcheck source=../scripts/setup.sh
source "$ROOT/scripts/setup.sh"
READERS="${CHURN_READERS:-500}"
RATE="${CHURN_RATE:-65536}"
SECS="${CHURN_SECS:-60}"
PARALLEL="${CHURN_PARALLEL:-8}"
ARRIVALS="${ARRIVALS:-300}"
ARRIVAL_REPEAT="${ARRIVAL_REPEAT:-5}"
SERVER_CORE=0
PEER_CORE=1
CHURN_ADDRESS=127.0.9.1
PROBE_ADDRESS=127.0.9.2

install_missing "${RUN_PACKAGES[@]}" iproute2 procps util-linux >&2
configure_project -DCMAKE_BUILD_TYPE=Release >/dev/null
timeout 900 cmake --build "$BUILD_DIR" -j "$(nproc)" --target quilletdriver quilletpeer freeport
DRIVER="$BUILD_DIR/tests/quilletdriver"
PEER="$BUILD_DIR/tests/quilletpeer"

ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt $((READERS + ARRIVALS + 256)) ]; then
  echo "fd limit $(ulimit -n) is too low for $READERS readers" >&2
  exit 1
fi

WORK="$(mktemp -d /tmp/quillet-churn.XXXXXX)"
PIDS=()
cleanup() {
  local pid
  exec 3>&- 2>/dev/null || true
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.2
    done
    kill -9 "$pid" 2>/dev/null || true
  done
  [ -n "${CHURN_KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Below the range of source ports, and held by no socket (the tests' picker):
# the churning address's ports (and their TIME_WAIT) must not keep the next
# server from listening.
PORT=0
next_port() {
  PORT=$("$BUILD_DIR/tests/freeport" -w $$)
}

# wait_for FILE PREFIX SECS: waits until FILE has a line starting with PREFIX.
wait_for() { # FILE PREFIX SECS
  local i
  for ((i = 0; i < $3 * 10; i++)); do
    if grep -q "^$2" "$1" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "no \"$2\" in $1 within $3 s" >&2
  tail -5 "$1" "${1%.out}.err" "${1%/out}/err" >&2 2>/dev/null || true
  return 1
}

# Waits until the driver's log has had no arrival or departure for a second
# (the two talking readers still relay a message a second).
wait_log_quiet() {
  local before after i
  for ((i = 0; i < 60; i++)); do
    before=$(grep -vc 'Relayed message' "$1" || true)
    sleep 1
    after=$(grep -vc 'Relayed message' "$1" || true)
    [ "$before" = "$after" ] && return 0
  done
  echo "the server's log did not settle within 60 s" >&2
  return 1
}

SPID=""
start_driver() { # NAME
  local dir="$WORK/$1"
  next_port
  mkdir -p "$dir"
  (cd "$dir" && exec env QT_QPA_PLATFORM=offscreen taskset -c $SERVER_CORE "$DRIVER" "$PORT" --log) \
    >"$dir/out" 2>"$dir/err" &
  SPID=$!
  PIDS+=("$SPID")
  wait_for "$dir/out" ready 60
}

tcp_pages() { awk '/^TCP:/ { for (i = 1; i < NF; i++) if ($i == "mem") print $(i + 1) }' /proc/net/sockstat; }
# Bytes the kernel holds for the server's side of its connections.
server_skmem() {
  ss -tmnH "( sport = :$1 )" 2>/dev/null | awk '
    /skmem:/ { match($0, /skmem:\([^)]*\)/); s = substr($0, RSTART + 7, RLENGTH - 8); n = split(s, f, ",")
               for (i = 1; i <= n; i++) { k = f[i]; sub(/[0-9]+$/, "", k); v = substr(f[i], length(k) + 1)
                                          if (k == "r" || k == "w" || k == "f") sum += v } }
    END { print sum + 0 }'
}
field() { sed -n "s/.* $2=\([^ ]*\).*/\1/p" <<<" $1"; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# ---- 1. slow readers under churn ---------------------------------------------------

echo "slow readers: $READERS at $RATE B/s, one address churning for $SECS s" >&2
COMMIT="${BENCH_COMMIT:-$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)}"
LOAD="$(cut -d' ' -f1 /proc/loadavg)"
TCP_BASE=$(tcp_pages)
start_driver churn
CHURN_DIR="$WORK/churn"
CHURN_PID=$SPID
mkfifo "$WORK/slow.in"
exec 3<>"$WORK/slow.in"
taskset -c $PEER_CORE "$PEER" slow "$PORT" 127.0.1.1 "$READERS" "$RATE" <"$WORK/slow.in" \
  >"$WORK/slow.out" 2>"$WORK/slow.err" &
PIDS+=("$!")
wait_for "$WORK/slow.out" ready 120
RSS_BEFORE=$(awk '/^VmRSS:/ { print $2 }' "/proc/$CHURN_PID/status")
: >"$WORK/samples"
(
  while kill -0 "$CHURN_PID" 2>/dev/null; do
    echo "$(awk '/^VmRSS:/ { print $2 }' "/proc/$CHURN_PID/status") $(tcp_pages) $(server_skmem "$PORT")"
    sleep 0.5
  done
) >>"$WORK/samples" &
SAMPLER=$!
PIDS+=("$SAMPLER")
TICKS_BEFORE=$(cpu_ticks "$CHURN_PID")
echo go >&3
taskset -c $PEER_CORE "$PEER" rejoin "$PORT" "$CHURN_ADDRESS" "$SECS" "$PARALLEL" >"$WORK/rejoin.out" 2>"$WORK/rejoin.err"
TICKS=$(($(cpu_ticks "$CHURN_PID") - TICKS_BEFORE))
kill "$SAMPLER" 2>/dev/null || true
CHURNED="$(cat "$WORK/rejoin.out")"
wait_log_quiet "$CHURN_DIR/out"

# A newcomer: its arrival's roster, the readers newest first, is the current one.
taskset -c $PEER_CORE "$PEER" arrivals "$PORT" "$PROBE_ADDRESS" 1 10 >"$WORK/probe.out"
ROSTER="list $PROBE_ADDRESS"
for ((i = READERS - 1; i >= 0; i--)); do
  ROSTER+=" 127.0.$((1 + i / 250)).$((1 + i % 250))"
done
echo "end $ROSTER" >&3
wait_for "$WORK/slow.out" result 120
RESULT="$(grep '^result' "$WORK/slow.out")"
RSS_PEAK=$(awk '/^VmHWM:/ { print $2 }' "/proc/$CHURN_PID/status")
read -r TCP_PEAK SKMEM_PEAK < <(awk '{ if ($2 > t) t = $2; if ($3 > s) s = $3 } END { print t + 0, s + 0 }' "$WORK/samples")
LOG_DROPPED=$(grep -c ' dropped: ' "$CHURN_DIR/out" || true)
LOG_LINES=$(wc -l <"$CHURN_DIR/out")
mkdir -p "$BUILD_DIR"
cp "$WORK/slow.out" "$BUILD_DIR/churn-slow.out"
cp "$WORK/slow.err" "$BUILD_DIR/churn-slow.err"
cp "$WORK/samples" "$BUILD_DIR/churn-samples.txt"
grep ' dropped: \| refused: ' "$CHURN_DIR/out" >"$BUILD_DIR/churn-drops.txt" || true
kill "$CHURN_PID" 2>/dev/null || true
wait "$CHURN_PID" 2>/dev/null || true

# ---- 2. arrivals at once -----------------------------------------------------------

: >"$BUILD_DIR/churn-arrivals.txt"
for ((r = 1; r <= ARRIVAL_REPEAT; r++)); do
  start_driver "arrivals$r"
  taskset -c $PEER_CORE "$PEER" arrivals "$PORT" 127.0.1.1 "$ARRIVALS" 60 >>"$BUILD_DIR/churn-arrivals.txt"
  kill "$SPID" 2>/dev/null || true
  wait "$SPID" 2>/dev/null || true
done
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR ? v[int((NR + 1) / 2)] : "-") }'; }
maxof() { sort -n | tail -1; }
ALL_MED=$(sed -n 's/.* all_ms=\([^ ]*\).*/\1/p' "$BUILD_DIR/churn-arrivals.txt" | median)
ALL_MAX=$(sed -n 's/.* all_ms=\([^ ]*\).*/\1/p' "$BUILD_DIR/churn-arrivals.txt" | maxof)
SLOW_CONN=$(sed -n 's/.* slow_connects=\([^ ]*\).*/\1/p' "$BUILD_DIR/churn-arrivals.txt" | maxof)
SLOW_ROSTER=$(sed -n 's/.* slow_rosters=\([^ ]*\).*/\1/p' "$BUILD_DIR/churn-arrivals.txt" | maxof)
HELD_MIN=$(sed -n 's/.* held=\([^ ]*\).*/\1/p' "$BUILD_DIR/churn-arrivals.txt" | sort -n | head -1)

# ---- report ---------------------------------------------------------------------------

P50=$(field "$RESULT" p50_ms)
PMAX=$(field "$RESULT" max_ms)
met() { awk -v v="$1" -v g="$2" 'BEGIN { print (v != "" && v >= 0 && v <= g) ? "yes" : "**no**" }'; }
JOINED=$(field "$CHURNED" joined)
{
  echo "Commit $COMMIT, $(nproc) cores, load average $LOAD before the run."
  echo
  echo "$READERS slow readers at $RATE B/s; one address churning for $SECS s, $PARALLEL connections in flight:"
  echo "$JOINED connections ($((JOINED / SECS))/s, $(field "$CHURNED" refused) refused, $(field "$CHURNED" failed) not started);"
  echo "server CPU $(awk -v t="$TICKS" -v hz="$(getconf CLK_TCK)" -v s="$SECS" 'BEGIN { printf "%.0f", 100 * t / hz / s }')% of a core; $LOG_LINES log lines."
  echo
  echo "| Metric | Value | Goal | Met |"
  echo "|---|---:|---|---|"
  echo "| Readers dropped (peer's count / server's \"dropped\" lines) | $(field "$RESULT" dropped) / $LOG_DROPPED | 0 | $([ "$(field "$RESULT" dropped)" = 0 ] && [ "$LOG_DROPPED" = 0 ] && echo yes || echo '**no**') |"
  echo "| Readers holding the current roster at the end | $(field "$RESULT" current) of $READERS | all | $([ "$(field "$RESULT" current)" = "$READERS" ] && echo yes || echo '**no**') |"
  echo "| Messages between two slow readers: arrived / sent | $(field "$RESULT" got) / $(field "$RESULT" sent) | all | $([ "$(field "$RESULT" got)" = "$(field "$RESULT" sent)" ] && echo yes || echo '**no**') |"
  echo "| Bytes a slow reader read a second during the churn, mean (its cap: $RATE) | $(field "$RESULT" read_bps) |  |  |"
  echo "| Message latency p50 (ms) | $P50 | <= 2000 | $(met "$P50" 2000) |"
  echo "| Message latency max (ms) | $PMAX | <= 2000 | $(met "$PMAX" 2000) |"
  echo "| Server RSS before the churn / peak (MiB) | $(awk -v a="$RSS_BEFORE" -v b="$RSS_PEAK" 'BEGIN { printf "%.1f / %.1f", a / 1024, b / 1024 }') |  |  |"
  echo "| Kernel memory of the server's sockets at peak (MiB, ss r+w+f) | $(awk -v s="$SKMEM_PEAK" 'BEGIN { printf "%.1f", s / 1048576 }') |  |  |"
  echo "| Kernel TCP memory at peak, both ends, above idle (MiB, sockstat) | $(awk -v p="$TCP_PEAK" -v b="$TCP_BASE" -v pg="$(getconf PAGESIZE)" 'BEGIN { printf "%.1f", (p - b) * pg / 1048576 }') |  |  |"
  echo "| $ARRIVALS arrivals at once: all hold the roster, median of $ARRIVAL_REPEAT (ms) | $ALL_MED | <= 1000 | $(met "$ALL_MED" 1000) |"
  echo "| $ARRIVALS arrivals at once: slowest run (ms) | $ALL_MAX | <= 1000 | $(met "$ALL_MAX" 1000) |"
  echo "| Arrivals that waited >= 1 s to connect / for a roster (worst run) | $SLOW_CONN / $SLOW_ROSTER | 0 |  |"
  echo "| Arrivals in, fewest in a run | $HELD_MIN of $ARRIVALS | all | $([ "$HELD_MIN" = "$ARRIVALS" ] && echo yes || echo '**no**') |"
} | tee "$BUILD_DIR/churn-results.md"
