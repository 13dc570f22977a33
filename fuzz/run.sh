#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for FUZZ_SECONDS (default 60).
#   FUZZ_SECONDS=300 FUZZ_TARGETS="json_reader cron" bash fuzz/run.sh
# The checked-in seeds stay as they are: new inputs go to build/fuzz/corpus/<target>, and a
# crash leaves its input in build/fuzz/artifacts/<target>/. fuzz/random_calls.py searches the
# Python surface itself with random typed calls (see its docstring).
set -euo pipefail
cd "$(dirname "$0")/.."

CXX_FUZZ=${CXX_FUZZ:-clang++-16}
SECONDS_EACH=${FUZZ_SECONDS:-60}
TARGETS=${FUZZ_TARGETS:-"sse_lines json_reader json_schema cron template chunker guardrails wire"}
BUILD=build/fuzz

if ! command -v "$CXX_FUZZ" >/dev/null || \
   [ ! -e "$(dirname "$(readlink -f "$(command -v "$CXX_FUZZ")")")/../lib/clang/16/lib/linux/libclang_rt.fuzzer-x86_64.a" ]; then
  apt-get update -qq
  apt-get install -y -qq clang-16 libclang-rt-16-dev >/dev/null
fi

CXX=$CXX_FUZZ cmake -S fuzz -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$BUILD" -j"${FUZZ_JOBS:-2}"

status=0
for t in $TARGETS; do
  mkdir -p "$BUILD/corpus/$t" "$BUILD/artifacts/$t"
  echo "== $t: ${SECONDS_EACH}s"
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
      "$BUILD/fuzz_$t" -max_total_time="$SECONDS_EACH" -max_len=4096 -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$BUILD/artifacts/$t/" \
      "$BUILD/corpus/$t" "fuzz/corpus/$t" 2>"$BUILD/$t.log"; then
    echo "!! $t found a fault: see $BUILD/$t.log and $BUILD/artifacts/$t/"
    status=1
  fi
  grep -E "^stat::number_of_executed_units|^stat::new_units_added" "$BUILD/$t.log" || true
done
exit $status
