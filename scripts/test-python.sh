#!/usr/bin/env bash
# The Python package's tests: builds what they compare against or run (the command-line host,
# the D2XX stand-in library, the pseudo-terminal sensor), installs the package as the README's
# Python lines do, in a copy of the project in a throw-away folder (a virtual environment of
# Debian's Python, which sees Debian's NumPy and pytest), and runs pytest there.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/build.sh --target gyrovane gyrovane_fake_d2xx gyrovane_pty_sensor

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
bash scripts/check-python-readme.sh "$scratch"

# From the scratch folder, so the tests import the installed package, not python/gyrovane.
cd "$scratch"
GYROVANE_BUILD_DIR="$root/build" "$scratch/venv/bin/python" -m pytest -p no:cacheprovider -q \
  "$root/python/tests" "$@"
