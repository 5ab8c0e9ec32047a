#!/usr/bin/env bash
# Installs what is missing, builds what a user runs, and starts it: the
# desktop program tovik-app (it needs a desktop session with a tray).
set -euo pipefail
cd "$(dirname "$0")/.."
# Setting up reports on standard error, as the programs do.
bash scripts/install-deps.sh >&2
# Configured as scripts/build.sh does, but only the programs are built: the
# tests and benchmarks are scripts/test.sh's, and take many times as long.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
# tovik-app is a target only where GTK 3 and WebKit2GTK 4.1 are found.
targets=$(cmake --build build-release --target help)
if grep -qx 'tovik-app: phony' <<<"$targets"; then
  # Said before a build of minutes, not after it.
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "no display: neither DISPLAY nor WAYLAND_DISPLAY is set." >&2
    echo "tovik-app is a desktop program: start it from a desktop session that has a tray (see README)." >&2
    echo "To run every test without a display: bash scripts/test.sh" >&2
    exit 1
  fi
  # tovik-app installs the copy of tovik-mcp built beside it at start.
  cmake --build build-release --target tovik-app tovik-mcp-beside-app >&2
  exec build-release/app/tovik-app "$@"
fi
cmake --build build-release --target tovik-mcp >&2
echo "tovik-app was not built (GTK 3 or WebKit2GTK 4.1 missing); starting the tool server instead" >&2
exec build-release/mcp/tovik-mcp "$@"
