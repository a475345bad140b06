#!/usr/bin/env python3
"""Downloads started by a page of the real app, measured from outside:

  binary: download_file_by_binary of an array of numbers built in the page: time from the
          call to the success notice.
  blob:   the same bytes as a Blob behind a script-made download anchor, clicked and revoked
          (the event script reads it and calls download_file_by_binary): time from the click,
          so the page's read and conversion count here, and not in `binary`.
  url:    download_file of a file served on 127.0.0.1, against `curl -o` of the same file in
          the same round.

Memory is the app's whole process tree (UI, web and network processes, sandbox helpers). Once
the page holds its data it posts /ready; before answering, the benchmark reads the tree's idle
RSS and resets its peak counters, and the page starts the download only after the answer. The
peak is the highest sampled tree RSS (every 10 ms) and, as a bound, the sum of the processes'
own peaks (VmHWM), both over the idle size. Sizes run in interleaved rounds, rotated per round;
figures are medians with the range over the rounds. Run inside an X session:

    scripts/xsession.sh python3 bench/page_download.py build/bench binary 32,256 [rounds]
    scripts/xsession.sh python3 bench/page_download.py build/bench blob 32 [rounds]
    scripts/xsession.sh python3 bench/page_download.py build/bench url 1024 [rounds]
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import proctree
from site_server import PORT, SiteHandler, serve

CHUNK = b"\x5a" * (1 << 20)
state = {"mode": "", "size": 0, "pid": 0, "idle": 0, "done": None,
         "ready": threading.Event(), "finished": threading.Event()}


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
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(body)
            return
        super().do_GET()

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        if self.path == "/ready":
            pids = proctree.tree(state["pid"])
            state["idle"] = proctree.rss_kib(pids)
            proctree.reset_peaks(pids)
            state["ready"].set()
        elif self.path == "/done":
            state["done"] = None if body == b"failed" else float(body)
            state["finished"].set()
        self.send_response(204)
        self.end_headers()


def one_run(binary, mode, size):
    home = tempfile.mkdtemp(prefix="wovo-bench-")
    os.makedirs(os.path.join(home, ".config"))
    os.makedirs(os.path.join(home, "Downloads"))
    state.update(mode=mode, size=size, done=None, idle=0)
    state["ready"].clear()
    state["finished"].clear()
    proc = subprocess.Popen([binary], env=dict(os.environ, HOME=home), start_new_session=True,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    state["pid"] = proc.pid
    try:
        if not state["ready"].wait(300):
            raise RuntimeError("the page never got ready")
        peak = state["idle"]
        deadline = time.monotonic() + 600
        pids, listed = proctree.tree(proc.pid), time.monotonic()
        while not state["finished"].is_set() and time.monotonic() < deadline:
            if time.monotonic() - listed > 0.5:
                pids, listed = proctree.tree(proc.pid), time.monotonic()
            peak = max(peak, proctree.rss_kib(pids))
            time.sleep(0.01)
        if not state["finished"].is_set():
            raise RuntimeError("no notice of the end")
        if state["done"] is None:
            raise RuntimeError("the failure notice")
        hwm = proctree.peak_kib(proctree.tree(proc.pid))
        saved = os.path.getsize(os.path.join(home, "Downloads", "bench.bin"))
        if saved != size:
            raise RuntimeError(f"saved {saved} bytes of {size}")
        return {"ms": state["done"], "idle": state["idle"] / 1024,
                "peak": (peak - state["idle"]) / 1024, "hwm": (hwm - state["idle"]) / 1024}
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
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
    default = "1024" if mode == "url" else "32,256" if mode == "binary" else "32"
    sizes = [int(s) for s in (sys.argv[3] if len(sys.argv) > 3 else default).split(",")]
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    server = serve(Handler)
    app = os.path.join(bench_dir, "wovo_bench_download")
    rows = {mib: [] for mib in sizes}
    curl = {mib: [] for mib in sizes}
    for r in range(rounds):
        for mib in proctree.rotated(sizes, r):
            try:
                rows[mib].append(one_run(app, mode, mib << 20))
            except RuntimeError as e:
                print(f"{mib} MiB by {mode}, round {r + 1}: {e}")
            if mode == "url":
                state["size"] = mib << 20
                curl[mib].append(curl_seconds(mib << 20))
    print(f"{mode}: {rounds} rounds; median [range]; memory of the whole process tree over its "
          "idle size once the page holds its data")
    for mib in sizes:
        done = rows[mib]
        if not done:
            print(f"{mib:5d} MiB: no run completed")
            continue
        print(f"{mib:5d} MiB: call to success notice {proctree.spread((d['ms'] for d in done), '{:.0f}')} ms; "
              f"idle tree RSS {proctree.spread(d['idle'] for d in done)} MiB; "
              f"peak +{proctree.spread(d['peak'] for d in done)} MiB sampled, "
              f"+{proctree.spread(d['hwm'] for d in done)} MiB by process peaks "
              f"(x{proctree.spread((d['peak'] / mib for d in done), '{:.2f}')} the payload); "
              f"{len(done)} of {rounds} runs")
        if curl[mib]:
            ratios = [(mib / (d["ms"] / 1000)) / (mib / c) for d, c in zip(done, curl[mib])]
            print(f"       throughput app/curl -o paired per round {proctree.spread(ratios, '{:.2f}')}")
    server.shutdown()


if __name__ == "__main__":
    main()
