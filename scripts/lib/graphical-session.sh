# Sourced by scripts/run: the program opens a window, so without a graphical session a build
# would take minutes only to end in "cannot open the display". Say so before anything is built.
# need_graphical_session: returns 0 in a session (DISPLAY or WAYLAND_DISPLAY set), else says why
# on standard error and returns 1.

need_graphical_session() {
  if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    return 0
  fi
  echo "Sonvex Ornit needs a graphical session to open its window, and there is none here:" \
    "neither DISPLAY nor WAYLAND_DISPLAY is set. Run it from a terminal on your desktop." >&2
  return 1
}
