#!/usr/bin/env bash
# Runs the README's Python lines, as they stand there, in a copy of the project under DIR, as a
# new user would from a fresh checkout: the first ```sh block of its "## Python" section. Then
# checks that they printed samples labelled as simulated, and that the virtual environment they
# made imports the package, not the sources beside it, and reads the simulated sensor. Leaves that
# environment as DIR/venv, for scripts/test-python.sh to run the package's tests with, so the
# extension is compiled once.
# Usage: bash scripts/check-python-readme.sh DIR   (an empty scratch folder)
set -euo pipefail
if [[ $# -ne 1 ]]; then
  echo "usage: bash scripts/check-python-readme.sh DIR" >&2
  exit 2
fi
scratch=$(realpath -m -- "$1")
root=$(cd "$(dirname "$0")/.." && pwd)
fail() {
  echo "check-python-readme: $*" >&2
  exit 1
}

lines=$(awk '/^## /{section = ($0 == "## Python")} section && /^```/{if (open) exit; open = /^```sh$/; next}
             section && open' "$root/README.md")
[[ -n $lines ]] || fail "README.md has no \`\`\`sh block in its \"## Python\" section"

# The project's files as a checkout has them (those git tracks, and new ones it does not ignore),
# without the builds, environments and installed npm packages of this one.
project=$scratch/checkout  # not "gyrovane": Python would take the folder for the package
mkdir -p "$project"
(cd "$root" && git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [[ -e $f ]] && printf '%s\0' "$f"; done |
  tar --null -T - -cf - | tar -xf - -C "$project")

echo "check-python-readme: the README's Python lines, in $project:"
sed 's/^/  /' <<<"$lines"
out=$scratch/readme-output
(cd "$project" && bash -euo pipefail -c "$lines") | tee "$out" ||
  fail "the README's Python lines failed"

grep -qxF "# simulated: yes, the built-in simulated sensor: NOT REAL DATA" "$out" ||
  fail "the README's Python lines printed no samples labelled as simulated"
rows=$(grep -cE '^[0-9]+\.[0-9]{6},[0-9]+\.[0-9]{6},[0-9]+(,-?[0-9]+){7}$' "$out" || true)
((rows > 0)) || fail "the README's Python lines printed no sample rows"

venvs=$(find "$project" -name pyvenv.cfg -not -path '*/node_modules/*')
[[ $(wc -l <<<"$venvs") -eq 1 && -n $venvs ]] ||
  fail "the README's Python lines should make one virtual environment, not: ${venvs:-none}"
python=$(dirname "$venvs")/bin/python
# From outside the copy, so that the import finds the installed package only.
(cd "$scratch" && "$python" - "$project" <<'EOF') || fail "the installed package does not work"
import sys
from pathlib import Path

import gyrovane

sources = Path(sys.argv[1]).resolve() / "python"
where = Path(gyrovane.__file__).resolve()
assert sources not in where.parents, f"gyrovane was imported from the sources: {where}"
with gyrovane.open(backend="simulated", virtual_time=True, rate="I100") as sensor:
    assert sensor.info.simulated
    samples = sensor.read(50)
assert len(samples) == 50 and samples["sample"][-1] == 50, samples["sample"]
print(f"check-python-readme: gyrovane {gyrovane.__version__} from {where.parent}: "
      f"{len(samples)} simulated samples read")
EOF
# The environment itself: its interpreter, started through a link of its own, would not know it.
ln -sfn "$(dirname "$venvs")" "$scratch/venv"
