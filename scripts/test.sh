#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: first the unit tests in the
# ASan + UBSan build (everything that does not need the engine), then all tests of the normal
# build under Xvfb, then the Release build, its Debian package and the installed launcher
# (scripts/package-test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

# Keep caches, dconf and the engine's runtime files of the tests out of the user's home.
export XDG_CACHE_HOME=${XDG_CACHE_HOME:-$PWD/build/.cache}
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d /tmp/launcher-test-runtime.XXXXXX)}
chmod 700 "$XDG_RUNTIME_DIR"
export DBUS_SESSION_BUS_ADDRESS=disabled:
export GTEST_COLOR=no

bash scripts/build.sh asan
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --preset asan -j "$jobs"

bash scripts/build.sh default
mkdir -p "$XDG_CACHE_HOME"
# -noreset: an X server resets when its last client leaves, and a test that connects during
# that moment fails with "cannot open display" (seen when the other job ran no X test).
xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" ctest --preset default -j "$jobs"

# The Release build of everything (warnings as errors), packaged and run as a player would.
bash scripts/package-test.sh
