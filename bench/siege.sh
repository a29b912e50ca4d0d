#!/usr/bin/env bash
# Siege benchmark: the real QuilletServer window (quilletdriver, offscreen,
# live log) against peers that try to take more than their share.
#
#   bench/siege.sh
#
# 1. SIEGE_ADDRESSES clients from as many addresses, none of them reading,
#    each sending the next 16 commands of 60 KB of text of its own (quilletpeer
#    ring): each would hold its 1 MiB. Reported: the server's RSS before and
#    at its peak, the most its queues held together as it counts them (its
#    bound: 128 MiB), and how many clients it dropped for that bound and for
#    not reading.
# 2. SIEGE_CROWD connections of one address, each sending a short "msg" to
#    that address again and again for SIEGE_SECS (quilletpeer amplify), while
#    two other clients time the messages they send each other once a second.
#    Reported: that pair's message latency (median, max).
#
# Builds quilletdriver, quilletpeer and freeport in Release into
# $QUILLET_BENCH_BUILD_DIR (build-bench). Not part of ./test.sh.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
QUILLET_BUILD_DIR="${QUILLET_BENCH_BUILD_DIR:-$ROOT/build-bench}"
# shellcheck source=../scripts/setup.sh
source "$ROOT/scripts/setup.sh"
ADDRESSES="${SIEGE_ADDRESSES:-1500}"
CROWD="${SIEGE_CROWD:-600}"
SECS="${SIEGE_SECS:-10}"

install_missing "${RUN_PACKAGES[@]}" >&2
configure_project -DCMAKE_BUILD_TYPE=Release >/dev/null
timeout 900 cmake --build "$BUILD_DIR" -j "$(nproc)" --target quilletdriver quilletpeer freeport >&2
BIN="$BUILD_DIR/tests"
WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

# Starts the server in $1 on a free port; sets PORT and SPID.
start_server() {
  mkdir -p "$1"
  PORT="$("$BIN/freeport")"
  (cd "$1" && QT_QPA_PLATFORM=offscreen exec "$BIN/quilletdriver" "$PORT" --log >drv.log 2>drv.err) &
  SPID=$!
  PIDS+=("$SPID")
  for _ in $(seq 200); do grep -q '^ready' "$1/drv.log" 2>/dev/null && break; sleep 0.05; done
}
kb() { awk -v f="$1:" '$1 == f { print $2 }' "/proc/$2/status"; }

# 1. Many addresses, none reading.
start_server "$WORK/ring"
before="$(kb VmRSS "$SPID")"
mkfifo "$WORK/ring/ctl"
timeout 200 "$BIN/quilletpeer" ring "$PORT" 127.0.3.1 "$ADDRESSES" 16 61440 <"$WORK/ring/ctl" >"$WORK/ring/peer.out" &
PIDS+=($!)
exec 4>"$WORK/ring/ctl"
for _ in $(seq 400); do grep -q '^ring' "$WORK/ring/peer.out" && break; sleep 0.5; done
sleep 3
peak="$(kb VmHWM "$SPID")"
queued="$(grep '^queued peak=' "$WORK/ring/drv.log" | tail -1 | cut -d= -f2)"
shed="$(grep -c "dropped: the server's queues" "$WORK/ring/drv.log" || true)"
stuck="$(grep -c 'dropped: it is not reading' "$WORK/ring/drv.log" || true)"
echo end >&4
exec 4>&-
kill "$SPID" 2>/dev/null || true

# 2. One address amplifying.
start_server "$WORK/amp"
mkfifo "$WORK/amp/ctl"
timeout 200 "$BIN/quilletpeer" slow "$PORT" 127.0.1.1 2 1000000000 <"$WORK/amp/ctl" >"$WORK/amp/pair.out" &
PIDS+=($!)
exec 5>"$WORK/amp/ctl"
for _ in $(seq 200); do grep -q '^ready' "$WORK/amp/pair.out" && break; sleep 0.05; done
timeout $((SECS + 120)) "$BIN/quilletpeer" amplify "$PORT" 127.0.1.70 "$CROWD" "$SECS" >"$WORK/amp/crowd.out" &
crowd=$!
for _ in $(seq 1200); do
  [ "$(grep -c 'IP=127.0.1.70 connected' "$WORK/amp/drv.log")" -ge "$CROWD" ] && break
  sleep 0.05
done
echo go >&5
wait "$crowd" || true
echo "end list 127.0.1.2 127.0.1.1" >&5
for _ in $(seq 600); do grep -q '^result' "$WORK/amp/pair.out" && break; sleep 0.1; done
exec 5>&-
pair="$(grep '^result' "$WORK/amp/pair.out" || echo 'result missing')"
field() { tr ' ' '\n' <<<"$2" | awk -F= -v k="$1" '$1 == k { print $2 }'; }
kill "$SPID" 2>/dev/null || true

cat <<TABLE
## Siege benchmark

Machine: $(nproc) cores; load average $(cut -d' ' -f1-3 /proc/loadavg) at the end.

| Metric | Value | Goal | 
|---|---:|---|
| $ADDRESSES addresses not reading: server RSS before (MiB) | $((before / 1024)) |  |
| ... server RSS at its peak (MiB) | $((peak / 1024)) | ≤ before + 512 |
| ... most its queues held together (MiB) | $((queued / 1048576)) | ≤ 128 |
| ... dropped for the bound / for not reading | $shed / $stuck |  |
| $CROWD connections of one address amplifying: pair's latency p50 / max (ms) | $(field p50_ms "$pair") / $(field max_ms "$pair") | well under 1000 |
TABLE
