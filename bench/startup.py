#!/usr/bin/env python3
"""Startup benchmark: wovo against a bare GTK + WebKitGTK window (without and with the web
process sandbox) and, when it is installed, Chromium in app mode, all loading the same local
page. Run inside an X session:

    scripts/xsession.sh python3 bench/startup.py build/bench [rounds] [idle seconds]
    scripts/xsession.sh python3 bench/startup.py build/bench 60 --start-only


For each compositing mode (WOVO_COMPOSITING=on and off; the bare window reads it too) the
subjects run in interleaved rounds, each round in a rotated order. Every run measures:

  start     process start to the page's DOMContentLoaded
  RSS, PSS  of the whole process tree (UI, web and network processes, sandbox helpers), read
            from /proc/PID/smaps_rollup once the page has settled
  idle CPU  CPU time of the tree over the idle window after that, per 10 s
  peak      peak RSS of the tree's processes since the page was ready (peaks reset then)

and prints medians with the range over the rounds, then wovo's ratio to each peer paired per
round (median and range of the per-round ratios, and a 95 % interval of the start ratio's
median). The per-round spread of start times is 15-25 % on a busy 2-core machine, so telling
a few per cent apart takes 40-100 rounds: --start-only measures the start alone, which makes a
round about three times shorter.
"""

import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import proctree
from site_server import PORT, SiteHandler, serve

ready = threading.Event()
CHROMIUM_NAMES = ("chromium", "chromium-browser", "google-chrome", "google-chrome-stable")


class Handler(SiteHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.send_response(204)
        self.end_headers()
        ready.set()


def one_run(argv, compositing, idle_seconds):
    home = tempfile.mkdtemp(prefix="wovo-bench-")
    os.makedirs(os.path.join(home, ".config"))
    env = dict(os.environ, HOME=home, WOVO_COMPOSITING=compositing)
    argv = [a.replace("@HOME@", home) for a in argv]
    ready.clear()
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        if not ready.wait(60):
            raise RuntimeError(f"{argv[0]} never reached DOMContentLoaded")
        elapsed = (time.monotonic() - start) * 1000
        if idle_seconds is None:
            time.sleep(0.3)  # the page's own report reaches the server before the kill
            return {"start": elapsed}
        proctree.reset_peaks(proctree.tree(proc.pid))
        time.sleep(1.0)  # let the tree settle
        pids = proctree.tree(proc.pid)
        rss, pss = proctree.memory_kib(pids)
        cpu = proctree.cpu_ms(pids)
        time.sleep(idle_seconds)
        pids = proctree.tree(proc.pid)
        idle_ms = (proctree.cpu_ms(pids) - cpu) * 10 / idle_seconds
        peak = proctree.peak_kib(pids)
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()
        shutil.rmtree(home, ignore_errors=True)
    return {"start": elapsed, "rss": rss / 1024, "pss": pss / 1024, "idle": idle_ms,
            "peak": peak / 1024}


def chromium_argv(url):
    for name in CHROMIUM_NAMES:
        path = shutil.which(name)
        if path:
            argv = [path, f"--app={url}", "--user-data-dir=@HOME@/chromium", "--no-first-run",
                    "--no-default-browser-check", "--window-size=1280,800"]
            if os.geteuid() == 0:
                argv.append("--no-sandbox")
            return argv
    return None


def main():
    args = [a for a in sys.argv[1:] if a != "--start-only"]
    start_only = len(args) < len(sys.argv) - 1
    bench_dir = args[0] if args else "build/bench"
    rounds = int(args[1]) if len(args) > 1 else 5
    idle_seconds = None if start_only else float(args[2]) if len(args) > 2 else 5.0
    server = serve(Handler)
    url = f"http://127.0.0.1:{PORT}/index.html"
    subjects = {
        "wovo": [os.path.join(bench_dir, "wovo_bench")],
        "bare": [os.path.join(bench_dir, "bare_webview"), url],
        "bare+sandbox": [os.path.join(bench_dir, "bare_webview"), url, "--sandbox"],
    }
    chromium = chromium_argv(url)
    if chromium:
        subjects["chromium"] = chromium
        sandbox = "without its sandbox (--no-sandbox, running as root)" if os.geteuid() == 0 \
            else "with its sandbox"
        print(f"chromium: {chromium[0]} in app mode, {sandbox}")
    else:
        print("chromium: not installed (looked for " + ", ".join(CHROMIUM_NAMES) + ")")
    window = "start only" if start_only else f"idle window {idle_seconds:g} s"
    print(f"{rounds} interleaved rounds, order rotated per round; {window}; median [range]")
    keys = ("start",) if start_only else ("start", "rss", "pss", "idle", "peak")
    names = list(subjects)
    for compositing in ("on", "off"):
        for name in names:  # warm the caches once
            one_run(subjects[name], compositing, None)
        rows = {name: [] for name in names}
        for r in range(rounds):
            for name in proctree.rotated(names, r):
                rows[name].append(one_run(subjects[name], compositing, idle_seconds))
        print(f"\ncompositing {compositing}")
        titles = {"start": "start ms", "rss": "tree RSS MiB", "pss": "tree PSS MiB",
                  "idle": "idle CPU ms/10s", "peak": "peak RSS MiB"}
        print(f"{'':14s}" + "".join(f"{titles[k]:>24s}" for k in keys)
              + f"{'start ratio, 95 %':>24s}")
        for name in names:
            cells = [proctree.spread(row[k] for row in rows[name]) for k in keys]
            print(f"{name:14s}" + "".join(f"{c:>24s}" for c in cells))
        for peer in names[1:]:
            cells = []
            for k in keys[:4]:
                ratios = [w[k] / p[k] if p[k] else float("nan")
                          for w, p in zip(rows["wovo"], rows[peer])]
                cells.append(proctree.spread(ratios, "{:.2f}"))
                if k == "start":
                    interval = proctree.median_interval(ratios)
                    start_cell = f"[{interval[0]:.3f}-{interval[1]:.3f}]" if interval else "n/a"
            cells += [""] * (len(keys) - len(cells)) + [start_cell]
            print(f"{'wovo/' + peer:14s}" + "".join(f"{c:>24s}" for c in cells))
    server.shutdown()


if __name__ == "__main__":
    main()
