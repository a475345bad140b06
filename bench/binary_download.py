#!/usr/bin/env python3
"""download_file_by_binary of a buffer built in the page (32 MiB by default):
time from the call to the success notice, and the peak resident memory of the
app's own process (the web engine's processes are not counted). Run inside an
X session:

    scripts/xsession.sh python3 bench/binary_download.py build/bench [MiB] [runs]
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer

PORT = int(os.environ.get("WOVO_BENCH_PORT", "47812"))
HERE = os.path.dirname(os.path.abspath(__file__))
state = {"size": 0, "done": None, "ready": threading.Event(), "finished": threading.Event()}


class Handler(SimpleHTTPRequestHandler):
    def __init__(self, *a, **k):
        super().__init__(*a, directory=os.path.join(HERE, "site"), **k)

    def log_message(self, *a):
        pass

    def do_GET(self):
        if self.path == "/mode":
            body = str(state["size"]).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        super().do_GET()

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.send_response(204)
        self.end_headers()
        if self.path == "/ready":
            state["ready"].set()
        elif self.path == "/done":
            state["done"] = float(body)
            state["finished"].set()


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def one_run(binary, size):
    home = tempfile.mkdtemp(prefix="wovo-bench-")
    os.makedirs(os.path.join(home, ".config"))
    os.makedirs(os.path.join(home, "Downloads"))
    state["size"], state["done"] = size, None
    state["ready"].clear()
    state["finished"].clear()
    proc = subprocess.Popen([binary], env=dict(os.environ, HOME=home),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not state["ready"].wait(60):
            raise RuntimeError("the page never loaded")
        idle = rss_kib(proc.pid)
        peak = idle
        deadline = time.monotonic() + 300
        while not state["finished"].is_set() and time.monotonic() < deadline:
            peak = max(peak, rss_kib(proc.pid))
            time.sleep(0.01)
        if not state["finished"].is_set():
            raise RuntimeError("no success notice")
        saved = os.path.getsize(os.path.join(home, "Downloads", "bench.bin"))
        if saved != size:
            raise RuntimeError(f"saved {saved} bytes of {size}")
        return state["done"], idle, peak
    finally:
        proc.kill()
        proc.wait()
        shutil.rmtree(home, ignore_errors=True)


def main():
    bench_dir = sys.argv[1] if len(sys.argv) > 1 else "build/bench"
    mib = int(sys.argv[2]) if len(sys.argv) > 2 else 32
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    server = ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    rows = [one_run(os.path.join(bench_dir, "wovo_bench"), mib << 20) for _ in range(runs)]
    ms = statistics.median(r[0] for r in rows)
    idle = statistics.median(r[1] for r in rows) / 1024
    peak = statistics.median(r[2] for r in rows) / 1024
    print(f"{mib} MiB by binary: call to success notice median {ms:.0f} ms; "
          f"app process RSS idle {idle:.0f} MiB, peak {peak:.0f} MiB (+{peak - idle:.0f}); {runs} runs")
    server.shutdown()


if __name__ == "__main__":
    main()
