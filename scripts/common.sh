# Shared by run.sh and test.sh: configure and build one CMake preset.
# Usage: build_preset PRESET
build_preset() {
  local preset=$1
  local jobs
  jobs=$(nproc 2>/dev/null || echo 2)
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
}

# Runs a command with a display: the current one, or a private Xvfb when there is none.
with_display() {
  if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    "$@"
  else
    xvfb-run --auto-servernum --server-args="-screen 0 1920x1080x24" "$@"
  fi
}
