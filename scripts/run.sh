#!/usr/bin/env bash
# Sets up the machine, builds the release engine and starts it on the sample data.
# Extra arguments go to the engine, e.g. ./scripts/run.sh --frames 300
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
source scripts/common.sh
build_preset release
with_display ./build/release/lumbra --data data/sample "$@"
