#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit tests in a
# normal and a sanitizer build (inside a private D-Bus session with an
# unlocked keyring, for the keychain tests), the end-to-end tests that drive
# the built programs, and the benchmarks in their quick mode.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh
bash scripts/build.sh release
bash scripts/build.sh asan

# npm packages for the end-to-end tests (never committed).
for dir in tests/*/; do
  if [ -f "$dir/package-lock.json" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done

export TOVIK_ROOT="$root"
keyring_home=$(mktemp -d)
trap 'rm -rf "$keyring_home"' EXIT
HOME="$keyring_home" dbus-run-session -- bash -euo pipefail -c '
  printf "tovik-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  export TOVIK_REQUIRE_KEYRING=1
  cd "$TOVIK_ROOT"
  echo "== unit tests (release)"
  ctest --test-dir build-release --output-on-failure -j"$(nproc)"
  echo "== unit tests (address and undefined-behaviour sanitizers)"
  ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan --output-on-failure -j"$(nproc)"
'

for script in tests/*/run.sh; do
  [ -f "$script" ] || continue
  echo "== end-to-end: $script"
  TOVIK_BIN="$root/build-release" bash "$script"
done

echo "== benchmarks (quick mode)"
for bench in build-release/bench/*_bench; do
  [ -x "$bench" ] || continue
  echo "-- $(basename "$bench")"
  TOVIK_BENCH_QUICK=1 "$bench"
done
echo "-- pages_bench"
TOVIK_BENCH_QUICK=1 node bench/pages_bench.mjs
echo "all tests passed"
