#!/usr/bin/env bash
# Installs what is missing, builds, and starts the program a user runs.
set -euo pipefail
cd "$(dirname "$0")/.."
# Setting up reports on standard error: standard output belongs to the
# program, whose protocol runs over it.
bash scripts/install-deps.sh >&2
bash scripts/build.sh release >&2
if [ -x build-release/mcp/tovik-mcp ]; then
  exec build-release/mcp/tovik-mcp "$@"
fi
echo "built everything in build-release/; no program to start yet" >&2
