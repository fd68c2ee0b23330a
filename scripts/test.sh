#!/usr/bin/env bash
# Sets up the machine, checks the formatting, builds the engine with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test (under a private Xvfb when there is no display).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/check_format.sh
source scripts/common.sh
build_preset sanitize
with_display ctest --preset sanitize -j "$(nproc 2>/dev/null || echo 2)" "$@"
