#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in their own build directory and runs each for a
# bounded time from its seed corpus (copied, so the repository's stays as it is) with its
# dictionary. A crash or a failed check ends the run with an error and leaves the input as
# BUILD/<target>-crash-... for a test case.
# Usage: scripts/fuzz.sh [build directory] [jobs] [seconds per target]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
jobs=${2:-2}
seconds=${3:-30}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
  -DKELVRIN_FUZZ=ON -DKELVRIN_BENCH=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target kelvrin_fuzz

# Absolute paths: the targets work in a directory of their own.
build=$(realpath "$build")
targets="inifile profile apptype ctlproto"

# One target: its own copy of the seed corpus, its log and its exit status in the build directory.
fuzz_one() {
  local target=$1 corpus="$build/corpus/$1" status=0
  rm -f "$build/$target.status"
  rm -rf "$corpus"
  mkdir -p "$corpus"
  cp fuzz/corpus/"$target"/* "$corpus"/
  "$build/fuzz_$target" -max_total_time="$seconds" -timeout=10 -max_len=8192 -dict="fuzz/$target.dict" \
    -artifact_prefix="$build/$target-" -print_final_stats=1 "$corpus" >"$build/$target.log" 2>&1 || status=$?
  echo "$status" >"$build/$target.status"
}

# As many targets at once as there are jobs, each for the whole time.
running=0
for target in $targets; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz_one "$target" &
  running=$((running + 1))
done
wait

failed=0
for target in $targets; do
  echo "fuzz_$target: ${seconds} s"
  # The whole log stays in the build directory; the progress lines of new inputs, and the
  # message boxes of the profile load (lines without a window system), would fill this one.
  grep -v -E '^#[0-9]+[[:space:]]+(NEW|REDUCE)|^"|^fuzz_[a-z]+: ' "$build/$target.log" || true
  if [ "$(cat "$build/$target.status" 2>/dev/null)" != 0 ]; then
    echo "fuzz_$target failed (see $build/$target.log)" >&2
    failed=1
  fi
done
exit "$failed"
