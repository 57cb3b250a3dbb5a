#!/usr/bin/env bash
# Two kinds of folder stand on the sensor layer. The hosts (cli/, python/) are programs' thin
# adapters: nothing outside a host includes it. The services (serve/: the live view's server;
# daemon/: the daemon) are libraries a host puts into a program: they include no host and not
# each other, and only a host includes them, so a program may put several services together
# (the daemon with its live view) without either knowing of the other. A folder's own tests,
# benchmarks and fuzz targets (fuzz/FOLDER_*) may look inside it. And link/ stands on no
# simulator. Run by scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

status=0
hosts=(cli python)
services=(serve daemon)
sources=$(git ls-files '*.cpp' '*.h' '*.cc' '*.hpp')
own() {  # FILE FOLDER: the file is the folder's own, or its tests', benchmarks' or fuzzers'
  [[ "$1" == "$2/"* || "$1" == "tests/$2/"* || "$1" == "bench/$2/"* || "$1" == "fuzz/$2_"* ]]
}
for folder in "${hosts[@]}" "${services[@]}"; do
  while IFS= read -r hit; do
    file=${hit%%:*}
    own "$file" "$folder" && continue
    if [[ " ${services[*]} " == *" $folder "* ]]; then
      by_host=false
      for host in "${hosts[@]}"; do [[ "$file" == "$host/"* ]] && by_host=true; done
      $by_host && continue
      echo "check-layers: $hit: only a host (${hosts[*]}) may include the service $folder/" >&2
    else
      echo "check-layers: $hit: only $folder/ may include $folder/ files" >&2
    fi
    status=1
  done < <(grep -HnE "#include \"${folder}/" $sources || true)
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
# A daemon's client serves every host and stands beside the daemon, not on it: the protocol's
# shared facts live in remote/, which the daemon includes.
if grep -HnE '#include "(cli|python|serve|daemon)/' remote/*.cpp remote/*.h; then
  echo "check-layers: remote/ includes a host or a service" >&2
  status=1
fi
[[ $status -eq 0 ]] && echo "check-layers: hosts and services stand on the sensor layer alone"
exit $status
