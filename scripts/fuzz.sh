#!/usr/bin/env bash
# The fuzz job, kept out of CI: builds every fuzz target (fuzz/fuzz_*.cpp)
# with clang and libFuzzer, runs them all at once for MINUTES each (one
# process and one thread per target), each on a fresh working copy of its
# committed corpus, then prints per target the executions, the size of the
# corpus it ended with and the crashes it wrote (crash-*, leak-*, timeout-*,
# oom-*). Exit status 1 when any target crashed.
#
# Usage: scripts/fuzz.sh [MINUTES] [TARGET...]   (default 10 minutes, every target)
# TAVO_FUZZ_BUILD names the build directory (default build-fuzz); the
# working copies and crashes go to its fuzzing/<target>/, the build's own
# output to fuzzing/build.log and each target's messages to its log: nothing
# is written outside the build directory, and the terminal shows the summary.
set -euo pipefail
cd "$(dirname "$0")/.."

minutes=${1:-10}
shift || true
if ! [[ $minutes =~ ^[0-9]+$ ]] || [ "$minutes" -eq 0 ]; then
    echo "fuzz.sh: minutes must be a positive whole number, not '$minutes'" >&2
    exit 2
fi
build_dir=${TAVO_FUZZ_BUILD:-build-fuzz}
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for source in fuzz/fuzz_*.cpp; do
        name=${source#fuzz/fuzz_}
        targets+=("${name%.cpp}")
    done
fi

scripts/install-deps.sh
# clang with its sanitizer and libFuzzer runtimes, installed only when missing.
clang_packages=(clang libclang-rt-14-dev)
absent=()
for package in "${clang_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || absent+=("$package")
done
if [ ${#absent[@]} -gt 0 ]; then
    as_root=()
    [ "$(id -u)" -eq 0 ] || as_root=(sudo)
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${absent[@]}"
fi

# The host backend alone: the fuzzers drive it through the test controls,
# and nvcc's host compiler would not take libFuzzer's options.
work_root=$build_dir/fuzzing
mkdir -p "$work_root"
build_log=$work_root/build.log
if ! { cmake -S . -B "$build_dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DTAVO_FUZZ=ON -DTAVO_DEVICE=host &&
        cmake --build "$build_dir" --target "${targets[@]/#/fuzz_}"; } >"$build_log" 2>&1; then
    tail -n 20 "$build_log" >&2
    echo "fuzz.sh: the build failed, its output is in $build_log" >&2
    exit 1
fi
seconds=$((minutes * 60))
pids=()
for target in "${targets[@]}"; do
    work=$work_root/$target
    rm -rf "$work"
    mkdir -p "$work/corpus" "$work/crashes"
    cp fuzz/corpus/"$target"/* "$work/corpus/" 2>/dev/null || true
    options=(-max_total_time="$seconds" -timeout=30 -print_final_stats=1 -artifact_prefix="$work/crashes/")
    if [ -f fuzz/"$target".dict ]; then
        options+=(-dict=fuzz/"$target".dict)
    fi
    OMP_NUM_THREADS=1 QT_QPA_PLATFORM=offscreen QT_QPA_PLATFORMTHEME= \
        "$build_dir/fuzz/fuzz_$target" "${options[@]}" "$work/corpus" >"$work/log" 2>&1 &
    pids+=($!)
done
echo "fuzzing ${targets[*]} for $minutes min each, logs in $work_root/<target>/log"
for pid in "${pids[@]}"; do
    wait "$pid" || true
done

crashed=0
printf '%-16s %12s %8s %8s\n' target executions corpus crashes
for target in "${targets[@]}"; do
    work=$work_root/$target
    # The final statistics, or the last status line when the run was cut short.
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n 1)
    if [ -z "$executions" ]; then
        executions=$(sed -n 's/^#\([0-9]*\).*/\1/p' "$work/log" | tail -n 1)
    fi
    corpus=$(find "$work/corpus" -type f | wc -l)
    crashes=$(find "$work/crashes" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
    printf '%-16s %12s %8s %8s\n' "$target" "${executions:-?}" "$corpus" "$crashes"
    [ "$crashes" -eq 0 ] || crashed=1
done
if [ "$crashed" -ne 0 ]; then
    echo "crashes written to:"
    find "$work_root"/*/crashes -type f
fi
exit "$crashed"
