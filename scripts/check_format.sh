#!/usr/bin/env bash
# Fails when a tracked C++ source differs from what the repository's .clang-format makes of it.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t sources < <(git ls-files '*.cpp' '*.h')
if ! clang-format --dry-run --Werror "${sources[@]}"; then
  echo "check_format: run 'clang-format -i' on the files above." >&2
  exit 1
fi
echo "check_format: ${#sources[@]} files formatted."
