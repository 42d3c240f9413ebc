#!/usr/bin/env bash
# Installs what is missing, builds if needed, and runs the whole test suite.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=scripts/lib/steps.sh
. "$root/scripts/lib/steps.sh"
"$root/scripts/setup.sh"
# A test that runs long gets a line now and then, naming it, so that the suite is never silent
# for long.
step_watch_tests ctest --test-dir "${KORVANE_BUILD_DIR:-$root/build}" --output-on-failure --parallel "$(nproc)" "$@"
