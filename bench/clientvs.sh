#!/usr/bin/env bash
# The client under a flood, side by side with HexChat on ngIRCd, on a private
# X display of the bench's own (Xvfb picks a free number, openbox manages it).
#
#   bench/clientvs.sh
#
# Per round and window (FLOOD_WINDOW), in an order that rotates each round,
# four runs, each with fresh programs:
#   quillet/1, quillet/2: the real QuilletClient window, connected to the real
#     QuilletServer (quilletdriver, offscreen, live log), receiving FLOOD_COUNT
#     messages of 64 bytes from one raw peer, then from two that take turns
#     (so every message comes under a heading of its own);
#   hexchat/1, hexchat/2: HexChat, joined to a channel on ngIRCd (its own
#     config in a temp dir, on a port from freeport, bound to 127.0.0.1, flood
#     penalties off), receiving the same lines from one and then two peers.
# The peer (bench/floodpeer) keeps up to FLOOD_WINDOW messages sent that the
# client has not read yet: with 1, each message goes once the client has read
# the one before, so the client takes every message as a read of its own and
# the path's round trip (peer, server, client) paces the flood; with more, the
# client is fed as fast as it reads, and a read may hold several messages
# (Quillet's protocol has no framing: the client shows such a read as one
# message). Figures, per run:
#   messages shown per second: FLOOD_COUNT over the time from the first send
#     until the window's message area looks again as it did after a warm-up of
#     the flood's last FLOOD_TAIL messages (bench/xprobe, from the X server's
#     own pixels, so the last message is on screen);
#   client CPU per message (user + system, from /proc);
#   key -> text change latency during the flood: KEYS keys typed into the
#     message input (XTest), 50 ms apart, each timed until the input's pixels
#     change (median, p90);
#   the client's peak RSS (VmHWM);
#   messages per read: the windowed messages over the times the peer saw the
#     client's read bytes grow (at least the messages a read took, on average).
# Then each program's start-up time to a drawn window and its RSS a second
# after (QuilletClient, QuilletServer, HexChat, iptux; iptux in a network
# namespace of its own with only loopback, as it announces itself to the LAN).
#
# FLOOD_COUNT (100000), FLOOD_TAIL (60), FLOOD_WINDOW (32; a list such as
# "1 32" runs each in every round), ROUNDS (3), KEYS (100), RUN_LIMIT_SECS
# (300, each run's bound). Builds into
# $QUILLET_BENCH_BUILD_DIR (build-bench) as CLIENTVS_BUILD_TYPE (Release) and
# writes the table to clientvs-results.md there, raw lines beside it. Not part
# of ./test.sh; run it on an otherwise idle machine.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
QUILLET_BUILD_DIR="${QUILLET_BENCH_BUILD_DIR:-$ROOT/build-bench}"
# shellcheck source=../scripts/setup.sh
source "$ROOT/scripts/setup.sh"
COUNT="${FLOOD_COUNT:-100000}"
TAIL="${FLOOD_TAIL:-60}"
# shellcheck disable=SC2206
WINDOWS=(${FLOOD_WINDOW:-32})
ROUNDS="${ROUNDS:-3}"
KEYS="${KEYS:-100}"
LIMIT="${RUN_LIMIT_SECS:-300}"

install_missing "${RUN_PACKAGES[@]}" xvfb openbox x11-utils xdotool libx11-dev libxtst-dev hexchat ngircd iptux \
  iproute2 util-linux procps >&2
configure_project -DCMAKE_BUILD_TYPE="${CLIENTVS_BUILD_TYPE:-Release}" >/dev/null
timeout 900 cmake --build "$BUILD_DIR" -j "$(nproc)" --target QuilletClient QuilletServer quilletdriver freeport \
  floodpeer xprobe
CLIENT="$BUILD_DIR/client/QuilletClient"
SERVER="$BUILD_DIR/server/QuilletServer"
DRIVER="$BUILD_DIR/tests/quilletdriver"
PEER="$BUILD_DIR/bench/floodpeer"
PROBE="$BUILD_DIR/bench/xprobe"
OUT="$BUILD_DIR/clientvs-results.md"
RAW="$BUILD_DIR/clientvs-raw.txt"

# A desktop of the bench's own: display, window manager, home and config dirs.
# shellcheck source=../tests/e2e/session.sh
source "$ROOT/tests/e2e/session.sh"
session_start
export QT_QPA_PLATFORM=xcb NO_AT_BRIDGE=1 QT_LINUX_ACCESSIBILITY_ALWAYS_ON=0
unset DBUS_SESSION_BUS_ADDRESS
# HexChat will not run as root; every program watched runs as the same
# unprivileged user then, in directories it may write.
AS=()
if [ "$(id -u)" -eq 0 ]; then
  AS=(setpriv --reuid=65534 --regid=65534 --clear-groups env HOME="$HOME" XDG_CONFIG_HOME="$XDG_CONFIG_HOME"
    XDG_DATA_HOME="$XDG_DATA_HOME" XDG_CACHE_HOME="$XDG_CACHE_HOME" XDG_RUNTIME_DIR="$WORK/run-user")
  mkdir -p "$WORK/run-user" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
  chown 65534:65534 "$WORK/run-user"
  chmod 700 "$WORK/run-user"
  chmod 755 "$WORK"
  chmod -R a+rwX "$HOME"
fi
: >"$RAW"

RUN_PIDS=()
stop_run() {
  local pid
  for pid in "${RUN_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${RUN_PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  RUN_PIDS=()
}
trap 'stop_run; [ -z "${CLIENTVS_KEEP:-}" ] || { echo "kept $WORK" >&2; WORK=/nonexistent; }; session_cleanup' EXIT
trap 'exit 130' INT TERM

wait_line() { # FILE PREFIX SECS
  local i
  for ((i = 0; i < $3 * 20; i++)); do
    grep -q "^$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "no \"$2\" in $1 within $3 s" >&2
  tail -5 "$1" "${1%.out}.err" >&2 2>/dev/null || true
  return 1
}
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
status_kib() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
field() { sed -n "s/.* $2=\([^ ]*\).*/\1/p" <<<" $1"; }
TICK=$(getconf CLK_TCK)

# Starts a program under the probe; sets APID, AWIN, AMS.
start_probed() { # NAME LOG PROGRAM ARGS...
  local name="$1" log="$2" line
  shift 2
  local as=("${AS[@]}")
  [ -z "${NOAS:-}" ] || as=()
  line=$("$PROBE" start 30000 "$name" "${as[@]}" "$@" 2>"$log.probe") || { cat "$log.probe" >&2; return 1; }
  APID=$(awk '{ print $2 }' <<<"$line")
  AWIN=$(awk '{ print $4 }' <<<"$line")
  AMS=$(awk '{ print $6 }' <<<"$line")
  RUN_PIDS+=("$APID")
}

# One run: KIND (quillet|hexchat), SENDERS, WINDOW; appends a result line to $RAW.
run_flood() {
  local kind="$1" senders="$2" window="$3" dir port line region x y w h gone taken shown keys target reads frame extra
  dir="$(mktemp -d "$WORK/$kind-$senders-$window.XXXX")"
  chmod a+rwx "$dir"
  port=$("$BUILD_DIR/tests/freeport" -w $$)
  if [ "$kind" = quillet ]; then
    (cd "$dir" && exec env QT_QPA_PLATFORM=offscreen "$DRIVER" "$port" >"$dir/server.out" 2>"$dir/server.err") &
    RUN_PIDS+=($!)
    wait_line "$dir/server.out" ready 30
    printf 'ip=127.0.0.1\r\nport=%s\r\n' "$port" >"$dir/server.txt"
    pushd "$dir" >/dev/null
    start_probed "Quillet Client" "$dir/client" "$CLIENT"
    popd >/dev/null
    # The focus is on Connect once the address is filled in; then Tab to the roster and the message input.
    xdotool key --window "$AWIN" Return
    target=127.0.0.1
  else
    mkdir -p "$dir/ngircd" "$dir/hexchat"
    chmod a+rwx "$dir/hexchat"
    cat >"$dir/ngircd/ngircd.conf" <<EOF
[Global]
Name = bench.example
Info = bench
Listen = 127.0.0.1
Ports = $port
MotdPhrase = bench
[Limits]
MaxConnectionsIP = 0
MaxJoins = 0
MaxPenaltyTime = 0
PingTimeout = 600
PongTimeout = 600
[Options]
DNS = no
Ident = no
PAM = no
[Channel]
Name = #flood
Modes = n
EOF
    ngircd -n -f "$dir/ngircd/ngircd.conf" >"$dir/ngircd.out" 2>&1 &
    RUN_PIDS+=($!)
    for _ in $(seq 100); do ss -ltnH "( sport = :$port )" | grep -q . && break; sleep 0.05; done
    cat >"$dir/hexchat/hexchat.conf" <<EOF
version = 2.16.1
irc_nick1 = viewer
irc_nick2 = viewer_
irc_nick3 = viewer__
irc_user_name = viewer
irc_real_name = viewer
gui_slist_skip = 1
gui_join_dialog = 0
gui_ulist_hide = 1
gui_quit_dialog = 0
gui_tray = 0
gui_win_width = 1160
gui_win_height = 480
gui_win_save = 0
stamp_text = 0
irc_logging = 0
text_replay = 0
input_spell = 0
EOF
    cat >"$dir/hexchat/servlist.conf" <<EOF
v=2.16.1

N=Bench
E=UTF-8 (Unicode)
F=10
D=0
S=127.0.0.1/$port
J=#flood

EOF
    printf 'gtk-cursor-blink = 0\n' >"$HOME/.gtkrc-2.0"
    start_probed "HexChat" "$dir/client" hexchat --no-plugins -d "$dir/hexchat"
    target="#flood"
  fi
  : >"$dir/peer.out"
  local mode=quillet
  [ "$kind" = hexchat ] && mode=irc
  "$PEER" "$mode" "$port" "$APID" "$target" "$senders" "$COUNT" "$TAIL" "$dir/go" "$window" >"$dir/peer.out" \
    2>"$dir/peer.err" &
  local peer=$!
  RUN_PIDS+=("$peer")
  wait_line "$dir/peer.out" warm 60
  [ "$kind" = quillet ] && xdotool key --window "$AWIN" Tab Tab
  "$PROBE" settle "$AWIN" 10000
  "$PROBE" grab "$AWIN" "$dir/warm.img"
  region=$("$PROBE" keyregion "$AWIN" 3000)
  read -r x y w h <<<"$region"
  # The line the keys change: as wide as the window, as high as the change.
  "$PROBE" settle "$AWIN" 10000
  local width
  width=$(xwininfo -id "$AWIN" | awk '/Width:/ { print $2 }')
  # The message area: from the top of the window down to the input, its right
  # edge (the scroll bar, whose thumb shrinks as the text grows) left out.
  # Quillet's stands right of the roster, which loses the peers when they leave.
  local areaLeft=$((width * 52 / 100)) areaBottom=$((y - 8)) areaRight=$((width - 40))
  [ "$kind" = hexchat ] && areaLeft=0 areaRight=$((width * 3 / 4))
  local cpu0
  cpu0=$(cpu_ticks "$APID")
  touch "$dir/go"
  wait_line "$dir/peer.out" flooding 10
  "$PROBE" keys "$AWIN" 0 $((y - 2)) "$width" $((h + 4)) "$KEYS" 50 >"$dir/keys.out" &
  local keyer=$!
  wait_line "$dir/peer.out" taken "$LIMIT"
  taken=$(sed -n 's/^taken //p' "$dir/peer.out")
  reads=$(sed -n "s/^reads \([0-9]*\).*/\1/p" "$dir/peer.out")
  frame=$(sed -n 's/^warm frame=//p' "$dir/peer.out")
  extra=$(sed -n "s/^reads .* extra //p" "$dir/peer.out")
  shown=$("$PROBE" waitsame "$AWIN" "$dir/warm.img" "$areaLeft" 30 $((areaRight - areaLeft)) \
    $((areaBottom - 30)) 60000 | awk '{ print $2 }') ||
    { [ -z "${CLIENTVS_DEBUG:-}" ] || cp "$dir"/warm.img* "$CLIENTVS_DEBUG/"; return 1; }
  local cpu1
  cpu1=$(cpu_ticks "$APID")
  rm -f "$dir/go"
  wait "$keyer"
  keys=$(cat "$dir/keys.out")
  local ms seconds
  ms=$(awk -v a="$taken" -v b="$shown" 'BEGIN { print a + b }')
  line="$kind senders=$senders window=$window count=$COUNT tail=$TAIL frame=$frame extra=$extra reads=$reads"
  line+=" ms=$ms taken_ms=$taken settle_ms=$shown"
  line+=" cpu_s=$(awk -v t=$((cpu1 - cpu0)) -v k="$TICK" 'BEGIN { printf "%.2f", t / k }')"
  line+=" rss_peak_kib=$(status_kib "$APID" VmHWM) $keys"
  echo "$line" | tee -a "$RAW" >&2
  stop_run
}

# Start-up to a drawn window, and RSS a second later, of one program.
run_startup() { # NAME TITLE PROGRAM ARGS...
  local name="$1" title="$2" dir
  shift 2
  dir="$(mktemp -d "$WORK/start-$name.XXXX")"
  chmod a+rwx "$dir"
  pushd "$dir" >/dev/null
  start_probed "$title" "$dir/log" "$@"
  popd >/dev/null
  sleep 1
  echo "start $name ms=$AMS rss_kib=$(status_kib "$APID" VmRSS)" | tee -a "$RAW" >&2
  stop_run
}

# shellcheck disable=SC2206
RUNS=(${CLIENTVS_RUNS:-quillet:1 hexchat:1 quillet:2 hexchat:2})
for ((round = 0; round < ROUNDS; round++)); do
  for ((i = 0; i < ${#RUNS[@]}; i++)); do
    run=${RUNS[$(((i + round) % ${#RUNS[@]}))]}
    for window in "${WINDOWS[@]}"; do
      echo "round $round: $run, window $window" >&2
      run_flood "${run%:*}" "${run#*:}" "$window"
    done
  done
  startDir="$(mktemp -d "$WORK/startup.XXXX")"
  chmod a+rwx "$startDir"
  for p in client server hexchat iptux; do
    case "$p" in
    client) run_startup client "Quillet Client" "$CLIENT" ;;
    server) run_startup server "Quillet Server" "$SERVER" ;;
    hexchat)
      mkdir -p "$startDir/hexchat"
      chmod a+rwx "$startDir/hexchat"
      printf 'gui_slist_skip = 1\ngui_join_dialog = 0\nirc_nick1 = viewer\n' >"$startDir/hexchat/hexchat.conf"
      run_startup hexchat HexChat hexchat --no-plugins -d "$startDir/hexchat"
      ;;
    iptux) NOAS=1 run_startup iptux Iptux unshare -n sh -c 'ip link set lo up && exec "$@"' iptux "${AS[@]}" iptux ;;
    esac
  done
done

# The table: medians over the rounds, and the ratios taken within each round.
COMMIT="${BENCH_COMMIT:-$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)}"
python3 - "$RAW" "$COMMIT" "$(nproc)" "$(cut -d' ' -f1 /proc/loadavg)" >"$OUT" <<'EOF'
import statistics, sys
raw, commit, cores, load = sys.argv[1:5]
runs, starts = [], []
for line in open(raw):
    words = line.split()
    kv = dict(w.split('=', 1) for w in words[1:] if '=' in w)
    if words[0] == 'start':
        starts.append((words[1], kv))
    else:
        runs.append((words[0], kv))
def med(xs):
    return statistics.median(xs) if xs else float('nan')
def values(kind, senders, window, f):
    return [f(kv) for k, kv in runs if k == kind and kv['senders'] == senders and kv.get('window', '1') == window]
rate = lambda kv: int(kv['count']) / (float(kv['ms']) / 1000)
cpu = lambda kv: float(kv['cpu_s']) * 1e6 / int(kv['count'])
per_read = lambda kv: (int(kv['count']) - int(kv['tail'])) / max(int(kv['reads']), 1)
windows = sorted({kv.get('window', '1') for k, kv in runs}, key=int)
print(f"Commit {commit}, {cores} cores, load average {load} before the last run.\n")
print("| Flood | Window | Messages shown/s | CPU per message (µs) | Key → text, median / p90 (ms) | Peak RSS (MiB) "
      "| Messages per read |")
print("|---|---:|---:|---:|---:|---:|---:|")
for window in windows:
    for senders, name in (('1', 'one sender'), ('2', 'two senders in turn')):
        for kind, label in (('quillet', 'QuilletClient'), ('hexchat', 'HexChat on ngIRCd')):
            r = values(kind, senders, window, rate)
            if not r:
                continue
            c = values(kind, senders, window, cpu)
            km = values(kind, senders, window, lambda kv: float(kv['median']))
            kp = values(kind, senders, window, lambda kv: float(kv['p90']))
            rss = values(kind, senders, window, lambda kv: int(kv['rss_peak_kib']) / 1024)
            pr = values(kind, senders, window, per_read)
            print(f"| {label}, {name} | {window} | {med(r):.0f} ({min(r):.0f}–{max(r):.0f}) | {med(c):.1f} | "
                  f"{med(km):.1f} / {med(kp):.1f} | {med(rss):.1f} | {med(pr):.2f} |")
        q = values('quillet', senders, window, rate)
        h = values('hexchat', senders, window, rate)
        qc = values('quillet', senders, window, cpu)
        hc = values('hexchat', senders, window, cpu)
        n = min(len(q), len(h))
        if n:
            rr = [q[i] / h[i] for i in range(n)]
            cr = [qc[i] / hc[i] for i in range(n)]
            print(f"| Quillet/HexChat, {name} | {window} | {med(rr):.2f} ({min(rr):.2f}–{max(rr):.2f}) | "
                  f"{med(cr):.2f} ({min(cr):.2f}–{max(cr):.2f}) | | | |")
print()
print("| Program | Start-up to a drawn window (ms) | RSS a second later (MiB) |")
print("|---|---:|---:|")
for name, label in (('client', 'QuilletClient'), ('server', 'QuilletServer'), ('hexchat', 'HexChat'),
                    ('iptux', 'iptux')):
    ms = [float(kv['ms']) for n, kv in starts if n == name]
    rss = [int(kv['rss_kib']) / 1024 for n, kv in starts if n == name]
    if ms:
        print(f"| {label} | {med(ms):.0f} ({min(ms):.0f}–{max(ms):.0f}) | {med(rss):.1f} |")
EOF
cat "$OUT"
