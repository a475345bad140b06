"""The OAuth loopback listener reached from pages: the application's own
local page may use it, the wrapped site's pages may not."""

import http.client
import unittest

from harness import PageError, SiteTestCase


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
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.putrequest("GET", "/cb", skip_host=True)
        conn.putheader("Host", f"localhost:{port}")
        conn.putheader("Full-Url", address)
        conn.endheaders()
        conn.close()

        self.assertEqual(self.site.run("return await window.__got;"), address)
        self.assertEqual(self.site.run("return window.__urls;"), [address])
        self.assertEqual(self.site.run("return window.__stopped;"), [])
        # The listener has closed: cancel finds nobody on the port.
        with self.assertRaises(PageError):
            self.site.run(f"await __APP_BRIDGE__.invoke('plugin:oauth|cancel', {{port: {port}}});")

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
