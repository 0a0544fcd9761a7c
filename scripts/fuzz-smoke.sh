#!/usr/bin/env bash
# Builds the fuzz targets with clang in their own build directory and runs
# each one on its seed corpus (fuzz/corpus/<target>) for FUZZ_SECONDS seconds,
# FUZZ_JOBS at a time. A crash, a hang, a sanitizer finding or a broken
# property fails the run; the input is kept in <build>/artifacts/.
# New inputs go to <build>/fuzz-work/<target>, so the seeds stay as committed
# and later runs start from what earlier ones found.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${FUZZ_BUILD:-build-fuzz}
SECONDS_EACH=${FUZZ_SECONDS:-20}
JOBS=${FUZZ_JOBS:-2}

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCORVANTA_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target fuzz_targets

mkdir -p "$BUILD/artifacts"
# The guard takes header blocks of up to 64 KiB: inputs of those two targets
# may be as long, and reach that length from the start (libFuzzer's length
# control would take far longer than a smoke run to grow them from 4 KiB).
length_flags() {
  case $1 in
    hpack | wire_guard) echo "-max_len=70000 -len_control=0" ;;
  esac
}
run_one() {
  local t=$1 work="$BUILD/fuzz-work/$1"
  mkdir -p "$work"
  # shellcheck disable=SC2046
  if "$BUILD/fuzz/fuzz_$t" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
    $(length_flags "$t") -artifact_prefix="$BUILD/artifacts/$t-" "$work" "fuzz/corpus/$t" \
    >"$work.log" 2>&1; then
    echo "fuzz $t: ok ($(grep -o 'cov: [0-9]*' "$work.log" | tail -1))"
  else
    echo "fuzz $t: FAILED, log $work.log"
    grep -A30 -m1 -E '^==[0-9]+==|runtime error|fuzz property broken|ERROR: libFuzzer' "$work.log" || tail -30 "$work.log"
    return 1
  fi
}
export -f run_one length_flags
export BUILD SECONDS_EACH
ls fuzz/corpus | xargs -P "$JOBS" -I{} bash -c 'run_one {}'
