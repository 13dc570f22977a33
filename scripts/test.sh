#!/usr/bin/env bash
# Sets everything up (see setup.sh), then runs the whole test suite: the C++ unit tests of the
# core, then the pytest suite.
set -euo pipefail
cd "$(dirname "$0")/.."
BRASSWICK_PIP_ARGS="-C cmake.define.BRASSWICK_CORE_TESTS=ON" bash scripts/setup.sh
found=0
for t in build/cp312-*/core/core_tests; do
  if [ -x "$t" ]; then
    echo "Running core unit tests ($t)"
    ASAN_OPTIONS=detect_leaks=0 "$t" --gtest_brief=1
    found=1
  fi
done
if [ "$found" -eq 0 ]; then
  echo "the build produced no core unit tests (build/cp312-*/core/core_tests)" >&2
  exit 1
fi
exec .venv/bin/python -m pytest -q "$@"
