"""Cookies across restarts, as someone logged in to the wrapped site meets
them: persistent cookies come back after the app ends however it ended,
session cookies end with the process, and another application identifier
sees none of them."""

import os
import signal
import sys
import time
import unittest

from harness import APPS, WATCHDOG, SiteTestCase, descendants, wait_for, zombie

# What the server sets, as a login would: a year-long cookie the page cannot read, and one for the
# session only.
LOGIN_HEADERS = [
    "login=kept; Max-Age=31536000; Path=/; HttpOnly",
    "visit=once; Path=/",
]
SET_IN_PAGE = """
    await fetch('/login');
    document.cookie = 'theme=dark; max-age=31536000; path=/';
    document.cookie = 'draft=1; path=/';
    localStorage.setItem('seen', '1');
    return document.cookie;"""
PERSISTENT = {"login": "kept", "theme": "dark"}


def kill_app_only(app):
    # The engine's processes notice by themselves that the app is gone.
    family = descendants(app.proc.pid)
    app.proc.send_signal(signal.SIGKILL)
    app.proc.wait(timeout=WATCHDOG)
    wait_for(lambda: all(zombie(p) for p in family), what="the engine's processes to end")


def terminate(app):
    family = descendants(app.proc.pid)
    app.proc.send_signal(signal.SIGTERM)
    app.proc.wait(timeout=WATCHDOG)
    wait_for(lambda: all(zombie(p) for p in family), what="the engine's processes to end")


def kill_everything(app):
    app.stop()  # SIGKILL to the app and to every engine process at once


class Cookies(SiteTestCase):
    def setUp(self):
        super().setUp()

        def login(handler):
            handler.send_response(204)
            for value in LOGIN_HEADERS:
                handler.send_header("Set-Cookie", value)
            handler.end_headers()

        self.site.routes["/login"] = login

    def forget_traffic(self):
        with self.site.lock:
            self.site.requests.clear()
            self.site.reports.clear()

    def cookies_sent_by_page(self):
        """The cookies the start page's first request to the site carried, by name (the page
        itself may come from the engine's cache)."""
        self.site.report("driver")
        with self.site.lock:
            headers = [h for _, path, h in self.site.requests if path == "/report?kind=driver"]
        self.assertEqual(len(headers), 1)
        pairs = [p.strip().split("=", 1) for p in (headers[0].get("Cookie") or "").split(";")]
        return {p[0]: p[1] for p in pairs if len(p) == 2}

    def log_in(self, name="app_web", home=None):
        app = self.launch(name, home=home)
        self.site.report("driver")
        readable = self.site.run(SET_IN_PAGE)
        self.assertEqual(sorted(readable.split("; ")), ["draft=1", "theme=dark", "visit=once"])
        # The store is written once the change has been handled; a second is plenty.
        time.sleep(1)
        return app

    STOPS = [
        ("SIGKILL to the app alone", kill_app_only),
        ("SIGTERM to the app", terminate),
        ("SIGKILL to the app and the engine's processes", kill_everything),
    ]

    def test_persistent_cookies_survive_a_restart_and_session_cookies_do_not(self):
        for how, stop in self.STOPS:
            with self.subTest(stop=how):
                try:
                    first = self.log_in()
                    stop(first)
                    self.forget_traffic()
                    again = self.launch("app_web", home=first.home)
                    self.assertEqual(self.cookies_sent_by_page(), PERSISTENT)
                    self.assertEqual(self.site.run("return document.cookie;"), "theme=dark")
                    # And they stay for the run after that, too.
                    again.stop()
                    self.forget_traffic()
                    self.launch("app_web", home=first.home)
                    self.assertEqual(self.cookies_sent_by_page(), PERSISTENT)
                finally:
                    # Only one page at a time may take the site's scripts.
                    for app in self.apps:
                        app.stop()
                    self.forget_traffic()

    def test_another_identifier_has_cookies_of_its_own(self):
        first = self.log_in()
        first.stop()
        self.forget_traffic()
        other = self.launch("app_other_identifier", home=first.home)
        self.assertEqual(self.cookies_sent_by_page(), {})
        self.assertEqual(self.site.run("return document.cookie;"), "")
        # The other application's own logins do not leak back either.
        self.site.run("document.cookie = 'theirs=1; max-age=31536000; path=/';")
        time.sleep(1)
        other.stop()
        self.forget_traffic()
        self.launch("app_web", home=first.home)
        self.assertEqual(self.cookies_sent_by_page(), PERSISTENT)
        # Each keeps them in its own web data folder, next to its pages' local storage.
        data = os.path.join(first.home, ".local", "share", "com.wovo.e2e")
        self.assertTrue(os.path.isdir(os.path.join(data, "localstorage")))
        for identifier in ("com.wovo.e2e", "com.wovo.e2e.other"):
            with self.subTest(identifier=identifier):
                folder = os.path.join(first.home, ".local", "share", identifier)
                self.assertTrue(os.path.isfile(os.path.join(folder, "cookies.sqlite")))

    def test_another_identifier_has_local_storage_of_its_own(self):
        """Two apps wrapping the same site: what one page keeps in local storage, the same page
        in the other app does not see, and each finds its own again on its next run."""
        home = None
        for name, value in (("app_web", "web"), ("app_other_identifier", "other")):
            with self.subTest(app=name):
                app = self.launch(name, home=home)
                home = app.home
                self.site.report("driver")
                self.assertIsNone(self.site.run("return localStorage.getItem('owner');"))
                self.site.run(f"localStorage.setItem('owner', '{value}');")
                time.sleep(1)  # as in log_in: the store is written once the change is handled
                app.stop()
                self.forget_traffic()
        for name, value in (("app_web", "web"), ("app_other_identifier", "other")):
            with self.subTest(app=name, again=True):
                app = self.launch(name, home=home)
                self.site.report("driver")
                self.assertEqual(self.site.run("return localStorage.getItem('owner');"), value)
                app.stop()
                self.forget_traffic()


if __name__ == "__main__":
    if not APPS or not os.path.isdir(APPS):
        sys.exit("WOVO_APPS_DIR must name the folder of the test applications")
    unittest.main()
