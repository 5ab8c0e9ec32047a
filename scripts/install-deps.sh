#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Idempotent: packages already present are left alone, and the package lists
# are refreshed once, only when something is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config git ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libre2-dev libicu-dev libsqlite3-dev
  libcurl4-openssl-dev libspdlog-dev libsecret-1-dev libcpp-httplib-dev
  dbus dbus-x11 gnome-keyring
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev libnotify-dev
  libbrotli-dev libssl-dev
  xvfb xauth x11-utils imagemagick python3-dbusmock python3-gi libglib2.0-bin
  chromium fonts-dejavu-core
  nodejs
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node's package manager ships inside some nodejs builds and separately in Debian's.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
