#!/usr/bin/env bash
# Every test: installs what is needed, builds each variant and runs its tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --all
# The hosts stand on the sensor layer and never include one another.
bash scripts/check-layers.sh
# The emulated 32-bit Windows root takes about 20 minutes to make the first time on a machine,
# mostly downloads and package scripts under the emulator: it is made meanwhile, and
# scripts/test-windows32.sh waits for it (or says why it cannot be used here).
bash scripts/wine32-root.sh >/dev/null &

bash scripts/build.sh
ctest --test-dir build --output-on-failure -j2

bash scripts/build.sh --sanitize
ctest --test-dir build-asan --output-on-failure -j2

for extra in scripts/test-*.sh; do
  [[ -e "$extra" ]] || continue
  echo "== $extra"
  bash "$extra"
done
echo "All tests passed."
