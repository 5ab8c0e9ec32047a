#!/usr/bin/env bash
# End-to-end tests of tovik-mcp through the real MCP client. TOVIK_BIN is the
# release build folder; the npm packages come from package-lock.json.
set -euo pipefail
cd "$(dirname "$0")"
: "${TOVIK_BIN:?set TOVIK_BIN to the release build folder}"
[ -d node_modules ] || npm ci --no-audit --no-fund --loglevel=error
exec node --test ./*.test.js
