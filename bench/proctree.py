"""What the benchmarks read about a program: its whole process tree (UI, web and network
processes, sandbox helpers), from /proc, and the statistics they report."""

import os
import random
import statistics


def tree(pid):
    """`pid` and all its descendants that are still alive."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, ValueError, IndexError):
                pass
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def _fields(path, names):
    values = dict.fromkeys(names, 0)
    try:
        with open(path) as f:
            for line in f:
                key = line.split(":", 1)[0]
                if key in values:
                    values[key] = int(line.split()[1])
    except OSError:
        pass
    return values


def memory_kib(pids):
    """(RSS, PSS) summed over `pids`. PSS splits shared pages between the processes that map
    them, so a tree's libraries count once; RSS counts them in every process."""
    rss = pss = 0
    for p in pids:
        v = _fields(f"/proc/{p}/smaps_rollup", ("Rss", "Pss"))
        rss += v["Rss"]
        pss += v["Pss"]
    return rss, pss


def rss_kib(pids):
    """Current RSS summed over `pids`, cheap enough to sample often."""
    return sum(_fields(f"/proc/{p}/status", ("VmRSS",))["VmRSS"] for p in pids)


def reset_peaks(pids):
    """Starts every process's peak RSS (VmHWM) afresh from its current RSS."""
    for p in pids:
        try:
            with open(f"/proc/{p}/clear_refs", "w") as f:
                f.write("5")
        except OSError:
            pass


def peak_kib(pids):
    """Peak RSS since the last reset, summed over `pids`: a bound on the tree's peak, since the
    processes need not peak together."""
    return sum(_fields(f"/proc/{p}/status", ("VmHWM",))["VmHWM"] for p in pids)


def cpu_ms(pids):
    """CPU time of `pids` so far, all their threads, in milliseconds: the scheduler's own
    nanosecond count, where user and system time come in 10 ms ticks."""
    total = 0
    for p in pids:
        try:
            tasks = os.listdir(f"/proc/{p}/task")
        except OSError:
            continue
        for t in tasks:
            try:
                with open(f"/proc/{p}/task/{t}/schedstat") as f:
                    total += int(f.read().split()[0])
            except (OSError, ValueError, IndexError):
                pass
    return total / 1e6


def spread(values, fmt="{:.1f}"):
    """Median with the range of the rounds, e.g. '123.4 [120.0-130.2]'; n/a without values."""
    values = [v for v in values if v == v]  # without NaN
    if not values:
        return "n/a"
    return (fmt.format(statistics.median(values)) + " [" + fmt.format(min(values)) + "-" +
            fmt.format(max(values)) + "]")


def median_interval(values, resamples=2000, seed=1):
    """A 95 % interval of the median by resampling the rounds (bootstrap), e.g. for a paired
    ratio: whether 1.00 lies inside says more than the median alone on a noisy machine."""
    values = [v for v in values if v == v]
    if len(values) < 2:
        return None
    rng = random.Random(seed)
    medians = sorted(statistics.median(rng.choices(values, k=len(values)))
                     for _ in range(resamples))
    return medians[int(0.025 * resamples)], medians[int(0.975 * resamples) - 1]


def rotated(items, round_index):
    """The round's order: each round starts one later, so no subject always runs first."""
    k = round_index % len(items)
    return items[k:] + items[:k]
