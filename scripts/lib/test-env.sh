# Sourced by scripts/test (and usable by hand): starts a private PulseAudio server with a null
# sink and a private X display, and exports what the suites need to reach them.
# test_env_start / test_env_stop.

test_env_start() {
  SONVEX_TEST_ENV_DIR=$(mktemp -d /tmp/sonvex-test-env.XXXXXX)
  export SONVEX_TEST_ENV_DIR

  # Sound: a user-mode server of our own in a private runtime directory, so nothing on the
  # machine is touched and nothing else reaches it.
  export XDG_RUNTIME_DIR="$SONVEX_TEST_ENV_DIR/runtime"
  mkdir -p "$XDG_RUNTIME_DIR/pulse" && chmod 700 "$XDG_RUNTIME_DIR"
  export PULSE_RUNTIME_PATH="$XDG_RUNTIME_DIR/pulse"
  export PULSE_SERVER="unix:$PULSE_RUNTIME_PATH/native"
  export HOME_FOR_PULSE="$SONVEX_TEST_ENV_DIR/home"
  mkdir -p "$HOME_FOR_PULSE"
  # Kept off every D-Bus session bus: on a desktop's (or one a display leads to) it would claim the
  # bus's one sound-server name, refused while the desktop's own server holds it.
  env -u DISPLAY DBUS_SESSION_BUS_ADDRESS="unix:path=$SONVEX_TEST_ENV_DIR/no-session-bus" \
    HOME="$HOME_FOR_PULSE" pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit \
    --use-pid-file=no --system=no -n \
    --load="module-native-protocol-unix socket=$PULSE_RUNTIME_PATH/native auth-anonymous=1" \
    --load="module-null-sink sink_name=sonvex_test_sink rate=48000 channels=2" \
    --load="module-always-sink" \
    >"$SONVEX_TEST_ENV_DIR/pulse.log" 2>&1 &
  SONVEX_TEST_PULSE_PID=$!
  export SONVEX_TEST_PULSE_PID
  local i
  for i in $(seq 1 100); do
    pactl info >/dev/null 2>&1 && break
    sleep 0.1
  done
  if ! pactl info >/dev/null 2>&1; then
    echo "test-env: PulseAudio did not start:" >&2
    cat "$SONVEX_TEST_ENV_DIR/pulse.log" >&2
    return 1
  fi
  pactl set-default-sink sonvex_test_sink >/dev/null 2>&1 || true
  export SONVEX_TEST_PULSE=1

  # Display: Xvfb takes the first free display number itself and writes it once it accepts
  # connections, so two test environments started at the same moment never share one.
  local fifo="$SONVEX_TEST_ENV_DIR/display.fifo" d=""
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$fifo" >"$SONVEX_TEST_ENV_DIR/xvfb.log" 2>&1 &
  SONVEX_TEST_XVFB_PID=$!
  export SONVEX_TEST_XVFB_PID
  read -r -t 20 d <"$fifo" || d=""
  if [ -z "$d" ]; then
    echo "test-env: Xvfb did not start:" >&2
    cat "$SONVEX_TEST_ENV_DIR/xvfb.log" >&2
    return 1
  fi
  export DISPLAY=":$d"
  export SONVEX_TEST_DISPLAY=1
  return 0
}

test_env_stop() {
  [ -n "${SONVEX_TEST_XVFB_PID:-}" ] && kill "$SONVEX_TEST_XVFB_PID" 2>/dev/null
  [ -n "${SONVEX_TEST_PULSE_PID:-}" ] && kill "$SONVEX_TEST_PULSE_PID" 2>/dev/null
  wait 2>/dev/null
  [ -n "${SONVEX_TEST_ENV_DIR:-}" ] && rm -rf "$SONVEX_TEST_ENV_DIR"
  return 0
}
