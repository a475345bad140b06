"""The app on a Wayland desktop: a real compositor (weston, headless) beside the X server, with
WAYLAND_DISPLAY and DISPLAY both set as on a desktop with XWayland, so the toolkit picks Wayland.
The session bus has no portal for global shortcuts, except where a test puts a stand-in there."""

import os
import shutil
import signal
import subprocess
import tempfile
import threading

from harness import APPS, App, SiteTestCase, wait_for
from test_lifecycle import STATE, ended, page_loads, read_state, write_state


class Weston:
    """A weston with a socket of its own: headless, or with `nested` a window of the X server,
    whose keyboard and pointer are then its seat (headless weston has no input at all)."""

    OUTPUT = (1000, 700)

    def __init__(self, nested=False):
        self.runtime = tempfile.mkdtemp(prefix="wovo-weston-")
        os.chmod(self.runtime, 0o700)
        self.socket = os.path.join(self.runtime, "wayland-wovo")
        env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime, XDG_CONFIG_HOME=self.runtime)
        # No panel: the shell's panel client starts on its own time, and a window maximized
        # before it appears keeps the whole output, its title bar then under the panel.
        with open(os.path.join(self.runtime, "weston.ini"), "w") as f:
            f.write("[shell]\npanel-position=none\n")
        if not nested:
            env.pop("DISPLAY", None)
        backend = "x11-backend.so" if nested else "headless-backend.so"
        self.log = open(os.path.join(self.runtime, "weston.log"), "wb")
        self.proc = subprocess.Popen(
            ["weston", f"--backend={backend}", "--use-pixman", "--idle-time=0",
             "--width=%d" % self.OUTPUT[0], "--height=%d" % self.OUTPUT[1],
             "--socket=wayland-wovo"], env=env, stdout=self.log, stderr=subprocess.STDOUT)
        wait_for(lambda: os.path.exists(self.socket) or self.proc.poll() is not None,
                 what="weston's socket")
        if self.proc.poll() is not None:
            raise AssertionError("weston did not start: " + self.output())

    def output(self):
        with open(os.path.join(self.runtime, "weston.log"), errors="replace") as f:
            return f.read()

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        self.log.close()
        shutil.rmtree(self.runtime, ignore_errors=True)


class WaylandTestCase(SiteTestCase):
    NESTED = False

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.weston = Weston(nested=cls.NESTED)

    @classmethod
    def tearDownClass(cls):
        cls.weston.close()
        super().tearDownClass()

    def env(self):
        # As on a desktop: the socket by name in the session's runtime folder, which the engine's
        # sandbox also gives its web processes.
        return {"WAYLAND_DISPLAY": "wayland-wovo", "XDG_RUNTIME_DIR": self.weston.runtime}

    def start(self, name="app_web", **kwargs):
        app = self.launch(name, env=self.env(), **kwargs)
        loaded = self.site.report("loaded")
        return app, loaded

    def visibility(self):
        return self.site.run("return document.visibilityState")

    def toggle(self, app):
        status, _, err = App(os.path.basename(app.binary), home=app.home, env=self.env(),
                             args=["--toggle"]).run_to_end()
        self.assertEqual((status, err), (0, ""))


def own_words(err):
    """The app's own lines on standard error, without the toolkit's and the engine's log records
    (headless weston has no seat, the session no accessibility bus and no settings portal)."""
    return [line for line in err.splitlines() if line.strip() and " **: " not in line]


def log_records(err):
    return [line for line in err.splitlines() if " **: " in line]


def x11_windows(app):
    return subprocess.run(["xdotool", "search", "--pid", str(app.proc.pid)], capture_output=True,
                          text=True).stdout.split()


class Starting(WaylandTestCase):
    def test_the_shipped_shortcut_starts_natively_and_says_once_how_to_bind_the_toggle(self):
        app, _ = self.start()
        # On Wayland: the page is shown, and not through an X11 window of the app's own.
        self.assertEqual(self.visibility(), "visible")
        self.assertEqual(x11_windows(app), [])
        words = wait_for(lambda: own_words(app.output()[1]), what="the word on the shortcut")
        self.assertEqual(len(words), 1, words)
        self.assertIn("Alt+K", words[0])
        self.assertIn(f"`{app.binary} --toggle`", words[0])
        self.assertIsNone(app.proc.poll())

    def test_an_invalid_accelerator_stays_fatal(self):
        app = App("app_bad_shortcut", env=self.env())
        try:
            status, out, err = app.run_to_end()
        finally:
            app.cleanup()
        self.assertEqual(status, 101)
        self.assertEqual(own_words(err),
                         ["Error registering global evoke shortcuts!: invalid accelerator "
                          "Alt+Nonsense"])

    def test_the_tray_without_a_host_is_silent(self):
        app, _ = self.start("app_tray")
        self.assertEqual(self.visibility(), "visible")
        self.assertEqual(x11_windows(app), [])
        # Nothing about the tray: the X11 tray fallback is not tried on Wayland. Only the word on
        # the shortcut.
        wait_for(lambda: own_words(app.output()[1]), what="the word on the shortcut")
        err = app.output()[1]
        self.assertEqual(len(own_words(err)), 1, err)
        self.assertIn("--toggle", own_words(err)[0])
        # The X11 fallback's icon, tried on Wayland, asserts in the toolkit; the one critical left
        # is headless weston's missing seat.
        criticals = [r for r in log_records(err)
                     if "CRITICAL" in r and "gdk_seat_get_keyboard" not in r]
        self.assertEqual(criticals, [])

    def test_no_reachable_display_is_named(self):
        missing = os.path.join(self.weston.runtime, "no-such-socket")
        cases = [
            ({"WAYLAND_DISPLAY": "", "DISPLAY": ""},
             "no display (neither WAYLAND_DISPLAY nor DISPLAY is set)"),
            (dict(self.env(), WAYLAND_DISPLAY="no-such-socket", DISPLAY=""),
             f"cannot reach the Wayland display {missing} (DISPLAY is not set)"),
            (dict(self.env(), GDK_BACKEND="x11", DISPLAY=""),
             "no display (DISPLAY is not set; GDK_BACKEND is x11)"),
        ]
        for env, message in cases:
            with self.subTest(env=env):
                app = App("app_web", env=env)
                try:
                    status, out, err = app.run_to_end()
                finally:
                    app.cleanup()
                self.assertEqual(status, 101)
                self.assertEqual(err, f"Failed to run application: {message}\n")


class Toggling(WaylandTestCase):
    def test_toggle_hides_and_shows_the_same_page(self):
        app, _ = self.start()
        self.site.run("sessionStorage.mark = 'kept'; return 1")
        self.toggle(app)
        wait_for(lambda: self.visibility() == "hidden", what="--toggle to hide the window")
        self.toggle(app)
        wait_for(lambda: self.visibility() == "visible", what="--toggle to show the window")
        self.assertEqual(self.site.run("return sessionStorage.mark"), "kept")
        self.assertEqual(page_loads(self.site), 1)
        self.assertIsNone(app.proc.poll())


class FakePortal:
    """tests/e2e/fake_portal.c on the session bus: what it was asked to bind, and presses."""

    def __init__(self, mode):
        self.lines = []
        self.proc = subprocess.Popen([os.path.join(APPS, "fake_portal"), mode],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        wait_for(lambda: "ready" in self.lines, what="the portal to own its name")

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.strip())

    def press(self):
        self.proc.stdin.write("activate\n")
        self.proc.stdin.flush()

    def close(self):
        self.proc.kill()
        self.proc.wait(timeout=30)
        self.reader.join(timeout=30)
        self.proc.stdin.close()
        self.proc.stdout.close()


class Portal(WaylandTestCase):
    def portal(self, mode):
        portal = FakePortal(mode)
        self.addCleanup(portal.close)
        return portal

    def test_the_key_is_bound_through_the_portal_and_its_presses_toggle(self):
        portal = self.portal("accept")
        app, _ = self.start()
        wait_for(lambda: "bind toggle ALT+k" in portal.lines, what="the portal to be asked for Alt+K")
        portal.press()
        wait_for(lambda: self.visibility() == "hidden", what="a press to hide the window")
        portal.press()
        wait_for(lambda: self.visibility() == "visible", what="a press to show the window")
        self.assertEqual(page_loads(self.site), 1)
        self.assertNotIn("--toggle", app.output()[1])

    def test_a_declined_key_is_not_fatal_and_the_toggle_command_is_named(self):
        portal = self.portal("decline")
        app, _ = self.start()
        wait_for(lambda: "bind toggle ALT+k" in portal.lines, what="the portal to be asked for Alt+K")
        err = wait_for(lambda: "--toggle" in app.output()[1] and app.output()[1],
                       what="the word on how to bind the toggle")
        self.assertIn("declined", err)
        self.assertEqual(err.count("--toggle"), 1, err)
        self.assertIsNone(app.proc.poll())


class WindowState(WaylandTestCase):
    def test_quit_saves_the_state_the_next_start_reads(self):
        app, loaded = self.start()
        self.assertEqual((loaded["innerWidth"], loaded["innerHeight"]), (900, 600))
        app.proc.send_signal(signal.SIGTERM)
        self.assertEqual(ended(app), 0)
        with open(os.path.join(app.home, STATE), "rb") as f:
            self.assertEqual(len(f.read()), 56)
        self.assertEqual(read_state(app.home)["wovo"][:2], (900.0, 600.0))

        # Size and decorations are applied; the place, which Wayland keeps from clients, is
        # written back as it was.
        write_state(app.home, "wovo", (700, 500, 123, 45, 11, 22, 0, 1, 0, 0))
        with self.site.lock:
            self.site.reports.clear()
        again, loaded = self.start(home=app.home)
        self.assertEqual((loaded["innerWidth"], loaded["innerHeight"]), (700, 500))
        again.proc.send_signal(signal.SIGTERM)
        self.assertEqual(ended(again), 0)
        self.assertEqual(read_state(app.home)["wovo"], (700.0, 500.0, 123, 45, 11, 22, 0, 1, 0, 0))


class Closing(WaylandTestCase):
    """A close request and Ctrl+Q, given as a user gives them: with the pointer and the keyboard
    of a weston in a window of the X server."""

    NESTED = True

    def output_window(self):
        return wait_for(lambda: subprocess.run(
            ["xdotool", "search", "--class", "Weston Compositor"], capture_output=True,
            text=True).stdout.split(), what="weston's window")[0]

    def click(self, x, y):
        # Weston moves its pointer by the X pointer's moves inside its window, and takes the X
        # pointer's place only when it enters the window; its own starts at 0,0, wherever the X
        # pointer was. So every click enters afresh from outside.
        subprocess.run(["xdotool", "mousemove", "0", "0"], check=True)
        subprocess.run(["xdotool", "mousemove", "--window", self.output_window(), str(x), str(y),
                        "click", "1"], check=True)

    def start_maximized(self):
        """The app with its window filling weston's output (it has no panel), so that the close
        button of its title bar is at the output's top right; returns the app and the top of the
        page in the output."""
        app = App("app_web", env=self.env())
        self.apps.append(app)
        write_state(app.home, "wovo", (900, 600, 0, 0, 0, 0, 1, 1, 1, 0))
        app.start()
        self.site.report("loaded")
        # The page may report before the maximize has reached it: measure once it fills the width.
        wait_for(lambda: self.site.run("return innerWidth") == self.weston.OUTPUT[0],
                 what="the window to be maximized")
        return app, self.weston.OUTPUT[1] - self.site.run("return innerHeight")

    def test_close_hides_the_window_and_ctrl_q_quits_saving_the_state(self):
        app, page_top = self.start_maximized()
        self.click(self.weston.OUTPUT[0] // 2, page_top + 200)  # the keyboard's focus
        self.click(self.weston.OUTPUT[0] - 19, page_top - 19)  # the title bar's close button
        wait_for(lambda: self.visibility() == "hidden", what="the close to hide the window")
        self.assertIsNone(app.proc.poll(), "closing the window ended the app")
        self.toggle(app)
        wait_for(lambda: self.visibility() == "visible", what="--toggle to show the window")
        self.assertEqual(page_loads(self.site), 1)

        self.click(self.weston.OUTPUT[0] // 2, page_top + 200)
        subprocess.run(["xdotool", "key", "ctrl+q"], check=True)
        self.assertEqual(ended(app), 0)
        state = read_state(app.home)["wovo"]
        self.assertEqual(state[:2], (900.0, 600.0))  # the size from before the maximize
        self.assertEqual(state[6:], (1, 1, 1, 0))


if __name__ == "__main__":
    import unittest

    unittest.main()
