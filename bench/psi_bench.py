#!/usr/bin/env python3
"""What --psi costs quillon.estimate: the read loop and the estimation, with and without it.

  bench/psi_bench.py [--bin BUILD/quillon.estimate] [--runs N] DB FZM MAP_1 MAP_2 READ_SIZE

Runs the tool N times (default 3) each way on the same inputs, stamps its standard output lines
as they arrive, and prints the median of each phase: the read loop (from "Reading reads" to the
totals) and the estimation with the result files (from "Now doing estimations" to "Done!"),
where --psi adds the posteriors and the .psi file. Also checks that .ratio and .nums are the
same bytes both ways. Prints figures only: nothing passes or fails on a time.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def run(argv):
    t0 = time.monotonic()
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)
    stamps = {}
    for line in p.stdout:
        for key in ("Reading reads", "Total read number", "Now doing estimations", "Done!"):
            if line.startswith(key):
                stamps[key] = time.monotonic()
    if p.wait() != 0:
        sys.exit("bench/psi_bench.py: %s failed" % " ".join(argv))
    return (stamps["Total read number"] - stamps["Reading reads"], stamps["Done!"] - stamps["Now doing estimations"],
            time.monotonic() - t0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(HERE, "..", "build", "quillon.estimate"))
    ap.add_argument("--runs", type=int, default=3)
    for name in ("db", "fzm", "map1", "map2", "read_size"):
        ap.add_argument(name)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as work:
        for f in (a.map1, a.map2):  # warm the cache
            subprocess.run(["cat", f], stdout=subprocess.DEVNULL, check=True)
        base = [a.bin, "-s", a.read_size, "-d", a.db, "-f", a.fzm, "-1", a.map1, "-2", a.map2, "-o"]
        figures = {}
        for label, extra in (("without --psi", []), ("with --psi", ["--psi"])):
            prefix = os.path.join(work, label.replace(" ", "_"))
            times = [run(base + [prefix] + extra) for _ in range(a.runs)]
            figures[label] = [statistics.median(t[i] for t in times) for i in range(3)]
        same = all(open(os.path.join(work, "without_--psi" + ext), "rb").read() ==
                   open(os.path.join(work, "with_--psi" + ext), "rb").read() for ext in (".ratio", ".nums"))
        events = sum(1 for _ in open(os.path.join(work, "with_--psi.ratio")))
        mb = (os.path.getsize(a.map1) + os.path.getsize(a.map2)) / 1e6
    print("%d events, %.0f MB of mapping text, median of %d runs" % (events, mb, a.runs))
    print("%-16s %10s %12s %10s" % ("", "read loop", "estimation", "whole run"))
    for label, (r, e, w) in figures.items():
        print("%-16s %9.2fs %11.2fs %9.2fs" % (label, r, e, w))
    r0, e0, _ = figures["without --psi"]
    r1, e1, _ = figures["with --psi"]
    print("--psi adds %.0f%% to the read loop and %.0f us per event to the estimation" %
          (100 * (r1 - r0) / r0, (e1 - e0) / max(events, 1) * 1e6))
    print(".ratio and .nums the same with and without --psi: %s" % ("yes" if same else "NO"))


if __name__ == "__main__":
    main()
