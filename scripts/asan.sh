#!/usr/bin/env bash
# Builds brasswick with AddressSanitizer + UndefinedBehaviorSanitizer into ./.venv-asan and
# runs the core unit tests and the pytest suite under it. The core unit tests run with leak
# detection; the pytest suite without, since CPython itself does not free everything at exit
# (leaks there are checked by tests that watch memory in a subprocess).
# BRASSWICK_ASAN_VENV and BRASSWICK_ASAN_BUILD_DIR choose other directories; arguments go to
# pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

venv=${BRASSWICK_ASAN_VENV:-.venv-asan}
build_dir=${BRASSWICK_ASAN_BUILD_DIR:-build/asan}

install_debian_packages
ensure_venv "$venv"
build_module "$venv" -C cmake.define.BRASSWICK_SANITIZE=ON \
  -C cmake.define.BRASSWICK_CORE_TESTS=ON -C cmake.build-type=RelWithDebInfo \
  -C "build-dir=$build_dir"

# Only the tests run under the sanitizer runtimes, not the compiler and build tools. The
# interpreter itself is not instrumented, so the runtimes must be loaded before it.
export LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export PYTHONMALLOC=malloc

check_fresh_import "$venv"
module=$("$venv/bin/python" -c "import brasswick; print(brasswick.__file__)")
if ! readelf -d "$module" | grep "NEEDED.*libasan" >/dev/null; then
  echo "$module is not built with AddressSanitizer" >&2
  exit 1
fi

echo "Running core unit tests under the sanitizers"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:halt_on_error=1" \
  "$build_dir/core/core_tests" --gtest_brief=1
exec "$venv/bin/python" -m pytest -q -p no:cacheprovider "$@"
