#!/usr/bin/env bash
# Every test: installs what is needed, builds each variant and runs its tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --all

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
