#!/usr/bin/env bash
# Installs what is missing, builds, and starts the program a user runs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh release
if [ -x build-release/mcp/tovik-mcp ]; then
  exec build-release/mcp/tovik-mcp "$@"
fi
echo "built everything in build-release/; no program to start yet"
