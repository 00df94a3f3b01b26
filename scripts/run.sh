#!/usr/bin/env bash
# Installs what is missing, builds, and starts the launcher on its built-in page.
# Extra arguments go to the launcher (for example --url=https://example.org/).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh default
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "no display: starting under xvfb-run" >&2
  exec xvfb-run -a build/bin/launcher "$@"
fi
exec build/bin/launcher "$@"
