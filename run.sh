#!/usr/bin/env bash
# Builds what is needed and runs the host with a start script.
#   ./run.sh [script.py]   (without an argument: examples/hello.py)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$here/scripts/setup.sh"
build="$here/build"
log="$build/run-build.log"
mkdir -p "$build"
# Build quietly; show the log only when the build fails.
if ! { [ -f "$build/build.ninja" ] || cmake -S "$here" -B "$build" -G Ninja -DZX_BENCH=OFF; } >"$log" 2>&1 ||
   ! cmake --build "$build" --target zentorix >>"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
# The program itself, started without an argument, runs the script appended to
# its own file; here the default is the example instead.
if [ "$#" -eq 0 ]; then
  set -- "$here/examples/hello.py"
fi
exec "$build/App/zentorix" "$@"
