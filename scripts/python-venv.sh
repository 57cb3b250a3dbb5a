#!/usr/bin/env bash
# Makes a virtual environment of Debian's Python at DIR (made if missing, reused if there) and
# installs the Python package from python/ into it, showing each C++ file of the extension as it
# is compiled. Debian's Python refuses packages installed by pip outside a virtual environment
# (PEP 668: "externally-managed-environment"), with --user too; this environment sees Debian's
# own packages (--system-site-packages), so pybind11, setuptools and NumPy come from
# scripts/install-deps.sh --python and nothing is fetched from a package index.
# Usage: bash scripts/python-venv.sh DIR
set -euo pipefail
if [[ $# -ne 1 || $1 == -* ]]; then
  echo "usage: bash scripts/python-venv.sh DIR   (the virtual environment, e.g. .venv)" >&2
  exit 2
fi
venv=$(realpath -m -- "$1")
root=$(cd "$(dirname "$0")/.." && pwd)
python=/usr/bin/python3  # Debian's, whatever else comes first on the PATH

for module in venv ensurepip pybind11 numpy setuptools; do
  "$python" -c "import $module" 2>/dev/null || {
    echo "python-venv: Debian's Python lacks the module $module: run" \
      "bash scripts/install-deps.sh --python first" >&2
    exit 1
  }
done

if [[ ! -x $venv/bin/python ]]; then
  echo "python-venv: making the virtual environment $venv"
  "$python" -m venv --system-site-packages "$venv"
fi

# pip keeps a build's output to itself unless asked for all of it (-v): all of it goes to a log,
# and the lines setup.py marks as progress to the terminal. When pip fails, the compiler's first
# error is shown (or the end of pip's output), and the log is kept.
log=$(mktemp --tmpdir gyrovane-pip.XXXXXX.log)
echo "python-venv: installing the package gyrovane from $root/python"
if ! "$venv/bin/python" -m pip install -v --no-build-isolation --no-index \
  --disable-pip-version-check "$root/python" 2>&1 |
  tee "$log" | sed -un 's/^.*gyrovane-build: /python-venv: /p'; then
  first=$(grep -n -m1 -E ': (fatal )?error:' "$log" | cut -d: -f1 || true)
  if [[ -n $first ]]; then
    sed -n "$((first > 3 ? first - 3 : 1)),$((first + 15))p" "$log" | grep -v '^ *x86_64-linux-gnu-g' >&2
  else
    tail -n 40 "$log" >&2
  fi
  echo "python-venv: pip could not install the package; all its output is in $log" >&2
  exit 1
fi
rm -f "$log"

version=$("$venv/bin/python" -c 'import gyrovane; print(gyrovane.__version__)')
echo "python-venv: gyrovane $version is installed in $venv:" \
  "run $venv/bin/python, or '. $venv/bin/activate' for python"
