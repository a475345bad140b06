"""Shared pieces of the end-to-end tests: the local test site, the app under
test in a temporary HOME, and bounded waits. Runs inside scripts/xsession.sh."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer

APPS = os.environ.get("WOVO_APPS_DIR", "")
PORT = int(os.environ.get("WOVO_TEST_PORT", "47811"))
HERE = os.path.dirname(os.path.abspath(__file__))
SITE_DIR = os.path.join(HERE, "site")
WATCHDOG = 30.0  # seconds any single wait may take before the test fails


def wait_for(predicate, timeout=WATCHDOG, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out after {timeout:.0f}s waiting for {what}")


class TestSite:
    """The wrapped site: static pages from tests/e2e/site, plus /report where
    pages post what they see, plus routes a test adds."""

    def __init__(self, host="127.0.0.1", port=PORT):
        self.requests = []  # (method, path, headers)
        self.reports = []  # (kind, parsed JSON body)
        self.routes = {}  # path -> callable(handler) for tests' own answers
        self.scripts = []  # (id, code) waiting for a page's driver to fetch them
        self.next_id = 0
        self.lock = threading.Lock()
        site = self

        class Handler(SimpleHTTPRequestHandler):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=SITE_DIR, **kwargs)

            def log_message(self, *args):
                pass

            def _record(self):
                with site.lock:
                    site.requests.append((self.command, self.path, dict(self.headers)))

            def do_GET(self):
                self._record()
                if self.path.startswith("/next"):
                    return self._next_script()
                route = site.routes.get(urllib.parse.urlsplit(self.path).path)
                if route:
                    return route(self)
                return super().do_GET()

            def _next_script(self):
                with site.lock:
                    item = site.scripts.pop(0) if site.scripts else None
                if item is None:
                    self.send_response(204)
                    self.send_header("Access-Control-Allow-Origin", "*")
                    self.end_headers()
                    return
                body = json.dumps({"id": item[0], "code": item[1]}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                self._record()
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length)
                url = urllib.parse.urlsplit(self.path)
                if url.path == "/report":
                    kind = urllib.parse.parse_qs(url.query).get("kind", [""])[0]
                    try:
                        data = json.loads(body or b"null")
                    except ValueError:
                        data = body.decode("utf-8", "replace")
                    with site.lock:
                        site.reports.append((kind, data))
                self.send_response(204)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()

        ThreadingHTTPServer.allow_reuse_address = True
        self.server = ThreadingHTTPServer((host, port), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def report(self, kind, timeout=WATCHDOG):
        """The first report of `kind` the pages have posted."""

        def find():
            with self.lock:
                for k, data in self.reports:
                    if k == kind:
                        return (data,)
            return None

        return wait_for(find, timeout, f"the page's '{kind}' report")[0]

    def queue(self, code):
        """Hands `code` (the body of an async function) to the next page
        driver that asks; returns the id its result is reported under."""
        with self.lock:
            self.next_id += 1
            self.scripts.append((self.next_id, code))
            return self.next_id

    def run(self, code, timeout=WATCHDOG):
        """Runs `code` in the page and returns what it returned; raises
        PageError with the text it threw."""
        result = self.report(f"result-{self.queue(code)}", timeout)
        if not result["ok"]:
            raise PageError(result["error"])
        return result.get("value")

    def reports_of(self, kind):
        with self.lock:
            return [d for k, d in self.reports if k == kind]


class PageError(Exception):
    """What a script run in the page threw (or a promise rejected with)."""


class App:
    """One run of an application executable in a fresh temporary HOME."""

    def __init__(self, name, home=None, env=None, make_config_dir=True, args=()):
        self.binary = os.path.join(APPS, name)
        self.args = list(args)
        self.own_home = home is None
        self.home = home or tempfile.mkdtemp(prefix="wovo-home-")
        if make_config_dir:
            os.makedirs(os.path.join(self.home, ".config"), exist_ok=True)
        self.env = {
            k: v
            for k, v in os.environ.items()
            if k in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "PATH", "LANG", "XAUTHORITY")
        }
        self.env.update(HOME=self.home, XDG_RUNTIME_DIR=self.home + "/run")
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        self.env.update(env or {})
        self.proc = None

    def start(self):
        # Output goes to files: a pipe nobody reads could stall the app.
        self.out_path = os.path.join(self.home, "stdout.txt")
        self.err_path = os.path.join(self.home, "stderr.txt")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([self.binary, *self.args], env=self.env, stdout=out, stderr=err)
        return self

    def output(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as out, open(
            self.err_path, encoding="utf-8", errors="replace"
        ) as err:
            return out.read(), err.read()

    def run_to_end(self, timeout=WATCHDOG):
        """Runs the app expecting it to stop by itself; returns (status, stdout, stderr)."""
        self.start()
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.stop()
            raise AssertionError(f"{self.binary} kept running")
        return (self.proc.returncode, *self.output())

    def window(self, timeout=WATCHDOG):
        """The X id of the app's visible top-level window."""

        def find():
            out = subprocess.run(
                ["xdotool", "search", "--onlyvisible", "--pid", str(self.proc.pid)],
                capture_output=True, text=True,
            ).stdout.split()
            return out[0] if out else None

        return wait_for(find, timeout, "the app's window")

    def stop(self):
        """Ends the app and every process it started (the engine's web and
        network processes), so none of them can talk to the next test's site."""
        if not self.proc:
            return
        family = descendants(self.proc.pid)
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=WATCHDOG)
        for pid in family:
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
        wait_for(lambda: not any(os.path.exists(f"/proc/{p}") and not zombie(p) for p in family),
                 what="the app's processes to end")

    def cleanup(self):
        self.stop()
        if self.own_home:
            shutil.rmtree(self.home, ignore_errors=True)


def descendants(pid):
    """Every process below `pid`, found through /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                continue
            children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def zombie(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def x_property(window, name):
    out = subprocess.run(["xprop", "-id", window, name], capture_output=True, text=True).stdout
    return out.split("=", 1)[1].strip() if "=" in out else None


def window_icon_sizes(window):
    """The sizes ("WxH") of the icons in the window's _NET_WM_ICON."""
    icons = x_property(window, "_NET_WM_ICON") or ""
    return [f"{w}x{h}" for w, h in re.findall(r"Icon \((\d+) x (\d+)\)", icons)]


def window_geometry(window):
    out = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True).stdout
    fields = {}
    for line in out.splitlines():
        if ":" in line:
            k, v = line.strip().split(":", 1)
            fields[k.strip()] = v.strip()
    return int(fields["Width"]), int(fields["Height"])


def respond(body, content_type="application/octet-stream", filename=None, cut_after=None,
            http11=False):
    """A route answering 200 with `body`; `filename` adds an attachment disposition; `cut_after`
    announces the whole body but closes the connection after that many bytes."""

    def handler(request):
        if http11:
            request.protocol_version = "HTTP/1.1"
        request.send_response(200)
        request.send_header("Content-Type", content_type)
        if filename is not None:
            request.send_header("Content-Disposition", f'attachment; filename="{filename}"')
        request.send_header("Content-Length", str(len(body)))
        request.send_header("Cache-Control", "no-store")
        request.end_headers()
        request.wfile.write(body if cut_after is None else body[:cut_after])
        request.wfile.flush()
        request.close_connection = True

    return handler


def install_test_browser(home):
    """Makes a default browser in `home` that writes each address it is asked to open into
    home/opened.txt, as the system's handler for http and https."""
    apps = os.path.join(home, ".local", "share", "applications")
    os.makedirs(apps, exist_ok=True)
    os.makedirs(os.path.join(home, ".config"), exist_ok=True)
    recorder = os.path.join(home, "browser.sh")
    with open(recorder, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{home}/opened.txt"\n')
    os.chmod(recorder, 0o755)
    with open(os.path.join(apps, "wovo-test-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Test browser\n"
                f"Exec={recorder} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
    with open(os.path.join(home, ".config", "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/https=wovo-test-browser.desktop\n"
                "x-scheme-handler/http=wovo-test-browser.desktop\n")
    return os.path.join(home, "opened.txt")


class SiteTestCase(unittest.TestCase):
    """A test case with the local test site running for the whole class."""

    @classmethod
    def setUpClass(cls):
        cls.site = TestSite()

    @classmethod
    def tearDownClass(cls):
        cls.site.close()

    def setUp(self):
        with self.site.lock:
            self.site.requests.clear()
            self.site.reports.clear()
            self.site.routes.clear()
        self.apps = []

    def tearDown(self):
        for app in self.apps:
            app.cleanup()

    def launch(self, name, **kwargs):
        app = App(name, **kwargs)
        self.apps.append(app)
        return app.start()
