"""The window's life seen from outside: close-to-hide, the tray, the window state
kept across runs, and ways to quit. The real executable in a real X session with a
window manager, a tray host and a session bus."""

import os
import signal
import struct
import subprocess
import threading
import time
import unittest

from harness import App, PageError, SiteTestCase, wait_for, window_icon_sizes, x_property


def xdo(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True).stdout


def mapped(window):
    out = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True).stdout
    return "Map State: IsViewable" in out


def wm_state(window):
    """Normal, Iconic, or None once the window is withdrawn (hidden)."""
    out = subprocess.run(["xprop", "-id", window, "WM_STATE"], capture_output=True,
                         text=True).stdout
    for state in ("Normal", "Iconic", "Withdrawn"):
        if f"window state: {state}" in out:
            return None if state == "Withdrawn" else state
    return None


def active_window():
    return xdo("getactivewindow").strip()


def net_state(window):
    return x_property(window, "_NET_WM_STATE") or ""


def page_loads(site):
    with site.lock:
        return sum(1 for method, path, _ in site.requests
                   if method == "GET" and path.startswith("/index.html"))


def close_with_wm(window):
    subprocess.run(["xdotool", "windowactivate", "--sync", window, "key", "alt+F4"], check=True)


class CloseToHide(SiteTestCase):
    def test_close_hides_and_the_shortcut_brings_the_same_page_back(self):
        app = self.launch("app_web")
        window = app.window()
        self.site.report("loaded")
        self.site.run("sessionStorage.mark = 'kept'; return 1")
        close_with_wm(window)
        wait_for(lambda: not mapped(window) and wm_state(window) is None,
                 what="the window to be hidden (withdrawn, not only minimized)")
        time.sleep(0.5)  # a process that would end on close has had time to
        self.assertIsNone(app.proc.poll(), "closing the window ended the app")
        self.assertFalse(mapped(window))

        xdo("key", "alt+k")
        wait_for(lambda: mapped(window), what="the shortcut to show the window")
        wait_for(lambda: active_window() == window, what="the shown window to have the focus")
        # The same document: never reloaded, its session state and its driver still there.
        self.assertEqual(self.site.run("return sessionStorage.mark"), "kept")
        self.assertEqual(page_loads(self.site), 1)

        # Closing again works the same way.
        close_with_wm(window)
        wait_for(lambda: not mapped(window), what="the second close to hide the window")
        self.assertIsNone(app.proc.poll())

    def test_fullscreen_close_leaves_fullscreen_then_hides(self):
        app = self.launch("app_web")
        window = app.window()
        self.site.report("loaded")
        subprocess.run(["wmctrl", "-i", "-r", window, "-b", "add,fullscreen"], check=True)
        wait_for(lambda: "_NET_WM_STATE_FULLSCREEN" in net_state(window),
                 what="the window to be in fullscreen")
        close_with_wm(window)
        wait_for(lambda: "_NET_WM_STATE_FULLSCREEN" not in net_state(window),
                 what="the close to leave fullscreen")
        left = time.monotonic()
        self.assertTrue(mapped(window), "hidden before leaving fullscreen had been waited for")
        wait_for(lambda: not mapped(window) and wm_state(window) is None,
                 what="the window to be hidden after the wait")
        # The window stayed for the 900 ms wait (less the time it took us to see fullscreen go).
        self.assertGreaterEqual(time.monotonic() - left, 0.6)
        self.assertIsNone(app.proc.poll())


STATE = ".config/com.wovo.e2e/.window-state"
ENTRY = struct.Struct("<ddiiiiBBBB")


def read_state(home):
    """{label: (width, height, x, y, previous_x, previous_y, maximized, visible, decorated,
    fullscreen)} from the file as the documented format reads, or None."""
    try:
        with open(os.path.join(home, STATE), "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return None
    (count,) = struct.unpack_from("<Q", data)
    at, states = 8, {}
    for _ in range(count):
        (length,) = struct.unpack_from("<Q", data, at)
        label = data[at + 8:at + 8 + length].decode("utf-8")
        at += 8 + length
        states[label] = ENTRY.unpack_from(data, at)
        at += ENTRY.size
    assert at == len(data), "bytes after the last entry"
    return states


def write_state(home, label, fields, booleans=None, more=b""):
    """One entry, or more: `more` is a further entry's bytes (the count says two then)."""
    os.makedirs(os.path.dirname(os.path.join(home, STATE)), exist_ok=True)
    label = label if isinstance(label, bytes) else label.encode()
    entry = struct.pack("<ddiiii", *fields[:6]) + bytes(booleans or fields[6:])
    with open(os.path.join(home, STATE), "wb") as f:
        f.write(struct.pack("<QQ", 2 if more else 1, len(label)) + label + entry + more)


def entry_bytes(label, fields):
    return struct.pack("<Q", len(label)) + label + struct.pack("<ddiiii", *fields[:6]) + bytes(
        fields[6:])


def geometry(window):
    """(x, y, width, height) of the window's inner area on the screen."""
    out = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True).stdout
    fields = dict(line.strip().split(":", 1) for line in out.splitlines() if ":" in line)
    return tuple(int(fields[k].strip()) for k in ("Absolute upper-left X", "Absolute upper-left Y",
                                                  "Width", "Height"))


def ended(app, timeout=30):
    """The app's exit status once it has ended by itself."""
    try:
        return app.proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        raise AssertionError("the app kept running")


class WindowState(SiteTestCase):
    def start(self, name="app_web", home=None, env=None):
        app = self.launch(name, home=home, env=env)
        window = app.window()
        self.site.report("loaded")
        return app, window

    def quit(self, app, how=signal.SIGTERM):
        app.proc.send_signal(how)
        self.assertEqual(ended(app), 0)

    def test_first_run_writes_the_56_byte_file_for_wovo(self):
        app, window = self.start()
        self.quit(app)
        with open(os.path.join(app.home, STATE), "rb") as f:
            self.assertEqual(len(f.read()), 56)
        state = read_state(app.home)["wovo"]
        self.assertEqual(state[:2], (900.0, 600.0))
        self.assertEqual(state[6:], (0, 1, 1, 0))

    def test_moved_and_resized_window_comes_back_the_same(self):
        for scale in ("1", "2"):
            with self.subTest(GDK_SCALE=scale):
                env = {"GDK_SCALE": scale}
                app, window = self.start(env=env)
                subprocess.run(["xdotool", "windowsize", "--sync", window, "700", "500"], check=True)
                subprocess.run(["xdotool", "windowmove", "--sync", window, "334", "222"], check=True)
                wait_for(lambda: geometry(window)[2:] == (700, 500), what="the new size")
                before = geometry(window)
                self.quit(app)
                state = read_state(app.home)["wovo"]
                # Sizes in logical units, positions in physical pixels (even ones, so that both
                # scales can place them exactly).
                self.assertEqual(state[:2], (700 / int(scale), 500 / int(scale)))
                again, window = self.start(home=app.home, env=env)
                self.assertEqual(geometry(window), before)
                self.quit(again)

    def test_maximized_window_comes_back_maximized_with_its_old_size_below(self):
        app, window = self.start()
        subprocess.run(["xdotool", "windowsize", "--sync", window, "640", "480"], check=True)
        wait_for(lambda: geometry(window)[2:] == (640, 480), what="the new size")
        # A resize alone is not taken into the state; a close request takes it.
        close_with_wm(window)
        wait_for(lambda: not mapped(window), what="the close to hide the window")
        xdo("key", "alt+k")
        wait_for(lambda: mapped(window), what="the shortcut to show the window")
        subprocess.run(["wmctrl", "-i", "-r", window, "-b", "add,maximized_vert,maximized_horz"],
                       check=True)
        wait_for(lambda: "_NET_WM_STATE_MAXIMIZED_HORZ" in net_state(window),
                 what="the window to be maximized")
        self.quit(app)
        self.assertEqual(read_state(app.home)["wovo"][:2], (640.0, 480.0))
        self.assertEqual(read_state(app.home)["wovo"][6], 1)
        again, window = self.start(home=app.home)
        wait_for(lambda: "_NET_WM_STATE_MAXIMIZED_HORZ" in net_state(window),
                 what="the window to come back maximized")
        subprocess.run(["wmctrl", "-i", "-r", window, "-b", "remove,maximized_vert,maximized_horz"],
                       check=True)
        wait_for(lambda: geometry(window)[2:] == (640, 480),
                 what="the size from before the maximize")

    def test_unusable_files_are_ignored(self):
        cases = [
            ("boolean byte 2", lambda home: write_state(home, "wovo", (700, 500, 10, 10, 0, 0),
                                                         (0, 2, 1, 0))),
            ("cut short", lambda home: os.truncate(os.path.join(home, STATE), 40)),
            ("a second label not UTF-8", lambda home: write_state(
                home, "wovo", (700, 500, 10, 10, 0, 0, 0, 1, 1, 0),
                more=entry_bytes(b"wo\xffvo", (700, 500, 10, 10, 0, 0, 0, 1, 1, 0)))),
        ]
        for name, spoil in cases:
            with self.subTest(name):
                app = App("app_web")
                write_state(app.home, "wovo", (700, 500, 10, 10, 0, 0, 0, 1, 1, 0))
                spoil(app.home)
                self.apps.append(app)
                app.start()
                window = app.window()
                self.site.report("loaded")
                # Ignored as a whole: the configured size, not the saved one.
                self.assertEqual(geometry(window)[2:], (900, 600))
                self.quit(app)
                self.assertEqual(read_state(app.home)["wovo"][:2], (900.0, 600.0))

    def test_position_on_no_monitor_is_left_to_the_window_manager(self):
        app = App("app_web")
        write_state(app.home, "wovo", (700, 500, 5000, 3000, 0, 0, 0, 1, 1, 0))
        self.apps.append(app)
        app.start()
        window = app.window()
        x, y, width, height = geometry(window)
        # The size still applies; the window is on the 1920x1080 screen.
        self.assertEqual((width, height), (700, 500))
        self.assertTrue(0 <= x < 1920 and 0 <= y < 1080, (x, y))

    def test_page_commands_and_their_texts(self):
        app = self.launch("app_local")
        self.site.report("driver")
        call = "return await __APP_BRIDGE__.invoke('plugin:window-state|{}', {});"
        self.assertIsNone(self.site.run(call.format("save_window_state", "{flags: 63}")))
        with open(os.path.join(app.home, STATE), "rb") as f:
            self.assertEqual(len(f.read()), 56)
        cases = [
            ("save_window_state", "{flags: 64}", "Invalid state flags bits: 64"),
            ("restore_state", "{label: 'wovo', flags: 64}", "Invalid state flags bits: 64"),
            ("restore_state", "{label: 'nope', flags: 63}",
             "Couldn't find window with label: nope"),
            ("forget_state", "{}", "command forget_state not found"),
        ]
        for command, args, text in cases:
            with self.subTest(command=command, args=args):
                with self.assertRaises(PageError) as caught:
                    self.site.run(call.format(command, args))
                self.assertEqual(str(caught.exception), text)
        self.assertIsNone(self.site.run(call.format("restore_state", "{label: 'wovo', flags: 63}")))

    def test_kill_during_saves_leaves_a_whole_file(self):
        for round in range(5):
            with self.subTest(round=round):
                app = self.launch("app_local")
                self.site.report("driver")
                self.site.queue("""
                    for (;;) await __APP_BRIDGE__.invoke('plugin:window-state|save_window_state',
                                                         {flags: 63});""")
                wait_for(lambda: os.path.exists(os.path.join(app.home, STATE)),
                         what="the first save")
                time.sleep(0.05 * round)
                app.proc.kill()
                app.proc.wait(timeout=30)
                state = read_state(app.home)
                self.assertEqual(list(state), ["wovo"])
                leftovers = [n for n in os.listdir(os.path.dirname(os.path.join(app.home, STATE)))
                             if n != ".window-state"]
                app.cleanup()
                with self.site.lock:
                    self.site.reports.clear()
                    self.site.scripts.clear()
                # Temporary files of a killed save may stay; never under the file's name.
                self.assertTrue(all(n.startswith(".window-state.") for n in leftovers), leftovers)


class Quitting(SiteTestCase):
    def test_signals_and_ctrl_q_save_and_exit_0(self):
        for how in ("SIGTERM", "SIGINT", "SIGHUP", "ctrl+q"):
            with self.subTest(how):
                app = self.launch("app_web")
                window = app.window()
                self.site.report("loaded")
                subprocess.run(["xdotool", "windowsize", "--sync", window, "611", "411"],
                               check=True)
                wait_for(lambda: geometry(window)[2:] == (611, 411), what="the new size")
                if how.startswith("SIG"):
                    app.proc.send_signal(getattr(signal, how))
                else:
                    subprocess.run(["xdotool", "windowactivate", "--sync", window, "key", how],
                                   check=True)
                self.assertEqual(ended(app), 0)
                self.assertEqual(read_state(app.home)["wovo"][:2], (611.0, 411.0))
                with self.site.lock:
                    self.site.reports.clear()

    def test_closed_window_state_is_what_exit_writes(self):
        app = self.launch("app_web")
        window = app.window()
        self.site.report("loaded")
        subprocess.run(["xdotool", "windowsize", "--sync", window, "555", "444"], check=True)
        wait_for(lambda: geometry(window)[2:] == (555, 444), what="the new size")
        close_with_wm(window)
        wait_for(lambda: not mapped(window), what="the close to hide the window")
        app.proc.send_signal(signal.SIGTERM)
        self.assertEqual(ended(app), 0)
        state = read_state(app.home)["wovo"]
        self.assertEqual(state[:2], (555.0, 444.0))
        self.assertEqual(state[7], 0)  # hidden at exit


def tray_window():
    """trayer's visible window, which holds the icons."""
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "trayer"],
                         capture_output=True, text=True).stdout.split()
    return out[0] if out else None


def tray_icons(tray):
    """The icons embedded in the tray: its named descendants."""
    out = subprocess.run(["xwininfo", "-tree", "-id", tray], capture_output=True,
                         text=True).stdout
    return [line.split()[0] for line in out.splitlines()
            if line.strip().startswith("0x") and '"' in line]


class Tray(SiteTestCase):
    def setUp(self):
        super().setUp()
        self.tray = wait_for(tray_window, what="trayer")

    def pick(self, app, keys):
        """Opens the icon's menu and presses `keys`."""
        icons = wait_for(lambda: tray_icons(self.tray), what="the icon in the tray")
        before = len(xdo("search", "--onlyvisible", "--pid", str(app.proc.pid)).split())
        subprocess.run(["xdotool", "mousemove", "--window", icons[-1], "4", "4", "click", "1"],
                       check=True)
        wait_for(lambda: len(xdo("search", "--onlyvisible", "--pid",
                                 str(app.proc.pid)).split()) > before, what="the menu to open")
        subprocess.run(["xdotool", "key", *keys], check=True)

    def test_no_icon_without_the_tray_flag(self):
        app = self.launch("app_web")
        app.window()
        self.site.report("loaded")
        self.assertEqual(tray_icons(self.tray), [])

    def test_quit_saves_and_exits_0(self):
        app = self.launch("app_tray")
        app.window()
        self.site.report("loaded")
        self.pick(app, ["Up", "Return"])
        self.assertEqual(ended(app), 0)
        with open(os.path.join(app.home, STATE), "rb") as f:
            self.assertEqual(len(f.read()), 56)
        # Nothing of the app is left running.
        wait_for(lambda: not tray_icons(self.tray), what="the icon to leave the tray")

    def test_hide_minimizes_and_show_brings_the_window_back(self):
        app = self.launch("app_tray")
        window = app.window()
        self.site.report("loaded")
        self.pick(app, ["Down", "Down", "Return"])  # Hide
        wait_for(lambda: wm_state(window) == "Iconic", what="Hide to minimize the window")
        self.pick(app, ["Down", "Return"])  # Show
        wait_for(lambda: mapped(window) and wm_state(window) == "Normal",
                 what="Show to bring the window back")
        # After a close, too, with the page as it was.
        close_with_wm(window)
        wait_for(lambda: not mapped(window), what="the close to hide the window")
        self.pick(app, ["Down", "Return"])
        wait_for(lambda: mapped(window), what="Show to bring the closed window back")
        self.assertEqual(page_loads(self.site), 1)
        self.assertIsNone(app.proc.poll())


class WindowIcon(SiteTestCase):
    def test_the_icon_comes_while_the_page_is_still_loading(self):
        # Set once the first page has loaded, but not only then: this page hangs.
        release = threading.Event()
        self.addCleanup(self.site.routes.pop, "/index.html", None)
        self.addCleanup(release.set)
        self.site.routes["/index.html"] = lambda handler: release.wait(60)
        app = self.launch("app_web")
        window = app.window()

        def asked():
            with self.site.lock:
                return any(path == "/index.html" for _, path, _ in self.site.requests)

        wait_for(asked, what="the page's request")
        # The toolkit's stand-in is one 48 px icon; the app's comes in five sizes.
        wait_for(lambda: "128x128" in window_icon_sizes(window), what="the app's icon")
        with self.site.lock:
            self.assertEqual(self.site.reports, [])  # the page is still loading


class OneInstance(SiteTestCase):
    """A later launch of the same application hands over to the running one and ends."""

    def later(self, first, *args, env=None):
        """Runs another launch of `first`'s application next to it; returns its status."""
        status, _, err = App(os.path.basename(first.binary), home=first.home, env=env,
                             args=args).run_to_end()
        self.assertEqual(err.count("Error"), 0, err)
        return status

    def test_second_launch_shows_the_first_window_and_exits_0(self):
        first = self.launch("app_web")
        window = first.window()
        self.site.report("loaded")
        close_with_wm(window)
        wait_for(lambda: not mapped(window), what="the close to hide the window")

        self.assertEqual(self.later(first), 0)
        wait_for(lambda: mapped(window), what="the second launch to show the first window")
        wait_for(lambda: active_window() == window, what="the shown window to have the focus")
        self.assertEqual(page_loads(self.site), 1)
        # Shown and focused again when it is already visible, and still one page, one app.
        self.assertEqual(self.later(first), 0)
        self.assertTrue(mapped(window))
        self.assertEqual(page_loads(self.site), 1)
        self.assertIsNone(first.proc.poll())

    def test_toggle_hides_and_shows_the_running_window(self):
        first = self.launch("app_web", args=["--toggle"])  # none running: it starts
        window = first.window()
        self.site.report("loaded")
        self.assertEqual(self.later(first, "--toggle"), 0)
        wait_for(lambda: not mapped(window) and wm_state(window) is None,
                 what="--toggle to hide the window")
        self.assertEqual(self.later(first, "--toggle"), 0)
        wait_for(lambda: mapped(window), what="--toggle to show the window")
        wait_for(lambda: active_window() == window, what="the shown window to have the focus")
        self.assertEqual(page_loads(self.site), 1)

    def test_another_identifier_runs_beside(self):
        first = self.launch("app_web")
        first.window()
        beside = self.launch("app_beside")
        beside.window()
        self.assertIsNone(first.proc.poll())
        self.assertIsNone(beside.proc.poll())


class CommandLine(unittest.TestCase):
    def test_options(self):
        cases = [
            (["--version"], 0, "WovoTest 1.0.0\n", ""),
            (["--help"], 0, "--toggle", ""),
            (["--bogus"], 2, "", "app_web: unknown option --bogus (see --help)\n"),
            (["page.html"], 2, "", "app_web: unexpected argument page.html (see --help)\n"),
            (["--toggle", "--automation"], 2, "", "cannot be used together"),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                app = App("app_web", args=args)
                try:
                    got = app.run_to_end()
                finally:
                    app.cleanup()
                self.assertEqual(got[0], status)
                self.assertIn(out, got[1])
                self.assertIn(err, got[2])
                if status == 0 and args == ["--version"]:
                    self.assertEqual(got[1], out)


if __name__ == "__main__":
    unittest.main()
