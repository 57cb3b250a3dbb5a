#!/usr/bin/env bash
# The hosts are thin adapters on the sensor layer and never include one another: no file outside
# cli/ includes cli/..., none outside python/ includes python/..., none outside serve/ includes
# serve/..., none outside daemon/ includes daemon/... (their own tests in tests/HOST/ aside; the
# command line's `serve` command, cli/serve.cpp, is the one place that puts the live view in a
# program, and its `daemon` command, cli/daemon.cpp, the one that runs the daemon), and link/
# stands on no simulator. Run by scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

status=0
# file-pattern:include-pattern:what may include it
rules=(
  'cli/:^cli/:'
  'python/:^python/:'
  'serve/:^serve/:cli/serve.cpp'
  'daemon/:^daemon/:cli/daemon.cpp'
)
sources=$(git ls-files '*.cpp' '*.h' '*.cc' '*.hpp')
for rule in "${rules[@]}"; do
  IFS=: read -r folder pattern allowed <<<"$rule"
  while IFS= read -r hit; do
    file=${hit%%:*}
    # A host's own tests, benchmarks and fuzz targets (fuzz/HOST_*) may look inside it.
    [[ "$file" == "$folder"* || "$file" == "tests/$folder"* || "$file" == "bench/$folder"* ||
      "$file" == "fuzz/${folder%/}_"* ]] && continue
    [[ -n "$allowed" && "$file" == "$allowed" ]] && continue
    echo "check-layers: $hit: only $folder may include $folder files" >&2
    status=1
  done < <(grep -HnE "#include \"${folder}" $sources || true)
done
# The links know nothing of the simulator, which is one backend among others.
if grep -HnE '#include "sim/' link/*.cpp link/*.h; then
  echo "check-layers: link/ includes sim/" >&2
  status=1
fi
# The sensor layer knows no host.
if grep -HnE '#include "(cli|python|serve|daemon)/' sensor/*.cpp sensor/*.h; then
  echo "check-layers: the sensor layer includes a host" >&2
  status=1
fi
[[ $status -eq 0 ]] && echo "check-layers: every host stands on the sensor layer alone"
exit $status
