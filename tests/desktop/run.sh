#!/usr/bin/env bash
# The desktop program's GTK shell and tray, for real: under Xvfb inside a
# private D-Bus session, with a notification service mock and a tray host
# stand-in of our own. TOVIK_BIN is the build folder (scripts/test.sh sets it).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${TOVIK_BIN:-$here/../../build-release}
app=$bin/app
if [ ! -x "$app/tovik-app" ]; then
  echo "tovik-app was not built (GTK, WebKit or the pages missing): skipped"
  exit 0
fi
shots=${TOVIK_SCREENSHOT_DIR:-$bin/screenshots}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

export HERE="$here" APP="$app" WORK="$work" TOVIK_SCREENSHOT_DIR="$shots"
export WEBKIT_DISABLE_DMABUF_RENDERER=1 NO_AT_BRIDGE=1 GTK_USE_PORTAL=0
export HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

timeout 600 dbus-run-session -- bash -euo pipefail -c '
  /usr/bin/python3 -m dbusmock --template notification_daemon >"$WORK/notifications.log" 2>&1 &
  mock=$!
  trap "kill $mock 2>/dev/null || true" EXIT
  gdbus wait --session --timeout 60 org.freedesktop.Notifications
  failed=0
  screen=(xvfb-run -a -s "-screen 0 1280x900x24")
  echo "-- the shell, its pages and notifications"
  timeout 300 "${screen[@]}" "$APP/app_gtk_shell_test" || failed=1
  echo "-- the tray icon"
  timeout 120 "${screen[@]}" "$APP/app_gtk_tray_test" || failed=1
  echo "-- the program"
  timeout 180 "${screen[@]}" /usr/bin/python3 "$HERE/program_test.py" "$APP/tovik-app" || failed=1
  exit $failed
'
echo "screenshots: $shots"
