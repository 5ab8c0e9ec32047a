#!/usr/bin/env bash
# End-to-end tests of tovik-app-harness through its JSON lines. TOVIK_BIN is
# the release build folder.
set -euo pipefail
cd "$(dirname "$0")"
: "${TOVIK_BIN:?set TOVIK_BIN to the release build folder}"
exec node --test ./*.test.mjs
