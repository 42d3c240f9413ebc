#!/usr/bin/env bash
# Installs what is missing, builds if needed, and runs the whole test suite.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
ctest --test-dir "${KORVANE_BUILD_DIR:-$root/build}" --output-on-failure --parallel "$(nproc)" "$@"
