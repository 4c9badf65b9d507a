#!/usr/bin/env bash
# Builds what is needed and runs the host with a start script.
#   ./run.sh [script.py]   (without an argument: examples/hello.py)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$here/scripts/setup.sh"
build="$here/build"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DZX_BENCH=OFF >/dev/null
fi
cmake --build "$build" --target zentorix >/dev/null
# The program itself, started without an argument, runs the script appended to
# its own file; here the default is the example instead.
if [ "$#" -eq 0 ]; then
  set -- "$here/examples/hello.py"
fi
exec "$build/App/zentorix" "$@"
