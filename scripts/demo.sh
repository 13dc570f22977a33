#!/usr/bin/env bash
# Sets everything up (see setup.sh), then runs the quick-start demo. Without OPENAI_BASE_URL /
# OPENAI_API_KEY (or the other BRASSWICK_* settings) it starts the local dev server first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec .venv/bin/python examples/demo.py "$@"
