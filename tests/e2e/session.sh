# Sourced by the end-to-end scripts that start the real client on a desktop of
# their own: a private X display (Xvfb picks a free number) with openbox, and
# a home, runtime and configuration directories of their own, all removed on
# exit with every process started here.
#   require_tools TOOL...   exits 77 (skip) when a tool is missing
#   session_start           sets WORK and DISPLAY, starts the display
#   session_track PID       a process to end on exit

session_pids=()

require_tools() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/setup.sh installs it)"; exit 77; }
  done
  /usr/bin/python3 -c 'import pyatspi, gi; gi.require_version("Gio", "2.0")' 2>/dev/null ||
    { echo "SKIP: python3-pyatspi is not installed"; exit 77; }
}

session_track() { session_pids+=("$1"); }

session_cleanup() {
  local p
  for p in "${session_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}

session_start() {
  WORK="$(mktemp -d)"
  trap session_cleanup EXIT
  export HOME="$WORK/home" XDG_RUNTIME_DIR="$WORK/run" XDG_CONFIG_HOME="$WORK/home/.config"
  export XDG_DATA_HOME="$WORK/home/.local/share" XDG_CACHE_HOME="$WORK/home/.cache"
  mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  Xvfb -displayfd 5 -screen 0 1600x1000x24 -nolisten tcp 5>"$WORK/display" >"$WORK/xvfb.log" 2>&1 &
  session_track $!
  local _
  for _ in $(seq 100); do [ -s "$WORK/display" ] && break; sleep 0.1; done
  [ -s "$WORK/display" ] || { echo "Xvfb did not start"; cat "$WORK/xvfb.log"; exit 1; }
  export DISPLAY=":$(cat "$WORK/display")"
  openbox --sm-disable >"$WORK/openbox.log" 2>&1 &
  session_track $!
  for _ in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window && break; sleep 0.1; done
  export WORK
}
