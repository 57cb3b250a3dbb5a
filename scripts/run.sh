#!/usr/bin/env bash
# The main job: builds the command-line host and uses it on the built-in simulated sensor.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The program with its bash completion and man page, so that `cmake --install build` may follow.
bash scripts/build.sh --target gyrovane_tool
./build/cli/gyrovane info --simulate
./build/cli/gyrovane stream --simulate --duration 3
