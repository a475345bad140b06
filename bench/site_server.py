"""The benchmarks' local site: bench/site served quietly on 127.0.0.1."""

import os
import threading
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer

PORT = int(os.environ.get("WOVO_BENCH_PORT", "47812"))
SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "site")


class SiteHandler(SimpleHTTPRequestHandler):
    def __init__(self, *a, **k):
        super().__init__(*a, directory=SITE, **k)

    def log_message(self, *a):
        pass


def serve(handler):
    """Starts serving on 127.0.0.1:PORT in the background; returns the server."""
    server = ThreadingHTTPServer(("127.0.0.1", PORT), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server
