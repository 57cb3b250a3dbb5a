#!/usr/bin/env bash
# The benchmarks are not tests: this only builds them and runs each once, briefly, so they keep
# working. It asserts nothing about time; it fails only when a benchmark cannot run, the two
# pumps disagree on a stream, the host does not open, stream and time out as it should, or the
# daemon does not serve every client every sensor, or the publishing daemon's batches are not
# acknowledged by the cluster.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DGYROVANE_BENCH=ON \
  -DGYROVANE_TESTS=OFF >/dev/null
cmake --build build-bench -j2 --target gyrovane_bench gyrovane_host_cpu gyrovane_time_bench gyrovane \
  gyrovane_daemon_bench gyrovane_fleet_bench
./build-bench/bench/gyrovane_bench --benchmark_min_time=0.001
./build-bench/bench/gyrovane_host_cpu build-bench/cli/gyrovane 1 2>/dev/null
# Their tables are long: shown only when the benchmark fails, so that the failure says why.
quiet() {
  local out
  out=$("$@") || {
    echo "$out"
    echo "test-bench: $1 failed" >&2
    return 1
  }
}
quiet ./build-bench/bench/gyrovane_time_bench 6
quiet ./build-bench/bench/gyrovane_daemon_bench build-bench/cli/gyrovane 2 0.2
quiet ./build-bench/bench/gyrovane_fleet_bench build-bench/cli/gyrovane 2
