#!/usr/bin/env python3
"""Downloads started by a page of the real app, measured from outside:

  binary: download_file_by_binary of a buffer built in the page (32 MiB by
          default): time from the call to the success notice.
  blob:   the same bytes as a Blob behind a script-made download anchor, clicked and revoked
          (the event script reads it and calls download_file_by_binary): time from the click,
          so the page's read and conversion count here, and not in `binary`.
  url:    download_file of a file served on 127.0.0.1 (1024 MiB by default),
          against `curl -o` of the same file in the same run.

For both, the peak resident memory of the app's own process over its idle size
(the web engine's processes are not counted). Run inside an X session:

    scripts/xsession.sh python3 bench/page_download.py build/bench binary [MiB] [runs]
    scripts/xsession.sh python3 bench/page_download.py build/bench blob [MiB] [runs]
    scripts/xsession.sh python3 bench/page_download.py build/bench url [MiB] [runs]
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from site_server import PORT, SiteHandler, serve

CHUNK = b"\x5a" * (1 << 20)
state = {"mode": "", "size": 0, "done": None, "ready": threading.Event(), "finished": threading.Event()}


class Handler(SiteHandler):
    def do_GET(self):
        if self.path == "/big.bin":
            self.send_response(200)
            self.send_header("Content-Length", str(state["size"]))
            self.end_headers()
            for _ in range(state["size"] >> 20):
                self.wfile.write(CHUNK)
            return
        if self.path == "/mode":
            body = f"{state['mode']}:{state['size']}".encode()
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


def one_run(binary, mode, size):
    home = tempfile.mkdtemp(prefix="wovo-bench-")
    os.makedirs(os.path.join(home, ".config"))
    os.makedirs(os.path.join(home, "Downloads"))
    state["mode"], state["size"], state["done"] = mode, size, None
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


def curl_seconds(size):
    target = tempfile.mktemp(prefix="wovo-curl-")
    start = time.monotonic()
    subprocess.run(["curl", "-s", "-o", target, f"http://127.0.0.1:{PORT}/big.bin"], check=True)
    elapsed = time.monotonic() - start
    got = os.path.getsize(target)
    os.unlink(target)
    if got != size:
        raise RuntimeError(f"curl saved {got} bytes of {size}")
    return elapsed


def main():
    bench_dir = sys.argv[1] if len(sys.argv) > 1 else "build/bench"
    mode = sys.argv[2] if len(sys.argv) > 2 else "binary"
    mib = int(sys.argv[3]) if len(sys.argv) > 3 else (1024 if mode == "url" else 32)
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    server = serve(Handler)
    rows, curl = [], []
    for _ in range(runs):
        rows.append(one_run(os.path.join(bench_dir, "wovo_bench_download"), mode, mib << 20))
        if mode == "url":
            curl.append(curl_seconds(mib << 20))
    ms = statistics.median(r[0] for r in rows)
    idle = statistics.median(r[1] for r in rows) / 1024
    peak = statistics.median(r[2] for r in rows) / 1024
    print(f"{mib} MiB by {mode}: call to success notice median {ms:.0f} ms; "
          f"app process RSS idle {idle:.1f} MiB, peak {peak:.1f} MiB (+{peak - idle:.1f}); {runs} runs")
    if curl:
        ours = (mib / (ms / 1000))
        theirs = mib / statistics.median(curl)
        print(f"throughput: app {ours:.0f} MiB/s, curl -o {theirs:.0f} MiB/s, ratio {ours / theirs:.2f}")
    server.shutdown()


if __name__ == "__main__":
    main()
