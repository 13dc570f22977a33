#!/usr/bin/env bash
# Builds brasswick with AddressSanitizer + UndefinedBehaviorSanitizer into ./.venv-asan and
# runs the test suite under it. Leak detection is off: CPython itself does not free everything
# at exit; leaks are checked separately by tests that watch memory in a subprocess.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
if [ ! -x .venv-asan/bin/python ]; then
  "$(readlink -f .venv/bin/python)" -m venv .venv-asan
fi
.venv-asan/bin/python -m pip install -q --disable-pip-version-check --upgrade \
  "scikit-build-core>=0.8" ninja pytest pytest-asyncio 2>&1 | grep -v "^WARNING: Location" || true
.venv-asan/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation \
  -C cmake.define.BRASSWICK_SANITIZE=ON -C cmake.build-type=RelWithDebInfo \
  -C build-dir=build/asan . 2>&1 | grep -v "^WARNING: Location" || true
export LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export PYTHONMALLOC=malloc
exec .venv-asan/bin/python -m pytest -q -p no:cacheprovider "$@"
