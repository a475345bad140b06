"""The app driven by the engine's WebDriver server, as a packer's own end-to-end tests drive it:
a WebDriver client (plain HTTP, as in the README) opens the wrapped site, types, clicks and reads.
Only a run started with --automation accepts a session, and it shares nothing with the user's."""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest
import urllib.error
import urllib.request

from harness import APPS, PORT, WATCHDOG, App, SiteTestCase, descendants, respond, wait_for

SITE = f"http://127.0.0.1:{PORT}"
FORM = b"""<!doctype html><title>form</title>
<input id="name"><button id="go" onclick="
  document.getElementById('out').textContent = 'Hello, ' + document.getElementById('name').value
">Go</button><p id="out"></p>"""
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    """WebKitWebDriver on a port of its own, with the environment the app is to get."""

    def __init__(self, env):
        self.port = free_port()
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(self.listening, what="the WebDriver server")

    def listening(self):
        with socket.socket() as s:
            return s.connect_ex(("127.0.0.1", self.port)) == 0

    def call(self, method, path, body=None, timeout=WATCHDOG):
        request = urllib.request.Request(
            f"http://127.0.0.1:{self.port}{path}", method=method,
            data=None if body is None else json.dumps(body).encode(),
            headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            return json.load(answer)["value"]

    def session(self, binary, args, timeout=WATCHDOG):
        options = {"binary": binary, "args": args}
        value = self.call("POST", "/session", {
            "capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": options}}}, timeout)
        return value["sessionId"]

    def stop(self):
        family = descendants(self.proc.pid)
        self.proc.kill()
        self.proc.wait(timeout=WATCHDOG)
        for pid in family:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


class WebDriver(SiteTestCase):
    def setUp(self):
        super().setUp()
        if not shutil.which("WebKitWebDriver"):
            self.skipTest("WebKitWebDriver is not installed")
        self.home = tempfile.mkdtemp(prefix="wovo-home-")
        os.makedirs(os.path.join(self.home, ".config"))
        self.env = App("app_web", home=self.home).env
        self.driver = Driver(self.env)
        self.binary = os.path.join(APPS, "app_web")
        self.site.routes["/form.html"] = respond(FORM, "text/html")

    def tearDown(self):
        self.driver.stop()
        super().tearDown()
        shutil.rmtree(self.home, ignore_errors=True)

    def test_a_client_drives_the_site_beside_the_users_own_run(self):
        # The user's own run, with a cookie of theirs kept on disk, is running.
        user = self.launch("app_web", home=self.home)
        user.window()
        self.site.report("loaded")
        self.site.run("document.cookie = 'theme=dark; max-age=31536000; path=/'; return 1")
        user.proc.send_signal(signal.SIGTERM)
        self.assertEqual(user.proc.wait(timeout=WATCHDOG), 0)
        user = self.launch("app_web", home=self.home)
        window = user.window()
        self.assertIn("theme=dark", self.site.run("return document.cookie"))

        d = self.driver
        sid = d.session(self.binary, ["--automation"])
        d.call("POST", f"/session/{sid}/url", {"url": f"{SITE}/form.html"})
        self.assertEqual(d.call("GET", f"/session/{sid}/title"), "form")
        name = d.call("POST", f"/session/{sid}/element",
                      {"using": "css selector", "value": "#name"})[ELEMENT]
        d.call("POST", f"/session/{sid}/element/{name}/value", {"text": "Ada"})
        go = d.call("POST", f"/session/{sid}/element",
                    {"using": "css selector", "value": "#go"})[ELEMENT]
        d.call("POST", f"/session/{sid}/element/{go}/click", {})
        out = d.call("POST", f"/session/{sid}/element",
                     {"using": "css selector", "value": "#out"})[ELEMENT]
        self.assertEqual(d.call("GET", f"/session/{sid}/element/{out}/text"), "Hello, Ada")
        # Nothing of the user's web data is seen, and none of the run's is kept.
        cookies = d.call("POST", f"/session/{sid}/execute/sync",
                         {"script": "document.cookie = 'probe=1; max-age=999; path=/';"
                                    "return document.cookie", "args": []})
        self.assertEqual(cookies, "probe=1")
        d.call("DELETE", f"/session/{sid}")

        # The automated run was a process of its own: the user's is untouched, with its window.
        self.assertIsNone(user.proc.poll())
        self.assertEqual(user.window(), window)
        user.proc.send_signal(signal.SIGTERM)
        self.assertEqual(user.proc.wait(timeout=WATCHDOG), 0)
        user = self.launch("app_web", home=self.home)
        user.window()
        self.assertEqual(self.site.run("return document.cookie"), "theme=dark")

    def test_without_the_option_no_session_is_accepted(self):
        with self.assertRaises((urllib.error.URLError, TimeoutError, KeyError)):
            self.driver.session(self.binary, [], timeout=15)


if __name__ == "__main__":
    unittest.main()
