#!/usr/bin/env bash
# Browser tests of the desktop program's pages in Debian's headless Chromium:
# each page on its sample data, every control against a fake shell, and the
# three pages together on a running tovik-app-harness (from TOVIK_BIN, the
# release build folder; ../../build-release when unset).
# Screenshots of each page, light and dark, land in screenshots/.
set -euo pipefail
cd "$(dirname "$0")"
[ -d node_modules ] || npm ci --no-audit --no-fund --loglevel=error
exec node --test ./*.test.js
