#!/usr/bin/env bash
# Installs what brasswick needs on a Debian 12 machine that has CPython 3.12, then builds and
# installs the module into ./.venv. Safe to run repeatedly: each step is skipped when done.
set -euo pipefail
cd "$(dirname "$0")/.."

DEB_PACKAGES=(build-essential pkg-config ninja-build cmake libcurl4-openssl-dev libssl-dev
              libasio-dev libsimdjson-dev libicu-dev libre2-dev libfmt-dev libgtest-dev)

missing=()
for p in "${DEB_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing Debian packages: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

find_python() {
  local candidates=(python3.12 "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.12*/bin/python3.12
                    /usr/local/bin/python3.12 /usr/bin/python3.12 python3)
  for c in "${candidates[@]}"; do
    if "$c" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' >/dev/null 2>&1; then
      echo "$c"
      return 0
    fi
  done
  return 1
}

if [ ! -x .venv/bin/python ]; then
  PY=$(find_python) || { echo "CPython 3.12 not found (looked for python3.12 and pyenv)" >&2; exit 1; }
  "$PY" -m venv .venv
fi
.venv/bin/python -m pip install -q --disable-pip-version-check --upgrade \
  "scikit-build-core>=0.8" ninja pytest pytest-asyncio 2>&1 | grep -v "^WARNING: Location" || true

echo "Building brasswick..."
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation \
  ${BRASSWICK_PIP_ARGS:-} . 2>&1 | grep -v "^WARNING: Location" || true
.venv/bin/python -c "import brasswick" || { echo "brasswick failed to build or import" >&2; exit 1; }
