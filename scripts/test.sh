#!/usr/bin/env bash
# Installs what is needed, builds the library (both backends where CMake finds
# a CUDA compiler, else the host backend; -DTAVO_DEVICE=... picks) and runs
# every test. Usage: scripts/test.sh [build directory] [extra CMake options]
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:-build}
shift || true

scripts/install-deps.sh
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@"
cmake --build "$build_dir" --parallel
ctest --test-dir "$build_dir" --output-on-failure --parallel "$(nproc)"
