#!/usr/bin/env bash
# Builds the benchmarks in build-bench/ (Release) and runs them: the receive pump against the
# literal pump, per decoded record, each case as a ratio measured in the same run; then the CPU
# time of the command-line host process while INSOpen waits and while it streams at the line
# rate through a pseudo-terminal. Arguments go to the pump benchmark, e.g.
#   bash scripts/bench.sh --benchmark_filter=clean
set -euo pipefail
cd "$(dirname "$0")/.."
dpkg-query -W -f='${Status}' libbenchmark-dev 2>/dev/null | grep -q "install ok installed" ||
  bash scripts/install-deps.sh --all

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DGYROVANE_BENCH=ON \
  -DGYROVANE_TESTS=OFF >/dev/null
cmake --build build-bench -j2 --target gyrovane_bench gyrovane_host_cpu gyrovane

# Repetitions in random order, each case's fastest kept: the cost when nothing else disturbs it.
./build-bench/bench/gyrovane_bench --benchmark_repetitions=5 \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true "$@"
echo
./build-bench/bench/gyrovane_host_cpu build-bench/cli/gyrovane 10 2>/dev/null
