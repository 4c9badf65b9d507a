#!/usr/bin/env bash
# Builds what is needed and runs the host with a start script.
#   ./run.sh [script.py]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$here/scripts/setup.sh"
build="$here/build"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DZX_BENCH=OFF >/dev/null
fi
cmake --build "$build" --target zentorix >/dev/null
exec "$build/App/zentorix" "$@"
