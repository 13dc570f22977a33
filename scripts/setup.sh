#!/usr/bin/env bash
# Installs what brasswick needs on a Debian 12 machine that has CPython 3.12, then builds and
# installs the module into ./.venv. Safe to run repeatedly: each step is skipped when done.
# Extra pip options for the build (for example -C cmake.define.X=ON) come from
# BRASSWICK_PIP_ARGS. Any failed step, the build included, fails the command.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh

install_debian_packages
ensure_venv .venv
# shellcheck disable=SC2086  # BRASSWICK_PIP_ARGS holds several options
build_module .venv ${BRASSWICK_PIP_ARGS:-}
check_fresh_import .venv
