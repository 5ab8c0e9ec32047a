#!/usr/bin/env bash
# Configures and builds one configuration: "release" (default), "debug" or
# "asan" (AddressSanitizer + UndefinedBehaviorSanitizer), into build-<name>/.
set -euo pipefail
cd "$(dirname "$0")/.."
config=${1:-release}
case "$config" in
  release) flags=(-DCMAKE_BUILD_TYPE=Release) ;;
  debug) flags=(-DCMAKE_BUILD_TYPE=Debug) ;;
  asan) flags=(-DCMAKE_BUILD_TYPE=Debug -DTOVIK_SANITIZE=ON) ;;
  *) echo "unknown configuration: $config" >&2; exit 2 ;;
esac
cmake -S . -B "build-$config" -G Ninja "${flags[@]}" >/dev/null
cmake --build "build-$config"
