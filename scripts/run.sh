#!/usr/bin/env bash
# Installs what is missing, builds, and starts the program a user runs: the
# desktop program tovik-app (it needs a desktop session with a tray).
set -euo pipefail
cd "$(dirname "$0")/.."
# Setting up reports on standard error, as the programs do.
bash scripts/install-deps.sh >&2
bash scripts/build.sh release >&2
if [ -x build-release/app/tovik-app ]; then
  exec build-release/app/tovik-app "$@"
fi
echo "tovik-app was not built (GTK 3 or WebKit2GTK 4.1 missing); starting the tool server instead" >&2
exec build-release/mcp/tovik-mcp "$@"
