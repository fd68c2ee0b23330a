#!/usr/bin/env bash
# Installs every Debian package Lumbra needs to build, run and test.
# Safe to run again: when everything is already present it only checks and returns.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build ccache pkg-config git
  # window, input, audio
  libsdl2-dev
  # Vulkan: loader, headers, validation layers, tools, Mesa's CPU driver (lavapipe)
  libvulkan-dev vulkan-validationlayers vulkan-tools mesa-vulkan-drivers
  # shader compilation, optimisation and reflection
  glslang-dev glslang-tools spirv-tools libspirv-cross-c-shared-dev spirv-cross libshaderc-dev glslc
  # data and math libraries
  liblz4-dev rapidjson-dev libglm-dev libstb-dev
  libtinyobjloader-dev libtinygltf-dev libtinyexr-dev libkissfft-dev
  # Ogg Vorbis encoder for the sound generator tool (the engine itself decodes with stb_vorbis)
  libvorbis-dev
  # physics, ray queries, editor user interface
  libbullet-dev libembree-dev libimgui-dev
  # headless display for tests and for running without a screen
  xvfb xauth
  # tests, benchmarks, synthesized input and the formatting check
  libgtest-dev libgmock-dev googletest libbenchmark-dev xdotool clang-format
)

# The renderer needs the Mesa 25 from bookworm-backports (descriptor indexing in lavapipe).
minimum_mesa_major=25

need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: installing packages needs root; run this script as root (or with sudo)." >&2
    exit 1
  fi
}

all_installed() {
  local missing
  missing=$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${packages[@]}" 2>/dev/null | grep -vc ' installed$' || true)
  [ "$missing" = "0" ] || return 1
  [ "$(dpkg-query -W -f='${Package}\n' "${packages[@]}" 2>/dev/null | wc -l)" -eq "${#packages[@]}" ] || return 1
  local mesa
  mesa=$(dpkg-query -W -f='${Version}' mesa-vulkan-drivers 2>/dev/null || echo 0)
  [ "${mesa%%.*}" -ge "$minimum_mesa_major" ] 2>/dev/null
}

enable_backports() {
  # Add bookworm-backports to the Suites line of the existing Debian source; never a new host.
  local deb822=/etc/apt/sources.list.d/debian.sources
  if [ -f "$deb822" ]; then
    if ! grep -qE '^Suites:.*bookworm-backports' "$deb822"; then
      sed -i -E '/^Suites:/{/(^|[[:space:]])bookworm([[:space:]]|$)/{/bookworm-backports/!s/$/ bookworm-backports/}}' "$deb822"
    fi
    return
  fi
  local list=/etc/apt/sources.list
  if [ -f "$list" ] && ! grep -qE '^deb .* bookworm-backports' "$list"; then
    # One-line format: repeat the main bookworm line with the backports suite.
    local line
    line=$(grep -E '^deb [^ ]+ bookworm( |$)' "$list" | head -n 1 || true)
    if [ -n "$line" ]; then
      echo "${line/ bookworm/ bookworm-backports}" >>"$list"
    fi
  fi
}

pin_backports() {
  # Only Mesa's Vulkan driver and what it needs (libdrm, the Mesa GL pieces SDL2's development
  # package pulls in) come from bookworm-backports; everything else stays at bookworm's versions.
  cat >/etc/apt/preferences.d/lumbra-mesa-backports <<'EOF'
Package: *
Pin: release n=bookworm-backports
Pin-Priority: 100

Package: mesa-* libgl1-mesa-* libglx-mesa0 libegl-mesa0 libgbm1 libgbm-dev libdrm2 libdrm-*
Pin: release n=bookworm-backports
Pin-Priority: 990
EOF
}

if all_installed; then
  echo "setup: all packages present."
  exit 0
fi

need_root
export DEBIAN_FRONTEND=noninteractive
enable_backports
pin_backports
apt-get update -q
# One call: SDL2's development package and the backported Mesa must be resolved together,
# or libgbm/libdrm end up in conflicting versions. The pin above picks the suite per package.
apt-get install -y -q --no-install-recommends "${packages[@]}"

if ! all_installed; then
  echo "setup: some packages are still missing after installation." >&2
  exit 1
fi
echo "setup: done."
