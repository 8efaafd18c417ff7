# Sourced by scripts/test and scripts/bench: a private Xvfb display and a
# private PulseAudio daemon (null sink only), so GUI and sound code runs on a
# machine without a desktop.
#
#   start_daemons <private folder> <name for messages>
#       exports DISPLAY, PULSE_SERVER and the PulseAudio runtime folders;
#       returns non-zero (with the daemon's own log on standard error) when
#       one does not start.
#   stop_daemons
#       stops whichever of them runs; call it on every exit path.
daemons_xvfb_pid=""
daemons_pulse_pid=""

start_daemons() {
  local work="$1" who="$2"
  # Xvfb picks a free display and writes its number to the pipe.
  mkfifo "$work/displayfd"
  Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1920x1080x24 3>"$work/displayfd" \
    >"$work/xvfb.log" 2>&1 &
  daemons_xvfb_pid=$!
  # A loaded machine can take long to start it: the wait lasts while the
  # server lives (five minutes at most), not a fixed few seconds.
  local display_num="" fd waited=0
  exec {fd}<"$work/displayfd"
  until read -r -t 1 display_num <&"$fd"; do
    if ! kill -0 "$daemons_xvfb_pid" 2>/dev/null || ((++waited >= 300)); then
      exec {fd}<&-
      echo "$who: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; return 1
    fi
  done
  exec {fd}<&-
  export DISPLAY=":$display_num"

  # PulseAudio with a private runtime folder and only the modules we need.
  mkdir -m 700 -p "$work/pulse"
  export XDG_RUNTIME_DIR="$work/pulse"
  export PULSE_RUNTIME_PATH="$work/pulse"
  export PULSE_STATE_PATH="$work/pulse"
  local pulse_socket="$work/pulse/native"
  HOME="$work/pulse" pulseaudio --daemonize=no -n --exit-idle-time=-1 --disallow-exit \
    --use-pid-file=no --system=no --disable-shm=yes \
    --load="module-null-sink sink_name=test_null" \
    --load="module-native-protocol-unix socket=$pulse_socket auth-anonymous=1" \
    >"$work/pulse.log" 2>&1 &
  daemons_pulse_pid=$!
  # As for Xvfb: waited for while the daemon lives, five minutes at most.
  waited=0
  until [[ -S "$pulse_socket" ]]; do
    if ! kill -0 "$daemons_pulse_pid" 2>/dev/null || ((++waited >= 3000)); then
      echo "$who: pulseaudio did not start" >&2; cat "$work/pulse.log" >&2; return 1
    fi
    sleep 0.1
  done
  export PULSE_SERVER="unix:$pulse_socket"
}

stop_daemons() {
  [[ -n "$daemons_pulse_pid" ]] && kill "$daemons_pulse_pid" 2>/dev/null && wait "$daemons_pulse_pid" 2>/dev/null
  [[ -n "$daemons_xvfb_pid" ]] && kill "$daemons_xvfb_pid" 2>/dev/null && wait "$daemons_xvfb_pid" 2>/dev/null
  daemons_pulse_pid=""
  daemons_xvfb_pid=""
  return 0
}
