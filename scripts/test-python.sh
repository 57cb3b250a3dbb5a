#!/usr/bin/env bash
# The Python package's tests: builds what they compare against or run (the command-line host,
# the D2XX stand-in library, the pseudo-terminal sensor), installs the package with pip into a
# throw-away virtual environment on Debian's Python (which sees Debian's NumPy and pytest), and
# runs pytest there.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/build.sh --target gyrovane gyrovane_fake_d2xx gyrovane_pty_sensor

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
/usr/bin/python3 -m venv --system-site-packages "$scratch/venv"
"$scratch/venv/bin/python" -m pip install --quiet --no-build-isolation --no-index \
  --disable-pip-version-check "$root/python"

# From the scratch folder, so the tests import the installed package, not python/gyrovane.
cd "$scratch"
GYROVANE_BUILD_DIR="$root/build" "$scratch/venv/bin/python" -m pytest -p no:cacheprovider -q \
  "$root/python/tests" "$@"
