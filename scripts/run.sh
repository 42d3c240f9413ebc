#!/usr/bin/env bash
# Installs what building and running korvane needs, builds korvane if anything changed, and
# runs it in the current directory with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh" --korvane
exec "${KORVANE_BUILD_DIR:-$root/build}/korvane" "$@"
