#!/usr/bin/env python3
"""Startup benchmark: time from process start to the page's DOMContentLoaded,
and resident memory of the whole process tree, for wovo and for a bare GTK +
WebKitGTK window loading the same local page. Run inside an X session:

    scripts/xsession.sh python3 bench/startup.py build/bench [runs]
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

ready = threading.Event()


class Handler(SiteHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.send_response(204)
        self.end_headers()
        ready.set()


def tree_memory_kib(pid):
    """(RSS, PSS) summed over the process and all its descendants. PSS splits
    shared pages between the processes that map them, so a tree's libraries
    count once; RSS counts them in every process."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, ValueError, IndexError):
                pass
    rss = pss = 0
    todo = [pid]
    while todo:
        p = todo.pop()
        todo.extend(children.get(p, []))
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
        except OSError:
            pass
    return rss, pss


def one_run(argv):
    home = tempfile.mkdtemp(prefix="wovo-bench-")
    os.makedirs(os.path.join(home, ".config"))
    env = dict(os.environ, HOME=home)
    ready.clear()
    start = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not ready.wait(60):
            raise RuntimeError(f"{argv[0]} never reached DOMContentLoaded")
        elapsed = time.monotonic() - start
        time.sleep(1.0)  # let the tree settle before reading its memory
        rss = tree_memory_kib(proc.pid)
    finally:
        proc.kill()
        proc.wait()
        shutil.rmtree(home, ignore_errors=True)
    return elapsed, rss


def main():
    bench_dir = sys.argv[1] if len(sys.argv) > 1 else "build/bench"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    server = serve(Handler)
    url = f"http://127.0.0.1:{PORT}/index.html"
    subjects = {
        "bare": [os.path.join(bench_dir, "bare_webview"), url],
        "bare+sandbox": [os.path.join(bench_dir, "bare_webview"), url, "--sandbox"],
        "wovo": [os.path.join(bench_dir, "wovo_bench")],
    }
    results = {name: [] for name in subjects}
    one_run(subjects["bare"])  # warm the caches once
    for _ in range(runs):
        for name, argv in subjects.items():  # interleaved, so drift hits both
            results[name].append(one_run(argv))
    summary = {}
    for name, rows in results.items():
        t = statistics.median(r[0] for r in rows) * 1000
        rss = statistics.median(r[1][0] for r in rows) / 1024
        pss = statistics.median(r[1][1] for r in rows) / 1024
        summary[name] = (t, rss, pss)
        print(f"{name:12s} DOMContentLoaded median {t:7.1f} ms   tree RSS {rss:6.1f} MiB   "
              f"tree PSS {pss:6.1f} MiB   ({runs} runs)")
    w = summary["wovo"]
    for base in ("bare", "bare+sandbox"):
        b = summary[base]
        print(f"ratio wovo/{base}: time {w[0] / b[0]:.3f}   RSS {w[1] / b[1]:.3f}   PSS {w[2] / b[2]:.3f}")
    server.shutdown()


if __name__ == "__main__":
    main()
