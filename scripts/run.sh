#!/usr/bin/env bash
# The main job: builds the command-line host and uses it on the built-in simulated sensor.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh --target gyrovane
./build/cli/gyrovane info --simulate
./build/cli/gyrovane stream --simulate --duration 3
