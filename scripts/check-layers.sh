#!/usr/bin/env bash
# The hosts (cli/: the command line; python/: the Python package; serve/: the live view; daemon/:
# the daemon) stand on the sensor layer and never include one another: nothing outside a host's
# folder includes a file of it, but its own tests, benchmarks and fuzz targets (fuzz/FOLDER_*).
# A program that holds several hosts (the command line with the live view's `serve` and the
# daemon's `daemon`) is put together by linking, through toolkit/'s command table. The libraries
# below the hosts include none of them, and link/ stands on no simulator. Run by scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

status=0
hosts=(cli python serve daemon)
sources=$(git ls-files '*.cpp' '*.h' '*.cc' '*.hpp')
own() {  # FILE FOLDER: the file is the folder's own, or its tests', benchmarks' or fuzzers'
  [[ "$1" == "$2/"* || "$1" == "tests/$2/"* || "$1" == "bench/$2/"* || "$1" == "fuzz/$2_"* ]]
}
for host in "${hosts[@]}"; do
  while IFS= read -r hit; do
    own "${hit%%:*}" "$host" && continue
    echo "check-layers: $hit: only $host/ may include $host/ files" >&2
    status=1
  done < <(grep -HnE "#include \"${host}/" $sources || true)
done
# The links know nothing of the simulator, which is one backend among others.
if grep -HnE '#include "sim/' link/*.cpp link/*.h; then
  echo "check-layers: link/ includes sim/" >&2
  status=1
fi
# The sensor layer, the command-line toolkit, a daemon's client (which serves every host and
# stands beside the daemon, not on it: the protocol's shared facts live in remote/) and the
# fleet's publisher and pull reader (which the daemon and the command line both use) know no host.
for library in sensor toolkit remote fleet; do
  if grep -HnE '#include "(cli|python|serve|daemon)/' "$library"/*.cpp "$library"/*.h; then
    echo "check-layers: $library/ includes a host" >&2
    status=1
  fi
done
[[ $status -eq 0 ]] && echo "check-layers: every host stands on the layers below and includes no other"
exit $status
