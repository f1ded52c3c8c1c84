#!/usr/bin/env bash
# Builds the benchmarks with OpenCV beside them and runs the side-by-side
# comparison on both input sizes. Usage: scripts/bench.sh [build directory]
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build-bench}

scripts/install-deps.sh
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVO_BUILD_TESTS=OFF
cmake --build "$build_dir" --parallel --target bench_versus_opencv bench_multibandblend
echo "cores: $(nproc)"
for size in 4000x3000 1500x1000; do
    "$build_dir/bench/bench_versus_opencv" "$size"
    echo
done
"$build_dir/bench/bench_multibandblend"
