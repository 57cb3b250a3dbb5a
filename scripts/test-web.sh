#!/usr/bin/env bash
# The live view in a real browser: builds the command-line host, then drives `gyrovane serve`
# on the simulated sensor through its page in headless Chromium (web/tests/). Each run saves a
# screenshot of the page in build/web-tests/serve.png.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --all
bash scripts/build.sh --target gyrovane
GYROVANE_EXE="$PWD/build/cli/gyrovane" node --test web/tests/*.test.mjs
