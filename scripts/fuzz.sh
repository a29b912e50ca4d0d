#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang (ASan + UBSan) and runs them side by
# side, each for the given number of seconds (default 20), from the seed corpus
# in fuzz/corpus.
#   scripts/fuzz.sh [seconds]
# Build dir: $QUILLET_FUZZ_BUILD_DIR, else build-fuzz. New inputs go to
# <build dir>/corpus, crash inputs to <build dir>/artifacts. Exit status is
# non-zero when a harness finds a crash or a broken property.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SECONDS_EACH="${1:-20}"
BUILD="${QUILLET_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
HARNESSES=(serverconfig servercommand clientcommand splitstring)

if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: clang++ not found (scripts/setup.sh installs it)" >&2
  exit 1
fi

mkdir -p "$BUILD"
# Absolute: a harness may change its working directory.
BUILD="$(cd "$BUILD" && pwd)"
if ! cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQUILLET_FUZZ=ON -DQUILLET_TESTS=OFF -DQUILLET_BENCH=OFF >"$BUILD/configure.log" 2>&1; then
  cat "$BUILD/configure.log" >&2
  exit 1
fi
# Only the harnesses: the rest of the project is built by the normal build.
cmake --build "$BUILD" --target fuzzers -j "${#HARNESSES[@]}"

# Smaller quarantine than ASan's 256 MB: these harnesses free a lot, quickly.
export ASAN_OPTIONS="${ASAN_OPTIONS:-quarantine_size_mb=32}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"

# All harnesses at once, one process each (CTest reserves that many processors
# for fuzz_short_run); each writes its own log, shown one after another below.
declare -A pids
stop_all() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap 'stop_all; exit 130' INT TERM
for h in "${HARNESSES[@]}"; do
  corpus="$BUILD/corpus/$h"
  artifacts="$BUILD/artifacts/$h"
  mkdir -p "$corpus" "$artifacts"
  # The first corpus dir takes new inputs; the seeds stay untouched.
  "$BUILD/fuzz/fuzz_$h" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
    -dict="$ROOT/fuzz/quillet.dict" -artifact_prefix="$artifacts/" -print_final_stats=1 \
    "$corpus" "$ROOT/fuzz/corpus/$h" 2>"$BUILD/fuzz_$h.log" &
  pids[$h]=$!
done
echo "== ${#HARNESSES[@]} harnesses side by side, ${SECONDS_EACH}s each"

status=0
for h in "${HARNESSES[@]}"; do
  echo "== fuzz_$h (log: $BUILD/fuzz_$h.log)"
  if ! wait "${pids[$h]}"; then
    status=1
    echo "fuzz_$h FAILED; input kept in $BUILD/artifacts/$h" >&2
    tail -n 40 "$BUILD/fuzz_$h.log" >&2
  fi
  unset "pids[$h]"
  grep -E '^#[0-9]+[[:space:]]+DONE|^stat::(number_of_executed_units|peak_rss_mb)' "$BUILD/fuzz_$h.log" || true
done
exit $status
