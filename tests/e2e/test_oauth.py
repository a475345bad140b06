"""The OAuth loopback listener reached from pages: the application's own
local page may use it, the wrapped site's pages may not."""

import http.client
import socket
import unittest

from harness import PORT, PageError, SiteTestCase, wait_for


def call_back(port, address):
    """What the listener's page script does in the browser: report the full address."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.putrequest("GET", "/cb", skip_host=True)
    conn.putheader("Host", f"localhost:{port}")
    conn.putheader("Full-Url", address)
    conn.endheaders()
    conn.close()


def closed(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return False
    except ConnectionRefusedError:
        return True


class OAuthFromPages(SiteTestCase):
    def test_local_page_receives_the_redirect_address(self):
        self.launch("app_local")
        self.site.report("local")
        port = self.site.run("return await __APP_BRIDGE__.invoke('plugin:oauth|start', {});")
        self.assertIsInstance(port, int)
        self.site.run("""
            window.__urls = [];
            window.__stopped = [];
            __APP_BRIDGE__.listen('oauth://url', u => window.__urls.push(u));
            __APP_BRIDGE__.listen('oauth://url', u => window.__stopped.push(u))();
            window.__got = new Promise(r => __APP_BRIDGE__.listen('oauth://url', r));""")

        # A real HTTP client plays the browser: the redirect, then the page's callback.
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.request("GET", "/?code=abc", headers={"Host": f"localhost:{port}"})
        page = conn.getresponse().read().decode()
        conn.close()
        self.assertIn(f'fetch("http://localhost:{port}/cb"', page)
        address = f"http://localhost:{port}/?code=abc#state=xyz"
        call_back(port, address)

        self.assertEqual(self.site.run("return await window.__got;"), address)
        self.assertEqual(self.site.run("return window.__urls;"), [address])
        self.assertEqual(self.site.run("return window.__stopped;"), [])
        # The listener has closed: cancel finds nobody on the port.
        with self.assertRaises(PageError):
            self.site.run(f"await __APP_BRIDGE__.invoke('plugin:oauth|cancel', {{port: {port}}});")

    def test_events_reach_only_the_page_load_that_started_the_listener(self):
        # The window moves on to a page no grant admits, or reloads the same page: neither the
        # stranger nor the new load may hear the code meant for the page that asked.
        moves = [
            ("another host", f"location.href = 'http://localhost:{PORT}/other.html';", "http://localhost"),
            ("a reload", "location.reload();", "wovo://"),
        ]
        for name, move, lands_on in moves:
            with self.subTest(move=name):
                with self.site.lock:
                    self.site.reports.clear()
                app = self.launch("app_local")
                try:
                    self.heard_nothing_after(move, lands_on)
                finally:
                    app.cleanup()

    def heard_nothing_after(self, move, lands_on):
        self.site.report("local")
        port = self.site.run("return await __APP_BRIDGE__.invoke('plugin:oauth|start', {});")
        self.site.run("__APP_BRIDGE__.listen('oauth://url', u => window.__heard = u);")
        self.site.queue(move)
        wait_for(lambda: len([r for r in self.site.reports_of("driver") if r["href"].startswith(lands_on)])
                 >= (2 if lands_on == "wovo://" else 1), what="the next page")
        self.site.run("""
            window.__heard = [];
            __APP_BRIDGE__.listen('oauth://url', u => {
                window.__heard.push(u);
                fetch('http://127.0.0.1:%d/report?kind=heard', {method: 'POST', body: JSON.stringify(u)});
            });""" % PORT)
        call_back(port, f"http://localhost:{port}/?code=SECRET")
        wait_for(lambda: closed(port), what="the listener to close")
        # The event, had it been sent, was queued before this script.
        self.assertEqual(self.site.run("await new Promise(r => setTimeout(r, 500)); return window.__heard;"), [])
        self.assertEqual(self.site.reports_of("heard"), [])

    def test_site_pages_are_not_allowed(self):
        self.launch("app_web")
        self.site.report("first-script")
        for command in ("plugin:oauth|start", "plugin:oauth|cancel"):
            with self.subTest(command=command):
                with self.assertRaises(PageError) as caught:
                    self.site.run(f"await __APP_BRIDGE__.invoke('{command}', {{port: 1}});")
                self.assertEqual(str(caught.exception), "Not allowed by the scope")


if __name__ == "__main__":
    unittest.main()
