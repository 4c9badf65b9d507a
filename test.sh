#!/usr/bin/env bash
# Installs what is needed, builds everything (the benchmarks included, also in
# a folder that ./run.sh configured without them) and runs every test.
#   ./test.sh [build-dir] [extra cmake options...]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$here/scripts/setup.sh"
build="${1:-$here/build}"
shift || true
cmake -S "$here" -B "$build" -G Ninja -DZX_BENCH=ON "$@" >/dev/null
cmake --build "$build"
jobs="$(nproc)"
cd "$build"
# The tests never use the desktop's display: those that need one start their
# own Xvfb (the build files unset DISPLAY for each test as well).
unset DISPLAY WAYLAND_DISPLAY
status=0
ctest --output-on-failure -j "$jobs" --timeout 600 || status=$?
if [ "$status" -ne 0 ]; then
  # The failures again, in brief, where the end of a long log shows them.
  python3 "$here/scripts/failure_digest.py" "$build" || true
fi
exit "$status"
