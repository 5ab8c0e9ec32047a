"""tovik-app as a user starts it, inside a private D-Bus session under Xvfb:
without a display it stops and says where it runs and how to test without
one; without a tray host it stops and says how to get one; with a tray host (our
stand-in) its icon registers and shows on light and dark bars alike, the
exported menu has its seven entries, Activate toggles the panel and "Quit
Tovik" ends it with status 0.

    /usr/bin/python3 program_test.py PATH/TO/tovik-app
"""
import os
import queue
import re
import subprocess
import sys
import tempfile
import threading
import time

from gi.repository import Gio, GLib

APP = sys.argv[1]
HERE = os.path.dirname(os.path.abspath(__file__))
failures = []

# The longest any one wait takes before its check fails, in seconds:
# generous, since a loaded machine may take seconds where a quiet one takes
# milliseconds. A passing run never waits this long.
PATIENCE = 60


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


def wait_for(predicate, seconds=PATIENCE):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    return predicate()


def line_reader(stream):
    """A function giving the next line of STREAM, or "" when none comes in
    the seconds it is given: a wait that always ends."""
    lines = queue.Queue()

    def pump():
        for line in stream:
            lines.put(line)

    threading.Thread(target=pump, daemon=True).start()

    def next_line(seconds):
        try:
            return lines.get(timeout=seconds)
        except queue.Empty:
            return ""

    return next_line


def start_app(state_dir, output=subprocess.PIPE, display=None):
    """OUTPUT: where the program writes; a file when nothing reads the
    program's output while it runs, so a full pipe never stalls it. DISPLAY,
    when given, replaces the session's DISPLAY and WAYLAND_DISPLAY (None
    leaves a variable unset)."""
    env = dict(os.environ, TOVIK_STATE_DIR=state_dir)
    if display is not None:
        for name, value in display.items():
            env.pop(name, None)
            if value is not None:
                env[name] = value
    return subprocess.Popen([APP], stdout=output, stderr=output, env=env, text=True)


def finish(app):
    """The program's status and standard error once it has ended by itself."""
    try:
        _, err = app.communicate(timeout=PATIENCE)
    except subprocess.TimeoutExpired:
        app.kill()
        _, err = app.communicate()
    return app.returncode, err


def panel_viewable():
    """Whether the 384 x 540 panel window is mapped on the X screen."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    for line in tree.splitlines():
        match = re.match(r"\s*(0x[0-9a-f]+) \"Tovik\".*\s384x540\+", line)
        if not match:
            continue
        info = subprocess.run(["xwininfo", "-id", match.group(1)], capture_output=True, text=True).stdout
        if "IsViewable" in info:
            return True
    return False


def contrast(one, other):
    """The contrast ratio of two sRGB colours (WCAG 2.1)."""
    def luminance(colour):
        def linear(value):
            v = value / 255
            return v / 12.92 if v <= 0.04045 else ((v + 0.055) / 1.055) ** 2.4
        r, g, b = (linear(v) for v in colour)
        return 0.2126 * r + 0.7152 * g + 0.0722 * b
    high, low = sorted((luminance(one), luminance(other)), reverse=True)
    return (high + 0.05) / (low + 0.05)


def share_standing_out(pixmap, bar):
    """Of the icon's pixels that are not fully transparent, the share that
    keeps 3:1 contrast with a bar of colour BAR once drawn over it. PIXMAP is
    one (width, height, ARGB32 bytes in network order) of IconPixmap."""
    _, _, data = pixmap
    seen = standing_out = 0
    for at in range(0, len(data), 4):
        alpha, colour = data[at], data[at + 1:at + 4]
        if alpha == 0:
            continue
        drawn = [(c * alpha + b * (255 - alpha)) / 255 for c, b in zip(colour, bar)]
        seen += 1
        standing_out += contrast(drawn, bar) >= 3
    return standing_out / seen if seen else 0


# A tray host shows the pixmap as it is, on the bar's own colour: Adwaita's
# light bar and a dark one such as Xfce's default.
BARS = {"light": (0xf6, 0xf5, 0xf4), "dark": (0x35, 0x35, 0x35)}

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)


def call(name, path, interface, method, params):
    return bus.call_sync(name, path, interface, method, params, None, Gio.DBusCallFlags.NONE,
                         PATIENCE * 1000, None)


# Started where no display can be opened (from a terminal over ssh, a
# service): start-up stops, saying where the program runs and how to run the
# tests instead.
NO_DISPLAY = {
    "no display at all": {"DISPLAY": None, "WAYLAND_DISPLAY": None},
    "an X display that is not there": {"DISPLAY": ":65001", "WAYLAND_DISPLAY": None},
    "a Wayland display that is not there": {"DISPLAY": None, "WAYLAND_DISPLAY": "tovik-test-none"},
}
for what, display in NO_DISPLAY.items():
    with tempfile.TemporaryDirectory() as state:
        status, err = finish(start_app(state, display=display))
        check(status == 101, "with %s the program exits with 101 (got %s)" % (what, status))
        check("cannot open the display" in err and "desktop session that has a tray" in err
              and "bash scripts/test.sh" in err,
              "and says it needs a desktop session and how to run the tests: %r" % err.strip()[-300:])

with tempfile.TemporaryDirectory() as state:
    # No tray host on the bus: start-up stops, saying why and what to do.
    app = start_app(state)
    status, err = finish(app)
    check(status == 101, "without a tray host the program exits with 101 (got %s)" % status)
    check("no tray" in err and "AppIndicator and KStatusNotifierItem" in err,
          "and says the desktop has no tray and how to get one: %r" % err.strip()[-300:])

    watcher = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "sni_watcher.py")],
                               stdout=subprocess.PIPE, text=True)
    try:
        watcher_line = line_reader(watcher.stdout)
        check(watcher_line(PATIENCE).strip() == "ready", "the tray host stand-in owns its name")
        log = open(os.path.join(state, "tovik-app.log"), "w")
        app = start_app(state, log)
        try:
            line = watcher_line(PATIENCE).split()
            if not (len(line) == 3 and line[0] == "registered"):
                check(False, "the icon registers with the tray host")
                raise SystemExit(1)
            check(True, "the icon registers with the tray host")
            item = line[1]

            pixmaps = call(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                           GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "IconPixmap"))).unpack()[0]
            check([p[:2] for p in pixmaps] == [(44, 44)], "the icon is one 44 x 44 pixmap")
            for name, bar in BARS.items():
                share = share_standing_out(pixmaps[0], bar)
                check(share >= 0.4, "the icon stands out from a %s bar: %.0f%% of its pixels at 3:1 or more"
                      % (name, 100 * share))

            layout = call(item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                          GLib.Variant("(iias)", (0, -1, []))).unpack()
            entries = []
            for child in layout[1][2]:
                props = child[1]
                entries.append((child[0], "<%s>" % props["type"] if "type" in props else props.get("label")))
            labels = [label for _, label in entries]
            check(labels == ["Open Tovik", "Settings", "Activity", "<separator>", "Tend now",
                             "<separator>", "Quit Tovik"], "the menu has its seven entries: %r" % labels)

            check(not panel_viewable(), "the panel is hidden at start")
            call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                 GLib.Variant("(ii)", (640, 12)))
            check(wait_for(panel_viewable), "Activate shows the panel")
            call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                 GLib.Variant("(ii)", (640, 12)))
            check(wait_for(lambda: not panel_viewable()), "a second Activate hides it")

            quit_id = entries[-1][0]
            try:
                call(item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                     GLib.Variant("(isvu)", (quit_id, "clicked", GLib.Variant("i", 0), 0)))
            except GLib.Error as error:
                # The program may end before its reply to the click is read;
                # what counts is how it ends.
                if "NoReply" not in str(error):
                    raise
            try:
                app.wait(timeout=PATIENCE)
            except subprocess.TimeoutExpired:
                pass
            check(app.returncode == 0, "\"Quit Tovik\" ends the program with status 0 (got %s)" % app.returncode)
        finally:
            if app.poll() is None:
                app.kill()
                app.wait()
    finally:
        watcher.kill()
        watcher.wait()

if failures:
    print("%d check(s) failed" % len(failures))
    sys.exit(1)
print("all program checks passed")
