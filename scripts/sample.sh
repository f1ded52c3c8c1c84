#!/usr/bin/env bash
# Installs what is needed, builds the command-line tool and stitches the
# sample pair that it carries. Usage: scripts/sample.sh [output image]
# (default: sample-stitched.png at the top of the source tree; the extension
# picks the format).
set -euo pipefail
output=$(realpath -m "${1:-$(dirname "$0")/../sample-stitched.png}")
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVO_BUILD_TOOLS=ON
cmake --build build --parallel --target tavostitch
build/tools/tavostitch/tavostitch --sample -o "$output"
echo "The stitched sample pair is in $output"
