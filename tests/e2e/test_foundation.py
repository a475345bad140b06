"""Startup and the main window, seen from outside: the real executable in a
real X session with a window manager, against a local test site."""

import os
import stat
import subprocess
import sys
import unittest

from harness import APPS, PORT, App, SiteTestCase, wait_for, window_geometry, x_property

WINDOW_KEYS = [
    "url", "hide_title_bar", "fullscreen", "width", "height", "resizable", "url_type",
    "always_on_top", "dark_mode", "disabled_web_shortcuts", "activation_shortcut",
]


class MainWindow(SiteTestCase):
    def test_window_shows_the_site_with_its_settings(self):
        app = self.launch("app_web")
        first = self.site.report("first-script")
        # The prelude ran before the page's first script, keys in declaration order.
        self.assertEqual(first["keys"], WINDOW_KEYS)
        self.assertEqual(first["config"]["url"], f"http://127.0.0.1:{PORT}/index.html")
        self.assertEqual(first["config"]["width"], 900)
        self.assertEqual(first["config"]["hide_title_bar"], False)
        self.assertEqual(first["userAgent"], "WovoTest/1.0 (X11; Linux x86_64) e2e")
        # The bridge comes with the page scripts.
        self.assertEqual(first["bridge"], "object")

        # Frames get neither the configuration nor the bridge.
        frame = self.site.report("frame")
        self.assertEqual(frame, {"wovoConfig": "undefined", "bridge": "undefined"})

        # Every request of the page carried the configured user agent.
        agents = {h.get("User-Agent") for _, path, h in self.site.requests}
        self.assertEqual(agents, {"WovoTest/1.0 (X11; Linux x86_64) e2e"})

        window = app.window()
        self.assertEqual(window_geometry(window), (900, 600))
        # The window manager draws the title bar: the window is named after the page.
        for name in ("_NET_WM_NAME", "WM_NAME"):
            wait_for(lambda: x_property(window, name) == '"Test site"',
                     what=f"{name} to be the page's title")
        loaded = self.site.report("loaded")
        self.assertEqual((loaded["innerWidth"], loaded["innerHeight"]), (900, 600))
        self.assertFalse(loaded["dark"])
        self.assertNotIn("_NET_WM_STATE_ABOVE", x_property(window, "_NET_WM_STATE") or "")
        self.assertNotIn("_NET_WM_STATE_BELOW", x_property(window, "_NET_WM_STATE") or "")

    TITLES = [
        # (what the page does, the window's title after it)
        ("document.title = 'Inbox (3)';", "Inbox (3)"),
        ("document.title = '';", "WovoTest"),
        ("document.title = 'Inbox (4)';", "Inbox (4)"),
        ("document.querySelector('title').remove();", "WovoTest"),
        ("document.title = 'Settings';", "Settings"),
        ("location.href = '/untitled.html';", "WovoTest"),
        ("document.title = 'Later';", "Later"),
    ]

    def test_title_follows_the_page(self):
        # Where the window manager draws the title bar, a hidden title bar changes nothing.
        for name in ("app_web", "app_styled"):
            with self.subTest(app=name):
                app = self.launch(name)
                window = app.window()
                title = lambda: x_property(window, "_NET_WM_NAME")
                wait_for(lambda: title() == '"Test site"', what="the page's title")
                for code, expected in self.TITLES:
                    with self.subTest(step=code):
                        with self.site.lock:
                            self.site.reports.clear()
                        if "location" in code:
                            # The page goes away before it could report the result.
                            self.site.queue(code)
                            self.site.report("driver")
                        else:
                            self.site.run(code)
                        wait_for(lambda: title() == f'"{expected}"',
                                 what=f"the title {expected!r}")
                app.stop()

    def test_dark_on_top_fixed_size_window(self):
        app = self.launch("app_styled")
        window = app.window()
        loaded = self.site.report("loaded")
        self.assertTrue(loaded["dark"])
        self.assertEqual((loaded["innerWidth"], loaded["innerHeight"]), (900, 600))
        wait_for(lambda: "_NET_WM_STATE_ABOVE" in (x_property(window, "_NET_WM_STATE") or ""),
                 what="the window to stay on top")
        # Not resizable: the window manager is told the minimum and maximum size are the same.
        hints = subprocess.run(["xprop", "-id", window, "WM_NORMAL_HINTS"], capture_output=True,
                               text=True).stdout
        self.assertIn("minimum size: 900 by 600", hints)
        self.assertIn("maximum size: 900 by 600", hints)

    def test_activation_shortcut_toggles_the_window(self):
        app = self.launch("app_web")
        window = app.window()
        self.site.report("loaded")
        visible = lambda: window in subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--pid", str(app.proc.pid)],
            capture_output=True, text=True).stdout.split()
        subprocess.run(["xdotool", "key", "alt+k"], check=True)
        wait_for(lambda: not visible(), what="the shortcut to hide the window")
        subprocess.run(["xdotool", "key", "alt+k"], check=True)
        wait_for(visible, what="the shortcut to show the window")
        # Shown and focused: the window has the keyboard again.
        wait_for(lambda: subprocess.run(["xdotool", "getactivewindow"], capture_output=True,
                                        text=True).stdout.strip() == window,
                 what="the window to have the focus")

    def test_local_page_comes_from_the_embedded_assets(self):
        self.launch("app_local")
        local = self.site.report("local")
        self.assertEqual(local["href"], f"wovo://localhost/index.html?port={PORT}")
        self.assertEqual(local["keys"], WINDOW_KEYS)
        self.assertEqual(local["bridge"], "object")
        # A path that names no asset gets a failure page, and the app carries on.
        self.assertEqual(self.site.run("return (await fetch('no-such-page.html')).status;"), 404)
        self.assertEqual(self.site.run("return (await fetch('page.js')).status;"), 200)

    def test_unresolvable_start_address_opens_the_window_anyway(self):
        app = self.launch("app_bad_start_url")
        app.window()
        self.assertIsNone(app.proc.poll())
        self.assertNotIn("Failed to build window", app.output()[1])

    def test_without_the_global_bridge_pages_get_no_bridge(self):
        self.launch("app_no_bridge")
        self.assertEqual(self.site.report("first-script")["bridge"], "undefined")
        self.assertEqual(self.site.run("""
            const h = window.webkit && window.webkit.messageHandlers;
            return [typeof window.__APP_BRIDGE__, typeof (h && h.wovo), typeof wovoToast];"""),
            ["undefined", "undefined", "function"])

    def test_own_pages_carry_the_configured_policy(self):
        self.launch("app_local_csp")
        local = self.site.report("local")
        self.assertEqual(local["keys"], WINDOW_KEYS)
        self.assertEqual(local["bridge"], "object")
        # The page's own inline script is blocked; the page scripts and the bridge still work.
        self.assertFalse(self.site.run("return window.__inlineRan === true;"))
        self.assertIsInstance(
            self.site.run("return await __APP_BRIDGE__.invoke('plugin:oauth|start', {});"), int)
        policy = self.site.run("return (await fetch('csp.html')).headers.get('content-security-policy');")
        self.assertTrue(policy.startswith(f"default-src 'self' http://127.0.0.1:{PORT}; script-src 'self' "),
                        policy)
        self.assertEqual(policy.count("'sha256-"), 5, policy)

    def test_software_rendering_turns_compositing_off_unless_forced(self):
        # Xvfb has only software GL. 3D transforms need compositing; WebGL draws either way.
        for env, composited in (({}, False), ({"WOVO_COMPOSITING": "on"}, True),
                                ({"WOVO_COMPOSITING": "off"}, False)):
            with self.subTest(env=env):
                with self.site.lock:
                    self.site.reports.clear()
                app = self.launch("app_web", env=env)
                self.site.report("first-script")
                self.assertEqual(self.site.run("""
                    const gl = document.createElement('canvas').getContext('webgl');
                    return [matchMedia('(-webkit-transform-3d)').matches, !!gl];"""),
                    [composited, True])
                app.cleanup()

    def test_data_directory_is_made_once_and_kept(self):
        app = self.launch("app_web")
        app.window()
        data = os.path.join(app.home, ".config", "WovoTest")
        self.assertTrue(stat.S_ISDIR(os.stat(data).st_mode))
        self.assertEqual(stat.S_IMODE(os.stat(data).st_mode), 0o777 & ~current_umask())
        app.stop()
        # A second run leaves the directory and its contents alone.
        with open(os.path.join(data, "keep"), "w") as f:
            f.write("x")
        again = self.launch("app_web", home=app.home)
        again.window()
        with open(os.path.join(data, "keep")) as f:
            self.assertEqual(f.read(), "x")

    def test_plain_file_at_the_data_directory_counts_as_existing(self):
        app = App("app_web")
        self.apps.append(app)
        path = os.path.join(app.home, ".config", "WovoTest")
        with open(path, "w") as f:
            f.write("not a directory")
        app.start()
        app.window()
        self.assertTrue(os.path.isfile(path))


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


class FatalStops(unittest.TestCase):
    """Broken builds and environments stop with status 101 and one message,
    before any window is shown."""

    CASES = [
        ("app_missing_url", True, "Failed to parse wovo config: missing field `url` at line "),
        ("app_no_windows", True, "At least one window configuration is required"),
        ("app_bad_url_type", True, "url type can only be web or local"),
        ("app_unknown_shell_key", True, "Failed to parse shell config: unknown field `updatr`"),
        ("app_web", False, "Can't create dir "),
        ("app_bad_shortcut", True, "Error registering global evoke shortcuts!: "),
        # Settings that are read but not implemented are refused, naming the field.
        ("app_updater", True, "Unsupported shell config: `shell.updater.active`"),
        ("app_narrow_allowlist", True, "Unsupported shell config: `shell.allowlist.all`"),
        # The engine would quietly send its own user agent instead.
        ("app_bad_user_agent", True,
         "Failed to build window: the user agent is not a valid HTTP header value"),
    ]

    def test_fatal_stops(self):
        for name, make_config_dir, message in self.CASES:
            with self.subTest(app=name):
                app = App(name, make_config_dir=make_config_dir)
                try:
                    status, out, err = app.run_to_end()
                finally:
                    app.cleanup()
                self.assertEqual(status, 101)
                self.assertEqual(out, "")
                self.assertTrue(err.startswith(message), err)
                self.assertEqual(err.count("\n"), 1, err)
                if name == "app_web":
                    self.assertIn(os.path.join(app.home, ".config", "WovoTest"), err)

    def test_a_compositing_choice_that_is_neither_on_nor_off_is_refused(self):
        app = App("app_web", env={"WOVO_COMPOSITING": "yes"})
        try:
            status, out, err = app.run_to_end()
        finally:
            app.cleanup()
        self.assertEqual(status, 101)
        self.assertEqual(err, 'Failed to run application: WOVO_COMPOSITING is "yes": use on or off\n')

    def test_no_display_is_one_clear_line(self):
        app = App("app_web", env={"DISPLAY": ""})
        try:
            status, out, err = app.run_to_end()
        finally:
            app.cleanup()
        self.assertNotEqual(status, 0)
        self.assertEqual(err.count("\n"), 1, err)
        self.assertIn("display", err)


if __name__ == "__main__":
    if not APPS or not os.path.isdir(APPS):
        sys.exit("WOVO_APPS_DIR must name the folder of the test applications")
    unittest.main()
