"""The bridge and the download commands, from a page of the wrapped site to
files on disk, with the notices the page shows."""

import json
import os
import stat
import subprocess
import threading
import unittest

from harness import PORT, PageError, SiteTestCase, install_test_browser, wait_for

PDF = bytes(range(256)) * 64 + b"%%EOF"
START_EN = "Start downloading~"
SUCCESS_EN = "Download successful, saved to download directory~"
FAILURE_EN = "Download failed, please check your network connection~"


def serve(status, body, content_type="application/octet-stream"):
    def handler(request):
        request.send_response(status)
        request.send_header("Content-Type", content_type)
        request.send_header("Content-Length", str(len(body)))
        request.end_headers()
        request.wfile.write(body)

    return handler


class Downloads(SiteTestCase):
    def setUp(self):
        super().setUp()
        self.site.routes["/files/report.pdf"] = serve(200, PDF)
        self.site.routes["/files/missing.pdf"] = serve(404, b"<h1>Not Found</h1>", "text/html")

    def start_app(self, **env):
        app = self.launch("app_web", env=env)
        self.downloads = os.path.join(app.home, "Downloads")
        os.makedirs(self.downloads)
        self.site.report("first-script")
        return app

    def invoke(self, command, args):
        return self.site.run(f"return await __APP_BRIDGE__.invoke({json.dumps(command)}, {json.dumps(args)});")

    def toasts(self):
        return self.site.run("return window.__toasts.slice();")

    def files(self):
        return sorted(os.listdir(self.downloads))

    def test_download_file_numbers_free_names_and_shows_notices(self):
        self.start_app()
        url = f"http://127.0.0.1:{PORT}/files/report.pdf"
        for _ in range(3):
            self.assertIsNone(self.invoke("download_file", {"params": {"url": url, "filename": "report.pdf"}}))
        self.assertEqual(self.files(), ["report-1.pdf", "report-2.pdf", "report.pdf"])
        for name in self.files():
            with open(os.path.join(self.downloads, name), "rb") as f:
                self.assertEqual(f.read(), PDF)
        self.assertEqual(self.toasts(), [START_EN, SUCCESS_EN] * 3)
        # Two at once never pick the same name.
        self.site.run(f"""await Promise.all([1, 2].map(() => __APP_BRIDGE__.invoke('download_file',
            {{params: {{url: '{url}', filename: 'twin.pdf'}}}})));""")
        self.assertEqual([n for n in self.files() if n.startswith("twin")], ["twin-1.pdf", "twin.pdf"])
        # The array form of the arguments works the same.
        self.invoke("download_file", {"params": [url, "report.pdf"], "extra": 1})
        self.assertIn("report-3.pdf", self.files())
        mode = stat.S_IMODE(os.stat(os.path.join(self.downloads, "report.pdf")).st_mode)
        self.assertEqual(mode & 0o600, 0o600)

    def test_the_window_answers_while_a_download_waits(self):
        release = threading.Event()
        self.addCleanup(release.set)

        def slow(request):
            release.wait(30)
            serve(200, b"late")(request)

        self.site.routes["/files/slow.bin"] = slow
        self.start_app()
        self.site.run(f"""window.__slow = __APP_BRIDGE__.invoke('download_file',
            {{params: {{url: 'http://127.0.0.1:{PORT}/files/slow.bin', filename: 'slow.bin'}}}});""")
        wait_for(lambda: any(p == "/files/slow.bin" for _, p, _ in self.site.requests), what="the request")
        # The native side still answers the page while the download waits on the network.
        self.assertEqual(self.site.run("return await __APP_BRIDGE__.currentWindow.isFullscreen();"), False)
        self.assertNotIn("slow.bin", self.files())
        release.set()
        self.site.run("await window.__slow;")
        with open(os.path.join(self.downloads, "slow.bin"), "rb") as f:
            self.assertEqual(f.read(), b"late")

    def test_notices_follow_a_chinese_lang(self):
        self.start_app(LANG="zh_CN.UTF-8")
        self.invoke("download_file_by_binary", {"params": {"filename": "a.txt", "binary": [104, 105]}})
        self.assertEqual(self.toasts(), ["开始下载中~", "下载成功，已保存到下载目录~"])

    def test_binary_downloads_arrive_intact(self):
        self.start_app()
        self.invoke("download_file_by_binary", {"params": {"filename": "empty.bin", "binary": []}})
        self.assertEqual(os.path.getsize(os.path.join(self.downloads, "empty.bin")), 0)
        # A few MB built in the page, as a page hands over a blob's bytes.
        self.site.run("""
            const bytes = new Uint8Array(3 * 1024 * 1024);
            for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7 + (i >> 11)) & 255;
            await __APP_BRIDGE__.invoke('download_file_by_binary',
                {params: {filename: 'big.bin', binary: Array.from(bytes)}});
        """, timeout=120)
        with open(os.path.join(self.downloads, "big.bin"), "rb") as f:
            data = f.read()
        self.assertEqual(len(data), 3 * 1024 * 1024)
        self.assertEqual(data, bytes(((i * 7 + (i >> 11)) & 255) for i in range(len(data))))
        # The array form, and a taken name: the file there is never replaced.
        with open(os.path.join(self.downloads, "keep.txt"), "wb") as f:
            f.write(b"mine")
        self.invoke("download_file_by_binary", {"params": ["keep.txt", [110, 101, 119]]})
        with open(os.path.join(self.downloads, "keep.txt"), "rb") as f:
            self.assertEqual(f.read(), b"mine")
        with open(os.path.join(self.downloads, "keep-1.txt"), "rb") as f:
            self.assertEqual(f.read(), b"new")
        # Names from the page stay inside the downloads folder.
        self.invoke("download_file_by_binary", {"params": {"filename": "../escape.txt", "binary": [1]}})
        self.assertIn(".._escape.txt", self.files())
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.downloads), "escape.txt")))

    def test_own_pages_save_bytes_also_where_their_policy_blocks_the_upload(self):
        # The application's own pages send the bytes to the bridge's address, another origin of
        # the scheme; where their policy does not allow that address, the call goes as JSON.
        for name in ("app_local", "app_local_csp"):
            with self.subTest(app=name):
                with self.site.lock:
                    self.site.reports.clear()
                app = self.launch(name)
                downloads = os.path.join(app.home, "Downloads")
                os.makedirs(downloads)
                self.site.report("local")
                self.assertIsNone(self.site.run("""return await __APP_BRIDGE__.invoke(
                    'download_file_by_binary', {params: {filename: 'own.bin', binary: [0, 1, 255]}});"""))
                with open(os.path.join(downloads, "own.bin"), "rb") as f:
                    self.assertEqual(f.read(), bytes([0, 1, 255]))
                app.cleanup()

    def test_failures_show_the_failure_notice_and_save_nothing(self):
        self.start_app()
        cases = [
            (f"http://127.0.0.1:1/x.pdf", "Network Error: "),
            (f"http://127.0.0.1:{PORT}/files/missing.pdf", "HTTP error: 404"),
        ]
        for url, prefix in cases:
            with self.subTest(url=url):
                with self.assertRaises(PageError) as caught:
                    self.invoke("download_file", {"params": {"url": url, "filename": "x.pdf"}})
                self.assertTrue(str(caught.exception).startswith(prefix), caught.exception)
        self.assertEqual(self.files(), [])
        self.assertEqual(self.toasts(), [START_EN, FAILURE_EN] * 2)

    def test_bad_calls_are_rejected_with_their_texts(self):
        self.start_app()
        cases = [
            ("Download_File", {}, "command Download_File not found"),
            ("download_file", {}, "invalid args `params` for command `download_file`: "
                                  "command download_file missing required key params"),
            ("download_file", {"params": {}},
             "invalid args `params` for command `download_file`: missing field `url`"),
            ("download_file_by_binary", {"params": {"filename": "x", "binary": [1, 256]}},
             "invalid args `params` for command `download_file_by_binary`: "
             "invalid value: integer `256`, expected u8"),
            ("download_file", {"params": ["u"]}, "invalid args `params` for command `download_file`: "
                                                 "invalid length 1, expected struct DownloadFileParams with 2 elements"),
        ]
        for command, args, text in cases:
            with self.subTest(command=command, args=args):
                with self.assertRaises(PageError) as caught:
                    self.invoke(command, args)
                self.assertEqual(str(caught.exception), text)
        self.assertEqual(self.files(), [])
        self.assertEqual(self.toasts(), [])
        # A service the grant does not list.
        with self.assertRaises(PageError) as caught:
            self.invoke("plugin:oauth|start", {})
        self.assertEqual(str(caught.exception), "Not allowed by the scope")


# Posts a download_file_by_binary call in one piece to the native upload address from `win`, as
# the page's bridge does, but with a key of its own; answers [HTTP status, bridge answer] or
# ['refused', why].
POST_UPLOAD = """
    async function post(win, method, key) {
        const head = new TextEncoder().encode(JSON.stringify({k: key, d: 'doc', c: 'download_file_by_binary'})
            + '\\n' + JSON.stringify({params: {filename: 'sneaked.bin'}}) + '\\n');
        const init = {method};
        if (method === 'POST') init.body = new Uint8Array([...head, 1, 2, 3]);
        try {
            const r = await win.fetch('wovo://bridge/invoke?s=probe&n=0&last=1', init);
            return [r.status, await r.json()];
        } catch (e) {
            return ['refused', String(e)];
        }
    }
"""


class Boundary(SiteTestCase):
    def test_other_hosts_and_frames_reach_no_command(self):
        app = self.launch("app_web")
        downloads = os.path.join(app.home, "Downloads")
        os.makedirs(downloads)
        self.site.report("first-script")
        # The bridge object cannot be replaced by the page.
        self.assertEqual(self.site.run("""
            try { window.__APP_BRIDGE__ = null; } catch (e) {}
            try { Object.defineProperty(window, '__APP_BRIDGE__', {value: 1}); } catch (e) {}
            return typeof __APP_BRIDGE__.invoke;"""), "function")
        # A frame of the admitted page talks to the handler directly, without the key.
        answer = self.site.run("""
            const frame = document.querySelector('iframe').contentWindow;
            return await frame.webkit.messageHandlers.wovo.postMessage({k: 'guess', t: 'invoke',
                c: 'download_file_by_binary', a: JSON.stringify({params: {filename: 'f', binary: [1]}})});""")
        self.assertEqual(answer["ok"], False)
        # The native address that takes the bytes of a download: the page's own scripts and its
        # frames lack the key, and only a POST carries a call.
        cases = [
            ("window", "POST", "guess"),
            ("window", "POST", ""),
            ("document.querySelector('iframe').contentWindow", "POST", "guess"),
            ("window", "GET", "guess"),
        ]
        for target, method, key in cases:
            with self.subTest(target=target, method=method, key=key):
                status, answer = self.site.run(
                    POST_UPLOAD + f"return await post({target}, '{method}', '{key}');")
                self.assertNotEqual(status, "refused", answer)
                self.assertEqual(answer, {"ok": False, "v": "Not allowed: this page may not call native commands"})
        # Admitted pages may show notifications.
        window = app.window()
        self.assertEqual(self.notification_permission(window), "granted")
        # The same site under another host name is another host.
        self.site.queue(f"location.href = 'http://localhost:{PORT}/other.html';")
        # Once the other page's driver runs, the admitted page is gone and cannot take the script.
        wait_for(lambda: any(r["href"].startswith("http://localhost:") for r in self.site.reports_of("driver")),
                 what="the other page")
        with self.assertRaises(PageError) as caught:
            self.site.run("""return await __APP_BRIDGE__.invoke('download_file_by_binary',
                {params: {filename: 'h', binary: [1]}});""")
        self.assertIn("Not allowed", str(caught.exception))
        # Nor can its bytes reach the upload address, whatever key it sends.
        status, answer = self.site.run(POST_UPLOAD + "return await post(window, 'POST', 'guess');")
        self.assertIn(status, (403, "refused"), answer)
        self.assertEqual(os.listdir(downloads), [])
        self.assertEqual(self.notification_permission(window), "denied")

    def notification_permission(self, window):
        """Asks for the permission from a real click, as pages must."""
        self.site.run("""
            window.__permission = new Promise(resolve => {
                const b = document.createElement('button');
                b.style.cssText = 'position:fixed;left:0;top:0;width:300px;height:100px';
                b.onclick = () => Notification.requestPermission().then(resolve);
                document.body.appendChild(b);
            });
            await new Promise(r => requestAnimationFrame(r));""")
        subprocess.run(["xdotool", "mousemove", "--window", window, "50", "50", "click", "1"], check=True)
        return self.site.run("return await window.__permission;")


class OpenExternal(SiteTestCase):
    def test_web_addresses_go_to_the_system_handler_and_files_do_not(self):
        app = self.make_browser_home()
        self.launch("app_web", home=app)
        self.site.report("first-script")
        self.site.run("await __APP_BRIDGE__.openExternal('https://example.org/page?q=1');")
        opened = os.path.join(app, "opened.txt")
        wait_for(lambda: os.path.exists(opened) and os.path.getsize(opened), what="the browser")
        with open(opened) as f:
            self.assertEqual(f.read().strip(), "https://example.org/page?q=1")
        # Other schemes, an address a NUL would cut short, a mail that attaches a local file.
        for url in ("file:///etc/passwd", "https://example.org/\0@evil.test/",
                    "mailto:a@b.test?attach=/etc/passwd"):
            with self.subTest(url=url), self.assertRaises(PageError):
                self.site.run(f"await __APP_BRIDGE__.openExternal({json.dumps(url)});")
        with open(opened) as f:
            self.assertEqual(f.read().split(), ["https://example.org/page?q=1"])

    def test_clicked_links_for_a_new_window_open_in_the_browser(self):
        home = self.make_browser_home()
        app = self.launch("app_web", home=home)
        self.site.report("first-script")
        window = app.window()
        self.site.run("""
            const a = document.createElement('a');
            a.href = 'https://example.org/blank';
            a.target = '_blank';
            a.innerHTML = '<span>blank</span>';
            a.style.cssText = 'position:fixed;left:0;top:0;width:300px;height:100px;display:block';
            document.body.appendChild(a);
            await new Promise(r => requestAnimationFrame(r));""")
        # A real click, on the span inside the link: the nearest link decides.
        subprocess.run(["xdotool", "mousemove", "--window", window, "50", "50", "click", "1"], check=True)
        opened = os.path.join(home, "opened.txt")
        wait_for(lambda: os.path.exists(opened) and os.path.getsize(opened), what="the browser")
        with open(opened) as f:
            self.assertEqual(f.read().split(), ["https://example.org/blank"])

    def make_browser_home(self):
        import tempfile

        home = tempfile.mkdtemp(prefix="wovo-home-")
        self.addCleanup(__import__("shutil").rmtree, home, True)
        install_test_browser(home)
        return home


if __name__ == "__main__":
    unittest.main()
