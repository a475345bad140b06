"""The event script in the real window: file links and in-page data saved natively (one file per
click), the shortcuts and the remembered zoom, pop-ups, the drag strip and the input-method Enter.
Keys and clicks are real (xdotool); files land in a temporary HOME."""

import base64
import json
import os
import shutil
import subprocess
import tempfile
import unittest
import urllib.parse

from harness import PORT, SiteTestCase, install_test_browser, respond, wait_for, x_property

WEBVIEW_AGENT = "WovoTest/1.0 (X11; Linux x86_64) e2e"
START_EN = "Start downloading~"
SUCCESS_EN = "Download successful, saved to download directory~"
BODY = bytes(range(256)) * 8


def answer(body=BODY, content_type="application/octet-stream", filename=None):
    return respond(body, content_type, filename)


def landing(request):
    """A page that says where it is, also when shown again from the back-forward cache, and takes
    the test's scripts again."""
    body = (b"<!DOCTYPE html><html><body><p>landed</p><script>"
            b"addEventListener('pageshow', () => fetch('/report?kind=landed', "
            b"{method: 'POST', body: JSON.stringify({href: location.href})}));</script>"
            b"<script src='/driver.js'></script></body></html>")
    request.send_response(200)
    request.send_header("Content-Type", "text/html")
    request.send_header("Content-Length", str(len(body)))
    request.send_header("Cache-Control", "no-store")
    request.end_headers()
    request.wfile.write(body)


def xdo(*args):
    subprocess.run(["xdotool", *args], check=True)


class PageScriptsCase(SiteTestCase):
    def make_home(self):
        home = tempfile.mkdtemp(prefix="wovo-home-")
        self.addCleanup(shutil.rmtree, home, True)
        os.makedirs(os.path.join(home, ".config"))
        os.makedirs(os.path.join(home, "Downloads"))
        install_test_browser(home)
        return home

    def start(self, name="app_web", home=None):
        self.home = home or self.make_home()
        self.downloads = os.path.join(self.home, "Downloads")
        with self.site.lock:
            self.site.reports.clear()
            self.site.scripts.clear()
        self.app = self.launch(name, home=self.home)
        self.site.report("first-script")
        self.window = self.app.window()
        self.site.run("await new Promise(r => requestAnimationFrame(r));")
        return self.app

    def place(self, make):
        """Puts the element that `make` (page code ending in an element expression) returns over
        the top left corner of the page, for a real click at (50, 50)."""
        self.site.run(f"""
            document.getElementById('target')?.remove();
            const el = {make};
            el.id = 'target';
            el.style.cssText =
                'position:absolute;left:0;top:0;width:300px;height:100px;display:block;z-index:9';
            document.body.appendChild(el);
            await new Promise(r => requestAnimationFrame(r));""")

    def click(self, ctrl=False):
        xdo("mousemove", "--window", self.window, "50", "50")
        if ctrl:
            xdo("keydown", "ctrl", "click", "1", "keyup", "ctrl")
        else:
            xdo("click", "1")

    def keys(self, key, times=1):
        # As a person types it: the modifier held, the key pressed and released.
        xdo("windowactivate", "--sync", self.window)
        for _ in range(times):
            xdo("keydown", "ctrl", "key", key, "keyup", "ctrl")

    def back_home(self):
        with self.site.lock:
            self.site.reports.clear()
        self.site.queue("location.href = '/index.html';")
        self.site.report("first-script")

    def files(self):
        return set(os.listdir(self.downloads))

    def read(self, name):
        with open(os.path.join(self.downloads, name), "rb") as f:
            return f.read()

    def fetches(self, path):
        """The requests for `path` so far, as (user agent) of each."""
        with self.site.lock:
            return [h.get("User-Agent", "") for m, p, h in self.site.requests
                    if urllib.parse.urlsplit(p).path == path]

    def toasts(self):
        return self.site.run("return window.__toasts;")


class FileLinks(PageScriptsCase):
    def test_links_to_files_are_saved_natively_and_others_navigate(self):
        self.site.routes["/files/REPORT.PDF"] = answer(b"%PDF report")
        self.site.routes["/files/sheet.pdf"] = landing
        self.site.routes["/files/page.html"] = answer(b"<p>page as file</p>", "text/html")
        self.site.routes["/plain/page"] = answer(b"plain page body", "text/html")
        self.site.routes["/plain/data"] = answer(b"named bytes", "text/plain")
        self.site.routes["/plain/folder/"] = answer(b"folder index", "text/html")
        # (what, link, download name, ctrl held, saved as / None when the page navigates, bytes)
        cases = [
            ("extension in capitals", "/files/REPORT.PDF", "", False, "REPORT.PDF", b"%PDF report"),
            ("query after the extension", "/files/sheet.pdf?v=2", "", False, None, None),
            ("fragment ending in .pdf", "/files/page.html#part.pdf", "", False, "page.html",
             b"<p>page as file</p>"),
            ("ctrl-click on a page link", "/plain/page", "", True, "page", b"plain page body"),
            ("download name", "/plain/data?id=3", "named.bin", False, "named.bin", b"named bytes"),
        ]
        self.start()
        expected = set()
        for what, link, name, ctrl, saved, body in cases:
            with self.subTest(what):
                path = urllib.parse.urlsplit(link).path
                self.place(f"""(() => {{ const a = document.createElement('a');
                    a.href = {link!r}; if ({name!r}) a.download = {name!r};
                    a.textContent = 'link';
                    return a; }})()""")
                self.click(ctrl)
                if saved is None:
                    landed = self.site.report("landed")
                    self.assertTrue(landed["href"].endswith(link), landed)
                    self.assertEqual(self.fetches(path), [WEBVIEW_AGENT])
                    self.back_home()
                    continue
                expected.add(saved)
                wait_for(lambda: expected <= self.files(), what=f"{saved} in Downloads")
                self.assertEqual(self.read(saved), body)
                # Fetched by the native client, not by the web view, which stayed on its page.
                agents = self.fetches(path)
                self.assertEqual(len(agents), 1, agents)
                self.assertNotEqual(agents[0], WEBVIEW_AGENT)
                self.assertTrue(self.site.run("return location.pathname;") == "/index.html")
        self.assertEqual(self.files(), expected)
        self.assertEqual(self.site.reports_of("landed"), [])

    def test_a_path_ending_in_a_slash_is_sent_with_an_empty_name(self):
        self.site.routes["/plain/folder/"] = answer(b"folder index", "text/html")
        self.start()
        self.place("""(() => { const a = document.createElement('a');
            a.href = '/plain/folder/'; a.textContent = 'folder'; return a; })()""")
        self.click(ctrl=True)
        # The native side gives a nameless download its own fallback name.
        wait_for(lambda: self.files(), what="the saved folder page")
        self.assertEqual(self.files(), {"download"})
        self.assertEqual(self.read("download"), b"folder index")
        self.assertEqual(self.site.run("return location.pathname;"), "/index.html")

    def test_a_ctrl_click_on_a_new_window_link_downloads_without_opening_the_browser(self):
        self.site.routes["/plain/blank"] = answer(b"blank target", "text/html")
        self.site.routes["/plain/after"] = answer(b"after", "text/html")
        self.start()
        after = f"http://127.0.0.1:{PORT}/plain/after"
        for link, ctrl in (("/plain/blank", True), (after, False)):
            self.place(f"""(() => {{ const a = document.createElement('a');
                a.href = {link!r}; a.target = '_blank'; a.textContent = 'new window';
                return a; }})()""")
            self.click(ctrl)
        # The plain click on the second link opens the browser; the first would have come before.
        opened = os.path.join(self.home, "opened.txt")
        wait_for(lambda: os.path.exists(opened) and os.path.getsize(opened), what="the browser")
        wait_for(lambda: "blank" in self.files(), what="the downloaded link")
        self.assertEqual(self.read("blank"), b"blank target")
        with open(opened) as f:
            self.assertEqual(f.read().split(), [after])

    def test_an_attachment_behind_a_plain_link_gives_one_file_under_a_free_name(self):
        self.site.routes["/dl/attachment"] = answer(filename="attached.txt")
        home = self.make_home()
        with open(os.path.join(home, "Downloads", "attached.txt"), "wb") as f:
            f.write(b"planted")
        self.start(home=home)
        self.place("""(() => { const a = document.createElement('a');
            a.href = '/dl/attachment'; a.textContent = 'attachment'; return a; })()""")
        self.click()
        wait_for(lambda: "attached-1.txt" in self.files(), what="the attachment")
        self.assertEqual(self.read("attached-1.txt"), BODY)
        self.assertEqual(self.read("attached.txt"), b"planted")
        wait_for(lambda: len(self.toasts()) >= 2, what="the notices")
        self.assertEqual(self.toasts(), [START_EN, SUCCESS_EN])
        self.assertEqual(self.files(), {"attached.txt", "attached-1.txt"})


EXTENSIONS = ("3gp 7z ai apk avi bmp csv dmg doc docx fla flv gif gz gzip ico iso indd jar jpeg "
              "jpg m3u8 mov mp3 mp4 mpa mpg mpeg msi odt ogg ogv pdf png ppt pptx psd rar raw svg "
              "swf tar tif tiff ts txt wav webm webp wma wmv xls xlsx xml zip json yaml 7zip "
              "mkv").split()


class ScriptFunctions(PageScriptsCase):
    def test_globals_the_extension_test_and_file_names(self):
        self.assertEqual(len(EXTENSIONS), 59)
        self.start()
        names = ["shortcuts", "setZoom", "zoomCommon", "zoomIn", "zoomOut", "handleShortcut",
                 "setDefaultZoom", "isDownloadLink", "externalDownLoadLink", "getFilenameFromUrl",
                 "blobToUrlCaches"]
        self.assertEqual(self.site.run(f"return {names!r}.filter(n => !(n in window));"), [])
        links = [f"https://h.test/f.{e}" for e in EXTENSIONS]
        links += [f"https://h.test/F.{e.upper()}" for e in EXTENSIONS]
        self.assertEqual(self.site.run(f"return {links!r}.filter(u => !isDownloadLink(u));"), [])
        # (URL, is a download link)
        cases = [("https://h.test/f.pdf?x=1", False), ("https://h.test/f.pdfx", False),
                 ("https://h.test/pdf", False), ("https://h.test/p#a.Zip", True),
                 ("https://h.test/f.tar.gz", True), ("https://h.test/?q=a.txt", True)]
        self.assertEqual(self.site.run(f"return {[u for u, _ in cases]!r}.map(isDownloadLink);"),
                         [d for _, d in cases])
        # (URL, file name)
        names = [("https://h.test/a/b%20c.pdf?x#y", "b%20c.pdf"), ("https://h.test/a/", ""),
                 ("blob:https://h.test/1234-abcd", "1234-abcd"),
                 ("data:text/plain;base64,aGk/b/c", "c")]
        self.assertEqual(
            self.site.run(f"return {[u for u, _ in names]!r}.map(getFilenameFromUrl);"),
            [n for _, n in names])
        self.assertFalse(self.site.run("return externalDownLoadLink();"))


class NoInterceptHost(PageScriptsCase):
    def test_file_like_page_links_on_the_no_intercept_host_navigate(self):
        # The test site stands in for the host as the app's HTTP proxy.
        host = "commons.wikimedia.org"

        def driver(request):
            with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "site",
                                   "driver.js"), "rb") as f:
                answer(f.read(), "text/javascript")(request)

        self.site.routes["/driver.js"] = driver
        self.site.routes["/next"] = lambda request: request._next_script()
        self.site.routes["/wiki/File:Start.jpg"] = landing
        self.site.routes["/wiki/File:Sunset.pdf"] = landing
        self.home = self.make_home()
        self.downloads = os.path.join(self.home, "Downloads")
        proxy = {"http_proxy": f"http://127.0.0.1:{PORT}", "no_proxy": "127.0.0.1"}
        self.app = self.launch("app_web", home=self.home, env=proxy)
        self.site.report("first-script")
        self.window = self.app.window()
        self.site.queue(f"location.href = 'http://{host}/wiki/File:Start.jpg';")
        self.assertEqual(self.site.report("landed")["href"], f"http://{host}/wiki/File:Start.jpg")
        with self.site.lock:
            self.site.reports.clear()
        self.place("""(() => { const a = document.createElement('a');
            a.href = '/wiki/File:Sunset.pdf'; a.textContent = 'sunset'; return a; })()""")
        self.click()
        self.assertEqual(self.site.report("landed")["href"], f"http://{host}/wiki/File:Sunset.pdf")
        self.assertEqual(self.files(), set())


class InPageData(PageScriptsCase):
    def test_each_script_made_download_gives_exactly_one_file(self):
        plain = "hello world, 100% plain"
        # (what, page code giving the URL, download name, expected bytes)
        cases = [
            ("blob revoked at once", "URL.createObjectURL(new Blob([new Uint8Array(%s)]))"
             % json.dumps(list(BODY)), "made.bin", BODY),
            ("base64 data URL", json.dumps("data:application/octet-stream;base64,"
                                           + base64.b64encode(BODY).decode()), "b64.bin", BODY),
            ("percent-encoded data URL", json.dumps("data:text/plain," + urllib.parse.quote(plain)),
             "plain.txt", plain.encode()),
        ]
        self.start()
        expected = set()
        for what, url, name, body in cases:
            with self.subTest(what):
                self.site.run(f"""
                    const url = {url};
                    const a = document.createElement('a');
                    a.href = url;
                    a.download = {name!r};
                    a.click();
                    if (url.startsWith('blob:')) URL.revokeObjectURL(url);""")
                expected.add(name)
                wait_for(lambda: name in self.files(), what=name)
                self.assertEqual(self.read(name), body)
        # The last file's notices come after any duplicate of an earlier click would have started.
        wait_for(lambda: len(self.toasts()) >= 2 * len(cases), what="every notice")
        self.assertEqual(self.files(), expected)
        self.assertEqual(self.toasts(), [START_EN, SUCCESS_EN] * len(cases))

    def test_an_anchor_made_as_upper_case_A_is_not_watched(self):
        self.start()
        # Without a download name and opening elsewhere, the engine does nothing with a blob
        # link: only the watching listener could save it.
        for tag, name in (("A", "upper"), ("a", "lower")):
            self.site.run(f"""
                const a = document.createElement({tag!r});
                a.href = URL.createObjectURL(new Blob([{name!r}]));
                a.target = '_blank';
                window.__lastBlob = a.href;
                a.click();""")
        lower = self.site.run("return getFilenameFromUrl(window.__lastBlob);")
        wait_for(lambda: lower in self.files(), what="the watched anchor's file")
        self.assertEqual(self.read(lower), b"lower")
        self.assertEqual(self.files(), {lower})


class Shortcuts(PageScriptsCase):
    def zoom(self):
        return self.site.run(
            "return [localStorage.getItem('htmlZoom'), document.documentElement.style.zoom];")

    def on_disk(self, value):
        folder = os.path.join(self.home, ".local", "share", "com.wovo.e2e", "localstorage")
        data = b""
        for name in os.listdir(folder) if os.path.isdir(folder) else []:
            with open(os.path.join(folder, name), "rb") as f:
                data += f.read()
        return value.encode("utf-16-le") in data or value.encode() in data

    def test_zoom_steps_limits_and_reset_are_stored_and_survive_reload_and_restart(self):
        self.start()
        self.assertEqual(self.zoom(), [None, ""])
        # (keys, presses, stored level afterwards)
        steps = [("equal", 6, "160%"), ("equal", 5, "200%"), ("0", 1, "100%"), ("minus", 8, "30%"),
                 ("plus", 1, "40%"), ("equal", 2, "60%")]
        for key, times, level in steps:
            with self.subTest(key=key, times=times):
                self.keys(key, times)
                wait_for(lambda: self.zoom() == [level, level], what=f"zoom {level}")
        # Ctrl+R reloads: the server sees the page again and the page comes back at 60%.
        loads = len(self.fetches("/index.html"))
        with self.site.lock:
            self.site.reports.clear()
        self.keys("r")
        self.site.report("first-script")
        self.assertEqual(len(self.fetches("/index.html")), loads + 1)
        wait_for(lambda: self.zoom() == ["60%", "60%"], what="the zoom after the reload")
        # The engine writes local storage on its own schedule; wait until a restart can see it.
        home = self.home
        # A later write on disk means the zoom before it is there too.
        self.site.run("localStorage.setItem('written', 'flushed-after-zoom');")
        wait_for(lambda: self.on_disk("flushed-after-zoom"), what="the engine's storage files")
        self.app.stop()
        self.start(home=home)
        self.assertEqual(self.zoom(), ["60%", "60%"])

    def test_scrolling_keys(self):
        self.start()
        self.site.run("""
            const tall = document.createElement('div');
            tall.style.height = '5000px';
            document.body.appendChild(tall);""")
        self.keys("Down")
        wait_for(lambda: self.site.run("return window.scrollY;") > 1000, what="the bottom")
        self.keys("Up")
        wait_for(lambda: self.site.run("return window.scrollY;") == 0, what="the top")

    def test_back_and_forward_keys(self):
        self.site.routes["/history/a"] = landing
        self.site.routes["/history/b"] = landing
        self.start()
        steps = [("/history/a", None), ("/history/b", None), ("/history/a", "bracketleft"),
                 ("/history/b", "bracketright")]
        for path, keys in steps:
            with self.site.lock:
                self.site.reports.clear()
            if keys:
                self.keys(keys)
            else:
                self.site.queue(f"location.href = {path!r};")
            self.assertTrue(self.site.report("landed")["href"].endswith(path), path)

    def test_disabled_shortcuts_do_nothing_but_the_stored_zoom_applies(self):
        self.start("app_no_web_shortcuts")
        self.site.queue("localStorage.setItem('htmlZoom', '130%'); location.reload();")
        with self.site.lock:
            self.site.reports.clear()
        self.site.report("first-script")
        self.assertEqual(self.site.run("return document.documentElement.style.zoom;"), "130%")
        self.site.run("""window.__keys = [];
            document.addEventListener('keyup', e => __keys.push(e.key));""")
        loads = len(self.fetches("/index.html"))
        for key, seen in (("equal", "="), ("0", "0"), ("r", "r")):
            self.keys(key)
            wait_for(lambda: seen in self.site.run("return __keys;"), what=f"the page's {seen}")
        self.assertEqual(self.site.run(
            "return [localStorage.getItem('htmlZoom'), document.documentElement.style.zoom];"),
            ["130%", "130%"])
        self.assertEqual(len(self.fetches("/index.html")), loads)


class PopUps(PageScriptsCase):
    def open_by_click(self, args):
        self.place(f"""(() => {{ const b = document.createElement('button');
            b.textContent = 'open';
            b.onclick = () => {{ window.__opened = window.open({args}); }};
            return b; }})()""")
        self.click()

    def opened(self):
        path = os.path.join(self.home, "opened.txt")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return f.read().split()

    def test_sized_pop_ups_load_here_plain_ones_in_the_browser_apple_sign_in_nowhere(self):
        self.site.routes["/popup/signin"] = landing
        self.start()
        # Under the reserved name nothing happens, not even with a size; the plain pop-up after
        # it shows that the click was taken.
        self.open_by_click("'/popup/apple', 'AppleAuthentication', 'width=400,height=500'")
        self.open_by_click("'popup/plain?q=1#top'")
        wait_for(self.opened, what="the default browser")
        self.assertEqual(self.opened(), [f"http://127.0.0.1:{PORT}/popup/plain?q=1#top"])
        self.assertEqual(self.fetches("/popup/apple"), [])
        self.assertEqual(self.site.run("return location.pathname;"), "/index.html")
        # A sign-in window loads in the main window, and no second window appears.
        self.open_by_click("'/popup/signin?step=1', 'signin', 'width=400,height=500'")
        self.assertTrue(self.site.report("landed")["href"].endswith("/popup/signin?step=1"))
        self.assertEqual(self.opened(), [f"http://127.0.0.1:{PORT}/popup/plain?q=1#top"])
        out = subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--pid", str(self.app.proc.pid)],
            capture_output=True, text=True).stdout.split()
        self.assertEqual(len(out), 1, out)


class StripAndInputMethod(PageScriptsCase):
    def test_a_double_click_on_the_strip_toggles_fullscreen(self):
        self.start()
        # Without the macOS title-bar sheet the strip has no height; give it one to click.
        self.site.run("""
            document.getElementById('wovo-top-dom').style.cssText =
                'position:fixed;left:0;top:0;width:100%;height:40px;z-index:99';
            await new Promise(r => requestAnimationFrame(r));""")
        self.assertEqual(self.site.run("return document.querySelectorAll('#wovo-top-dom').length;"),
                         1)

        def fullscreen():
            return "_NET_WM_STATE_FULLSCREEN" in (x_property(self.window, "_NET_WM_STATE") or "")

        # Each pair elsewhere on the strip, so that it does not count on as a triple click.
        for state, x in ((True, "100"), (False, "400")):
            xdo("mousemove", "--window", self.window, x, "10", "click", "--repeat", "2",
                "--delay", "80", "1")
            wait_for(lambda: fullscreen() == state, what=f"fullscreen {state}")

    def test_pressing_and_moving_on_the_strip_moves_the_window(self):
        self.start()
        self.site.run("""
            document.getElementById('wovo-top-dom').style.cssText =
                'position:fixed;left:0;top:0;width:100%;height:40px;z-index:99';
            await new Promise(r => requestAnimationFrame(r));""")
        before = self.position()
        xdo("mousemove", "--window", self.window, "100", "10", "mousedown", "1")
        # The page's call reaches the native side while the button is held; then the pointer moves.
        self.site.run("await new Promise(r => setTimeout(r, 0));")
        for step in range(1, 11):
            xdo("mousemove", "--window", self.window, str(100 + 15 * step), str(10 + 10 * step))
        xdo("mouseup", "1")
        wait_for(lambda: self.position() != before, what="the window to move")
        x0, y0 = before
        x1, y1 = self.position()
        self.assertGreater(x1 - x0, 50)
        self.assertGreater(y1 - y0, 30)

    def position(self):
        out = subprocess.run(["xdotool", "getwindowgeometry", self.window], capture_output=True,
                             text=True).stdout
        x, y = out.split("Position:")[1].split()[0].split(",")
        return int(x), int(y)

    def test_a_composing_key_press_never_reaches_the_page(self):
        self.start()
        self.place("""(() => { const i = document.createElement('input');
            window.__down = [];
            i.addEventListener('keydown', e => __down.push(e.keyCode));
            return i; })()""")
        self.click()
        self.site.run("""
            const e = new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true});
            Object.defineProperty(e, 'keyCode', {get: () => 229});
            document.getElementById('target').dispatchEvent(e);""")
        xdo("key", "Return")
        wait_for(lambda: self.site.run("return __down;"), what="the real Enter")
        self.assertEqual(self.site.run("return __down;"), [13])


if __name__ == "__main__":
    unittest.main()
