#!/usr/bin/env bash
# Relay benchmark: the real QuilletServer window (over the epoll network engine,
# and over the portable Qt one), the floor (a bare C relay of the same protocol)
# and InspIRCd under the same loads, on loopback, in one run.
#
#   bench/run.sh
#
# Installs what is missing (apt-get, through sudo when not root), builds the
# benchmark tools in Release, then for each workload starts each server fresh,
# pinned to core 0 with the load generator on core 1:
#   - ping-pong through the relay, 10 pairs and 100 pairs (BENCH_SECS each,
#     after BENCH_WARMUP seconds not counted), and 100 pairs beside
#     BENCH_IDLE idle clients (in every roster, sent nothing else);
#   - fan-out: one client sends "msg all" to 100 and sends the next once all
#     have read it (not InspIRCd: IRC has no "all");
#   - an arrival storm of BENCH_STORM clients connecting one after another,
#     then RSS per idle connection with all of them connected;
#   - roster scaling: for each N in BENCH_SCALE, N clients arrive one after
#     another and each reads everything until it holds the roster naming all N;
#     one run a server and N, each bounded by BENCH_SCALE_LIMIT seconds.
# Prints a markdown table (also saved to $BUILD_DIR/bench-results.md).
# Every workload runs BENCH_REPEAT times, the servers taking turns in an order
# that rotates from one round to the next, and each figure is the median of
# those runs (peak RSS: the largest): the speed of a shared or virtual machine
# drifts by tens of percent over minutes, and neither a lucky run nor a place
# right after another server's storm decides the comparison. A ratio between
# two servers is taken within each round, then its median over the rounds
# (with the lowest and highest in brackets).
# Settings: BENCH_SECS (10), BENCH_WARMUP (1), BENCH_STORM (1000), BENCH_IDLE (1000),
# BENCH_REPEAT (5), BENCH_SCALE ("1000 2000 5000"; "" skips the scaling), BENCH_SCALE_LIMIT (600),
# BENCH_SERVERS (all of "quillet quilletqt floor irc"), BENCH_WORKLOADS (all of
# "pp10 pp100 ppidle fanout storm"; a figure of a server or workload left out is "–"),
# QUILLET_BENCH_BUILD_DIR (build-bench; the Qt engine's build goes beside it,
# with "-qt" appended).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
QUILLET_BUILD_DIR="${QUILLET_BENCH_BUILD_DIR:-$ROOT/build-bench}"
# install_missing, RUN_PACKAGES and configure_project, into BUILD_DIR (QUILLET_BUILD_DIR).
# shellcheck source=../scripts/setup.sh
source "$ROOT/scripts/setup.sh"
QT_BUILD_DIR="$BUILD_DIR-qt"
SECS="${BENCH_SECS:-10}"
WARM="${BENCH_WARMUP:-1}"
STORM="${BENCH_STORM:-1000}"
IDLE="${BENCH_IDLE:-1000}"
REPEAT="${BENCH_REPEAT:-5}"
SCALE="${BENCH_SCALE-1000 2000 5000}"
SCALE_LIMIT="${BENCH_SCALE_LIMIT:-600}"
SERVER_CORE=0
LOAD_CORE=1
read -r -a SERVERS <<<"${BENCH_SERVERS:-quillet quilletqt floor irc}"
WORKLOADS=" ${BENCH_WORKLOADS:-pp10 pp100 ppidle fanout storm} "

# ---- packages and build ------------------------------------------------------

# Beyond what the programs need: the IRC server compared against, and the
# tools that pin, time and watch the runs.
BENCH_PACKAGES=(inspircd iproute2 procps util-linux coreutils)

install_missing "${RUN_PACKAGES[@]}" "${BENCH_PACKAGES[@]}" >&2
# Release, not the project's default: the later -D wins.
configure_project -DCMAKE_BUILD_TYPE=Release >/dev/null
timeout 900 cmake --build "$BUILD_DIR" -j "$(nproc)" --target loadgen floor quilletdriver freeport
BUILD_DIR="$QT_BUILD_DIR" configure_project -DCMAKE_BUILD_TYPE=Release -DQUILLET_NET_ENGINE=qt \
  -DQUILLET_BENCH=OFF >/dev/null
timeout 900 cmake --build "$QT_BUILD_DIR" -j "$(nproc)" --target quilletdriver
BIN="$BUILD_DIR/bench"
INSPIRCD="$(command -v inspircd || echo /usr/sbin/inspircd)"

# ---- limits, priority, clean-up ------------------------------------------------

biggest=$STORM
[ $((IDLE + 200)) -gt "$biggest" ] && biggest=$((IDLE + 200))
for n in $SCALE; do [ "$n" -gt "$biggest" ] && biggest=$n; done
want_fds=$((biggest + 1024))
if [ "$(ulimit -Hn)" != unlimited ] && [ "$(ulimit -Hn)" -lt "$want_fds" ]; then
  ulimit -Hn "$want_fds" 2>/dev/null || true
fi
ulimit -n "$want_fds" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt $((biggest + 64)) ]; then
  echo "fd limit $(ulimit -n) is too low for $biggest clients" >&2
  exit 1
fi

# Higher priority when allowed, so other work on the machine disturbs less.
NICE=()
if nice -n -10 true 2>/dev/null; then NICE=(nice -n -10); fi

WORK="$(mktemp -d /tmp/quillet-bench.XXXXXX)"
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${PIDS[@]}"; do
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.2
    done
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- servers -----------------------------------------------------------------------

PORT=0
# A port no socket holds in any state, below the range of source ports (the
# tests' picker): a listener on all addresses cannot take one that a client's
# connection (or its TIME_WAIT) still uses as its own.
next_port() {
  PORT=$("$BUILD_DIR/tests/freeport" -w $$)
}

irc_config() {
  # Loopback only, no flood control, no lookups, no files beyond this one.
  cat >"$1" <<EOF
<server name="bench.localhost" description="relay benchmark" network="bench">
<admin name="bench" nick="bench" email="bench@localhost">
<bind address="127.0.0.1" port="$2" type="clients">
<connect name="bench" allow="127.0.0.0/8" threshold="4000000" commandrate="4000000000" fakelag="no"
         localmax="100000" globalmax="100000" limit="100000" maxconnwarn="no"
         resolvehostnames="no" useident="no" timeout="120" pingfreq="3600"
         recvq="65536" softsendq="1048576" hardsendq="16777216">
<performance softlimit="$want_fds" somaxconn="5" clonesonconnect="no" quietbursts="yes">
<dns timeout="1">
EOF
}

SPID=""
# start_server KIND: starts a fresh server on a new port; sets SPID and PORT.
start_server() {
  local kind=$1 dir="$WORK/$1.$2"
  next_port
  mkdir -p "$dir"
  case $kind in
  quillet)
    (cd "$dir" && exec env QT_QPA_PLATFORM=offscreen "${NICE[@]}" taskset -c $SERVER_CORE \
      "$BUILD_DIR/tests/quilletdriver" "$PORT") >"$dir/out" 2>"$dir/err" &
    ;;
  quilletqt)
    (cd "$dir" && exec env QT_QPA_PLATFORM=offscreen "${NICE[@]}" taskset -c $SERVER_CORE \
      "$QT_BUILD_DIR/tests/quilletdriver" "$PORT") >"$dir/out" 2>"$dir/err" &
    ;;
  floor)
    (cd "$dir" && exec "${NICE[@]}" taskset -c $SERVER_CORE "$BIN/floor" -o "$PORT") >"$dir/out" 2>"$dir/err" &
    ;;
  irc)
    irc_config "$dir/inspircd.conf" "$PORT"
    (cd "$dir" && exec "${NICE[@]}" taskset -c $SERVER_CORE "$INSPIRCD" --config "$dir/inspircd.conf" \
      --nofork --nopid --nolog --runasroot) >"$dir/out" 2>"$dir/err" &
    ;;
  esac
  SPID=$!
  PIDS+=("$SPID")
  local i
  for i in $(seq 1 150); do
    if [ -n "$(ss -Hltn "sport = :$PORT" 2>/dev/null)" ]; then
      sleep 0.3 # let it settle before measuring its idle state
      return 0
    fi
    kill -0 "$SPID" 2>/dev/null || break
    sleep 0.1
  done
  echo "  $kind did not start listening on port $PORT:" >&2
  tail -5 "$dir/err" >&2 || true
  return 1
}

stop_server() {
  local kind=$1 dir=$2
  kill "$SPID" 2>/dev/null || true
  for _ in $(seq 1 25); do
    kill -0 "$SPID" 2>/dev/null || break
    sleep 0.2
  done
  kill -9 "$SPID" 2>/dev/null || true
  wait "$SPID" 2>/dev/null || true
  local keep=() pid
  for pid in "${PIDS[@]}"; do [ "$pid" = "$SPID" ] || keep+=("$pid"); done
  PIDS=("${keep[@]}")
  if grep -q '^box: ' "$dir/err" 2>/dev/null; then
    echo "  WARNING: $kind showed $(grep -c '^box: ' "$dir/err") message box(es), first: $(grep -m1 '^box: ' "$dir/err")" >&2
    BOXES="${BOXES}$kind: $(grep -m1 '^box: ' "$dir/err") ($(grep -c '^box: ' "$dir/err") in all)"$'\n'
  fi
}

declare -A R
BOXES=""

proto_of() { [ "$1" = irc ] && echo irc || echo quillet; }
val() { grep "^$1=" "$2" 2>/dev/null | tail -1 | cut -d= -f2 || true; }

# add KEY VALUE: records one run's figure; the table shows their median.
add() {
  [ -n "$2" ] || return 0
  R[$1]="${R[$1]:-} $2"
}

# keep KEY VALUE max|min: keeps the larger (smaller) of the stored figure and VALUE.
keep() {
  local old="${R[$1]:-}"
  [ -n "$2" ] || return 0
  if [ -z "$old" ] || awk -v n="$2" -v o="$old" -v d="$3" 'BEGIN { exit !(d == "max" ? n + 0 > o + 0 : n + 0 < o + 0) }'; then
    R[$1]=$2
  fi
}

# workload NAME KIND REP BOUND_SECS loadgen-args...
workload() {
  local name=$1 kind=$2 rep=$3 bound=$4
  shift 4
  local dir="$WORK/$kind.$name.$rep"
  echo "- $name on $kind (run $rep of $REPEAT)" >&2
  if ! start_server "$kind" "$name.$rep"; then
    R[$kind.$name.failed]=1
    return 0
  fi
  if ! timeout "$bound" "${NICE[@]}" taskset -c $LOAD_CORE "$BIN/loadgen" -P "$(proto_of "$kind")" \
    -o "$PORT" -p "$SPID" "$@" >"$dir/load.out" 2>"$dir/load.err"; then
    R[$kind.$name.failed]=1
    echo "  loadgen failed (bound ${bound}s): $(tail -2 "$dir/load.err" | tr '\n' ' ')" >&2
  fi
  sed 's/^/  /' "$dir/load.err" >&2 || true
  local k v out="$dir/load.out"
  for k in rt_per_s p50_us p99_us server_cpu_us_per_rt storm_s storm_server_cpu_s idle_bytes_per_conn; do
    v="$(val "$k" "$out")"
    add "$kind.$name.$k" "$v"
    # Each round's own figure too, for ratios within a round.
    [ -n "$v" ] && R[$kind.$name.$k@$rep]=$v
  done
  keep "$kind.$name.bad_reads" "$(val bad_reads "$out")" max
  # The generator's busiest share, to show whether it held the figures back.
  keep "$kind.$name.loadgen_pct" "$(awk -v c="$(val loadgen_cpu_s "$out")" -v t="$(val secs "$out")" \
    'BEGIN { if (c != "" && t + 0 > 0) printf "%.0f", 100 * c / t }')" max
  keep "$kind.peak_kb" "$(val vmhwm_kb "$out")" max
  stop_server "$kind" "$dir"
}

LOAD_BEFORE="$(cut -d' ' -f1-3 /proc/loadavg)"
echo "Relay benchmark: ${SECS}s ping-pong (+${WARM}s warm-up), storm of $STORM, median of $REPEAT; servers on core $SERVER_CORE, load on core $LOAD_CORE" >&2
# chosen WORKLOAD: whether this run takes it; taken KIND: whether it runs that server.
chosen() { [[ $WORKLOADS == *" $1 "* ]]; }
taken() { [[ " ${SERVERS[*]} " == *" $1 "* ]]; }
PP_BOUND=$(awk -v s="$SECS" -v w="$WARM" 'BEGIN { printf "%d", s + w + 90 }')
for rep in $(seq 1 "$REPEAT"); do
  shift_by=$(((rep - 1) % ${#SERVERS[@]}))
  ORDER=("${SERVERS[@]:$shift_by}" "${SERVERS[@]:0:$shift_by}")
  chosen pp10 && for kind in "${ORDER[@]}"; do
    workload pp10 "$kind" "$rep" "$PP_BOUND" -m pingpong -n 10 -t "$SECS" -w "$WARM" -T 60
  done
  chosen pp100 && for kind in "${ORDER[@]}"; do
    workload pp100 "$kind" "$rep" "$PP_BOUND" -m pingpong -n 100 -t "$SECS" -w "$WARM" -T 60
  done
  chosen ppidle && for kind in "${ORDER[@]}"; do
    workload ppidle "$kind" "$rep" $((PP_BOUND + 120)) -m pingpong -n 100 -i "$IDLE" -t "$SECS" -w "$WARM" -T 180
  done
  chosen fanout && for kind in "${ORDER[@]}"; do
    [ "$kind" = irc ] && continue
    workload fanout "$kind" "$rep" "$PP_BOUND" -m fanout -n 100 -t "$SECS" -w "$WARM" -T 60
  done
  chosen storm && for kind in "${ORDER[@]}"; do
    workload storm "$kind" "$rep" 330 -m storm -n "$STORM" -H 2 -T 300
  done
done

# Roster scaling: one run a server and size; a run that passes its bound is
# reported as taking longer than the bound.
SCALERS=(quillet floor irc)
for n in $SCALE; do
  for kind in "${SCALERS[@]}"; do
    taken "$kind" || continue
    dir="$WORK/$kind.scale$n"
    echo "- scaling to $n on $kind" >&2
    if ! start_server "$kind" "scale$n"; then
      R[$kind.scale$n.s]="fail"
      continue
    fi
    if timeout $((SCALE_LIMIT + 60)) "${NICE[@]}" taskset -c $LOAD_CORE "$BIN/loadgen" -P "$(proto_of "$kind")" \
      -o "$PORT" -p "$SPID" -m storm -n "$n" -H 1 -T "$SCALE_LIMIT" >"$dir.load.out" 2>"$dir.load.err"; then
      R[$kind.scale$n.s]="$(val storm_s "$dir.load.out")"
      R[$kind.scale$n.cpu]="$(val storm_server_cpu_s "$dir.load.out")"
    else
      R[$kind.scale$n.s]="> $SCALE_LIMIT"
      tail -1 "$dir.load.err" | sed 's/^/  /' >&2
    fi
    R[$kind.scale$n.peak_kb]="$(awk '/^VmHWM/ { print $2 }' "/proc/$SPID/status" 2>/dev/null || true)"
    stop_server "$kind" "$dir"
  done
done
LOAD_AFTER="$(cut -d' ' -f1-3 /proc/loadavg)"

# ---- the table -------------------------------------------------------------------------

# cell KEY: the median of the runs' figures, "fail", or "–" for a server or
# workload this run left out (KEY is SERVER.WORKLOAD.METRIC or SERVER.METRIC).
cell() {
  local v="${R[$1]:-}"
  if [ -z "${v// /}" ]; then
    local kind=${1%%.*} rest=${1#*.}
    if ! taken "$kind" || { [[ $rest == *.* ]] && [[ $rest != scale* ]] && ! chosen "${rest%%.*}"; }; then
      echo "–"
    else
      echo fail
    fi
    return
  fi
  printf '%s\n' $v | sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (a+0 > 0 && b+0 > 0 && a != "fail" && b != "fail") printf "%.2f", a / b; else print "–" }'
}
# pratio A B WORKLOAD METRIC: the ratio of server A's figure to server B's,
# taken within each round: sets PRS to "median (lowest–highest)" and PR to the
# median (both "–"/"fail" when no round has both figures).
pratio() {
  local rep a b list=""
  PR=fail
  PRS="–"
  for rep in $(seq 1 "$REPEAT"); do
    a="${R[$1.$3.$4@$rep]:-}" b="${R[$2.$3.$4@$rep]:-}"
    if [ -n "$a" ] && [ -n "$b" ]; then
      list="$list $(awk -v a="$a" -v b="$b" 'BEGIN { if (b + 0 > 0) printf "%.4f", a / b }')"
    fi
  done
  [ -n "${list// /}" ] || return 0
  PR=$(printf '%s\n' $list | sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }')
  PRS=$(printf '%s\n' $list | sort -g | awk -v m="$PR" '{ a[NR] = $1 } END { if (NR > 1) printf "%.2f (%.2f–%.2f)", m, a[1], a[NR]; else printf "%.2f", m }')
}

# verdict VALUE LIMIT lower|higher: "yes" when VALUE meets LIMIT.
verdict() {
  awk -v v="$1" -v l="$2" -v d="$3" 'BEGIN {
    if (v == "fail" || l == "fail" || v == "" || l == "" || v == "–" || l == "–") { print "–"; exit }
    ok = (d == "lower") ? (v + 0 <= l + 0) : (v + 0 >= l + 0); print ok ? "yes" : "**no**" }'
}
fmt() { awk -v v="$1" -v d="$2" 'BEGIN { if (v == "–") print v; else if (v == "fail" || v == "") print "fail"; else printf "%." d "f", v }'; }
mib() { awk -v v="$1" 'BEGIN { if (v == "–") print v; else if (v == "fail" || v == "") print "fail"; else printf "%.1f", v / 1024 }'; }

# row LABEL Q QT F I Q/F Q/I QT/Q TARGET MET
row() {
  printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$@"
}
# ratios WORKLOAD METRIC: sets RF, RI, RQ (Quillet/floor, Quillet/InspIRCd,
# Qt engine/Quillet, each paired within rounds) and PF, PI (their medians).
ratios() {
  pratio quillet floor "$1" "$2"
  RF=$PRS PF=$PR
  pratio quillet irc "$1" "$2"
  RI=$PRS PI=$PR
  pratio quilletqt quillet "$1" "$2"
  RQ=$PRS
}
# both VERDICT VERDICT: "yes" when both are, else the two.
both() { [ "$1" = yes ] && [ "$2" = yes ] && echo yes || echo "$1 / $2"; }

get() { cell "$1.$2.$3"; }
cpu_q=$(get quillet pp10 server_cpu_us_per_rt) cpu_t=$(get quilletqt pp10 server_cpu_us_per_rt) cpu_f=$(get floor pp10 server_cpu_us_per_rt) cpu_i=$(get irc pp10 server_cpu_us_per_rt)
r10_q=$(get quillet pp10 rt_per_s) r10_t=$(get quilletqt pp10 rt_per_s) r10_f=$(get floor pp10 rt_per_s) r10_i=$(get irc pp10 rt_per_s)
r100_q=$(get quillet pp100 rt_per_s) r100_t=$(get quilletqt pp100 rt_per_s) r100_f=$(get floor pp100 rt_per_s) r100_i=$(get irc pp100 rt_per_s)
p99_q=$(get quillet pp100 p99_us) p99_t=$(get quilletqt pp100 p99_us) p99_f=$(get floor pp100 p99_us) p99_i=$(get irc pp100 p99_us)
p50_q=$(get quillet pp100 p50_us) p50_t=$(get quilletqt pp100 p50_us) p50_f=$(get floor pp100 p50_us) p50_i=$(get irc pp100 p50_us)
st_q=$(get quillet storm storm_s) st_t=$(get quilletqt storm storm_s) st_f=$(get floor storm storm_s) st_i=$(get irc storm storm_s)
sc_q=$(get quillet storm storm_server_cpu_s) sc_t=$(get quilletqt storm storm_server_cpu_s) sc_f=$(get floor storm storm_server_cpu_s) sc_i=$(get irc storm storm_server_cpu_s)
idle_q=$(get quillet storm idle_bytes_per_conn) idle_t=$(get quilletqt storm idle_bytes_per_conn) idle_f=$(get floor storm idle_bytes_per_conn) idle_i=$(get irc storm idle_bytes_per_conn)
genpct() { cell "$1.pp100.loadgen_pct"; }
gen_q=$(genpct quillet) gen_t=$(genpct quilletqt) gen_f=$(genpct floor) gen_i=$(genpct irc)
pk_q=$(cell quillet.peak_kb) pk_t=$(cell quilletqt.peak_kb) pk_f=$(cell floor.peak_kb) pk_i=$(cell irc.peak_kb)

c100_q=$(get quillet pp100 server_cpu_us_per_rt) c100_t=$(get quilletqt pp100 server_cpu_us_per_rt) c100_f=$(get floor pp100 server_cpu_us_per_rt) c100_i=$(get irc pp100 server_cpu_us_per_rt)

RESULTS="$BUILD_DIR/bench-results.md"
{
  echo "## Relay benchmark"
  echo
  echo "Machine: $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), kernel $(uname -r); load average $LOAD_BEFORE before, $LOAD_AFTER after."
  if git -C "$ROOT" rev-parse --short HEAD >/dev/null 2>&1; then
    dirty=$(git -C "$ROOT" status --porcelain -- rules net widgets lineview server | wc -l)
    echo "Source: commit $(git -C "$ROOT" rev-parse --short HEAD)$([ "$dirty" -gt 0 ] && echo ", with uncommitted changes in $dirty file(s) under rules/, net/, widgets/, lineview/ and server/")."
  fi
  echo "Server pinned to core $SERVER_CORE, load generator to core $LOAD_CORE; ping-pong ${SECS} s after ${WARM} s warm-up; each workload on a fresh server; each figure the median of $REPEAT runs, the servers taking turns in a rotating order (peak RSS: the largest)."
  if awk -v l="${LOAD_BEFORE%% *}" 'BEGIN { exit !(l + 0 > 0.5) }'; then
    echo "Other work was running on the machine (load average ${LOAD_BEFORE%% *}): expect noise in the figures."
  fi
  echo
  echo "| Metric | Quillet | Quillet (Qt engine) | floor | InspIRCd | Quillet/floor | Quillet/InspIRCd | Qt engine/Quillet | Target | Met |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---|---|"
  for w in pp10 pp100; do
    pairs=${w#pp}
    ratios "$w" server_cpu_us_per_rt
    row "Server CPU per round trip, $pairs pairs (µs)" "$(fmt "$(get quillet $w server_cpu_us_per_rt)" 1)" \
      "$(fmt "$(get quilletqt $w server_cpu_us_per_rt)" 1)" "$(fmt "$(get floor $w server_cpu_us_per_rt)" 1)" \
      "$(fmt "$(get irc $w server_cpu_us_per_rt)" 1)" "$RF" "$RI" "$RQ" "≤ 1.10× floor, ≤ 0.85× InspIRCd" \
      "$(both "$(verdict "$PF" 1.10 lower)" "$(verdict "$PI" 0.85 lower)")"
  done
  for w in pp10 pp100; do
    pairs=${w#pp}
    ratios "$w" rt_per_s
    row "Round trips/s, $pairs pairs" "$(fmt "$(get quillet $w rt_per_s)" 0)" "$(fmt "$(get quilletqt $w rt_per_s)" 0)" \
      "$(fmt "$(get floor $w rt_per_s)" 0)" "$(fmt "$(get irc $w rt_per_s)" 0)" "$RF" "$RI" "$RQ" "≥ 1.15× InspIRCd" \
      "$(verdict "$PI" 1.15 higher)"
  done
  ratios ppidle server_cpu_us_per_rt
  row "Server CPU per round trip, 100 pairs beside $IDLE idle (µs)" "$(fmt "$(get quillet ppidle server_cpu_us_per_rt)" 1)" \
    "$(fmt "$(get quilletqt ppidle server_cpu_us_per_rt)" 1)" "$(fmt "$(get floor ppidle server_cpu_us_per_rt)" 1)" \
    "$(fmt "$(get irc ppidle server_cpu_us_per_rt)" 1)" "$RF" "$RI" "$RQ" "≤ 1.05× floor" "$(verdict "$PF" 1.05 lower)"
  ratios ppidle rt_per_s
  row "Round trips/s, 100 pairs beside $IDLE idle" "$(fmt "$(get quillet ppidle rt_per_s)" 0)" \
    "$(fmt "$(get quilletqt ppidle rt_per_s)" 0)" "$(fmt "$(get floor ppidle rt_per_s)" 0)" \
    "$(fmt "$(get irc ppidle rt_per_s)" 0)" "$RF" "$RI" "$RQ" "" ""
  ratios fanout server_cpu_us_per_rt
  row "Server CPU per fan-out to 100 (µs)" "$(fmt "$(get quillet fanout server_cpu_us_per_rt)" 1)" \
    "$(fmt "$(get quilletqt fanout server_cpu_us_per_rt)" 1)" "$(fmt "$(get floor fanout server_cpu_us_per_rt)" 1)" \
    "–" "$RF" "–" "$RQ" "" ""
  ratios fanout rt_per_s
  row "Fan-outs to 100 per second" "$(fmt "$(get quillet fanout rt_per_s)" 0)" "$(fmt "$(get quilletqt fanout rt_per_s)" 0)" \
    "$(fmt "$(get floor fanout rt_per_s)" 0)" "–" "$RF" "–" "$RQ" "" ""
  ratios pp100 p99_us
  row "p99 round trip, 100 pairs (µs)" "$p99_q" "$p99_t" "$p99_f" "$p99_i" "$RF" "$RI" "$RQ" "≤ InspIRCd" "$(verdict "$PI" 1 lower)"
  ratios pp100 p50_us
  row "p50 round trip, 100 pairs (µs)" "$p50_q" "$p50_t" "$p50_f" "$p50_i" "$RF" "$RI" "$RQ" "" ""
  ratios storm storm_s
  row "Storm of $STORM arrivals (s)*" "$(fmt "$st_q" 2)" "$(fmt "$st_t" 2)" "$(fmt "$st_f" 2)" "$(fmt "$st_i" 2)" "$RF" "$RI" "$RQ" "" ""
  ratios storm storm_server_cpu_s
  row "Server CPU during the storm (s)" "$(fmt "$sc_q" 2)" "$(fmt "$sc_t" 2)" "$(fmt "$sc_f" 2)" "$(fmt "$sc_i" 2)" "$RF" "$RI" "$RQ" "" ""
  ratios storm idle_bytes_per_conn
  row "RSS per idle connection (bytes)" "$(fmt "$idle_q" 0)" "$(fmt "$idle_t" 0)" "$(fmt "$idle_f" 0)" "$(fmt "$idle_i" 0)" "$RF" "$RI" "$RQ" "≤ 1024" "$(verdict "$idle_q" 1024 lower)"
  row "Peak RSS, any workload (MiB)" "$(mib "$pk_q")" "$(mib "$pk_t")" "$(mib "$pk_f")" "$(mib "$pk_i")" "" "" "" "" ""
  row "Load generator busy, 100 pairs (% of its core)" "$gen_q" "$gen_t" "$gen_f" "$gen_i" "" "" "" "" ""
  echo
  echo "\\* Quillet (either engine) and floor: until the last client holds a \"list\" naming all $STORM; InspIRCd: until all $STORM are registered (IRC has no roster)."
  echo
  echo "Ratios are taken within each round, then their median over the rounds, with the lowest and highest in brackets."
  echo
  echo "### Roster scaling"
  echo
  echo "N clients arrive one after another, each reading everything until it holds the roster naming all N (InspIRCd: until all N are registered). One run a server and N, bounded by $SCALE_LIMIT s."
  echo
  echo "| N | Quillet (s) | floor (s) | InspIRCd (s) | Quillet/floor | Quillet server CPU (s) | floor server CPU (s) | Quillet peak RSS (MiB) | floor peak RSS (MiB) | Target | Met |"
  echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---|"
  for n in $SCALE; do
    q="${R[quillet.scale$n.s]:-fail}" f="${R[floor.scale$n.s]:-fail}" i="${R[irc.scale$n.s]:-fail}"
    rf=$(awk -v a="$q" -v b="$f" 'BEGIN { if (a ~ /^[0-9.]+$/ && b ~ /^[0-9.]+$/ && b > 0) printf "%.2f", a / b; else if (a ~ /^[0-9.]+$/ && b ~ /^>/) { split(b, x, " "); printf "< %.2f", a / x[2] } else print "–" }')
    target="" met=""
    if [ "$n" = 2000 ]; then
      target="≤ 0.5× floor"
      met=$(awk -v r="$rf" 'BEGIN { sub(/^< /, "", r); if (r == "–") print "–"; else print (r + 0 <= 0.5) ? "yes" : "**no**" }')
    fi
    printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$n" "$q" "$f" "$i" "$rf" \
      "${R[quillet.scale$n.cpu]:-}" "${R[floor.scale$n.cpu]:-}" "$(mib "${R[quillet.scale$n.peak_kb]:-}")" \
      "$(mib "${R[floor.scale$n.peak_kb]:-}")" "$target" "$met"
  done
  if [ -n "$BOXES" ]; then
    echo
    echo "Message boxes shown by the server during the run:"
    printf '%s' "$BOXES" | sed 's/^/- /'
  fi
  for kind in "${SERVERS[@]}"; do
    for w in pp10 pp100 storm; do
      b="${R[$kind.$w.bad_reads]:-0}"
      if [ -n "${R[$kind.$w.failed]:-}" ]; then echo; echo "$kind $w: a run failed (see the log above)."; fi
      if [ "$b" != 0 ]; then echo; echo "$kind $w: $b unexpected reads."; fi
    done
  done
} | tee "$RESULTS"
echo >&2
echo "Saved to $RESULTS" >&2
