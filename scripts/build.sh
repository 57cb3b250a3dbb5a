#!/usr/bin/env bash
# Configures and builds one variant: build/ (optimised, warnings as errors) or, with
# --sanitize, build-asan/ (AddressSanitizer and UndefinedBehaviorSanitizer).
# Further arguments go to the build, e.g. `--target gyrovane`.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ "${1:-}" == "--sanitize" ]]; then
  shift
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DGYROVANE_SANITIZE=ON >/dev/null
  cmake --build build-asan "$@"
else
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build "$@"
fi
