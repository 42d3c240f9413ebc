#!/usr/bin/env bash
# Installs what is missing, builds if needed, and runs korvane in the current directory
# with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
exec "${KORVANE_BUILD_DIR:-$root/build}/korvane" "$@"
