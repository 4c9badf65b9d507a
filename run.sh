#!/usr/bin/env bash
# Builds what is needed and runs the host with a start script.
#   ./run.sh [script.py]   (without an argument: examples/hello.py)
# The packages are checked once per build folder (again when scripts/setup.sh
# changes); while something takes long to build, one line says so, and the
# build log is shown only when the build fails. ZX_BUILD_DIR picks the build folder
# (default: build beside this file).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="${ZX_BUILD_DIR:-$here/build}"
setup="${ZX_SETUP:-$here/scripts/setup.sh}"
stamp="$build/.zx-setup-done"
log="$build/run-build.log"
mkdir -p "$build"

if [ ! -f "$stamp" ] || [ "$here/scripts/setup.sh" -nt "$stamp" ]; then
  "$setup"
  touch "$stamp"
fi

# Build quietly; one line when it takes more than a moment, the log only when
# it fails.
{ [ -f "$build/build.ninja" ] || cmake -S "$here" -B "$build" -G Ninja -DZX_BENCH=OFF; } >"$log" 2>&1 &&
  cmake --build "$build" --target zentorix >>"$log" 2>&1 &
builder=$!
for _ in 1 2 3 4 5 6 7 8 9 10; do
  kill -0 "$builder" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$builder" 2>/dev/null; then
  echo "run.sh: building zentorix in $build (the first build takes a few minutes; log: $log)" >&2
fi
if ! wait "$builder"; then
  cat "$log" >&2
  exit 1
fi
# The program itself, started without an argument, runs the script appended to
# its own file; here the default is the example instead.
if [ "$#" -eq 0 ]; then
  set -- "$here/examples/hello.py"
fi
exec "$build/App/zentorix" "$@"
