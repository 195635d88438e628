#!/usr/bin/env python3
"""The prior of a study's final estimates: learned by quillon.prior from the first estimates of
all samples when the study has enough events for it, else flat.

  prior.py --mode auto|learn|flat --min-events N --min-reads R --prior CMD [--options TEXT]
           [--threads N] -o IRM RUN_PREFIX...

A prior is a density of the inclusion ratio per event type learned across the study's events; a
study of few events gives a rough one, which does worse than none: measured on one sample of 192
events, the ratio with its own prior was 0.042 from the truth on average at 100 or more
fragments, with a flat prior 0.039. With --mode auto the events that have R or more read ends
counted on them in at least one run (the sum of the six counts of the .nums file, the number
quillon.prior -r compares) are counted across the runs, each once; with N or more a prior is
learned (quillon.prior OPTIONS -o IRM RUNS), with fewer IRM is flat and a warning says so.
--mode learn always learns one, --mode flat always writes the flat one.

Exit status 0 when IRM was written, 1 when a run cannot be read or quillon.prior failed.
"""

import argparse
import os
import shlex
import subprocess
import sys

COUNT_FIELDS = 12  # fields of a .nums line; the read ends are fields 7 to 12


def fail(message):
    sys.stderr.write("prior.py: %s\n" % message)
    sys.exit(1)


def events_with_reads(prefixes, min_reads):
    """The events with at least min_reads read ends in at least one run, each counted once."""
    found = set()
    for prefix in prefixes:
        path = prefix + ".nums"
        try:
            with open(path) as f:
                for n, line in enumerate(f, 1):
                    cols = line.rstrip("\r\n").split("\t")
                    if len(cols) != COUNT_FIELDS:
                        fail("counts file '%s', line %d: %d fields, where a line of a counts file has %d"
                             % (path, n, len(cols), COUNT_FIELDS))
                    try:
                        reads = sum(int(c) for c in cols[6:])
                    except ValueError:
                        fail("counts file '%s', line %d: a read count is not a whole number" % (path, n))
                    if reads >= min_reads:
                        found.add(cols[0])
        except OSError as e:
            fail("cannot read counts file '%s': %s" % (path, e.strerror))
    return len(found)


def write_flat(path):
    """A density of 1 at each of the 1000 ratios, for every type: the flat prior."""
    tmp = path + ".tmp"
    try:
        with open(tmp, "w") as f:
            f.write("#psi\tCA\tAD\tAA\tIR\tCS\n")
            f.write("1\t1\t1\t1\t1\n" * 1000)
        os.replace(tmp, path)
    except OSError as e:
        fail("cannot write '%s': %s" % (path, e.strerror))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--mode", choices=("auto", "learn", "flat"), required=True)
    p.add_argument("--min-events", type=int, required=True)
    p.add_argument("--min-reads", type=int, required=True)
    p.add_argument("--prior", required=True, help="the quillon.prior command")
    p.add_argument("--options", default="")
    p.add_argument("--threads", type=int, default=1)
    p.add_argument("-o", "--out", required=True)
    p.add_argument("runs", nargs="+")
    a = p.parse_args()
    if a.mode == "flat":
        write_flat(a.out)
        sys.stderr.write("prior.py: the configuration asks for a flat prior (prior: flat): the final estimates "
                         "use one\n")
        return 0
    if a.mode == "auto":
        n = events_with_reads(a.runs, a.min_reads)
        if n < a.min_events:
            write_flat(a.out)
            sys.stderr.write("prior.py: warning: the study has %d event%s with %d or more read ends in a sample, "
                             "fewer than the %d a prior is learned from (prior_min_events): the final estimates use "
                             "a flat prior (prior: learn learns one all the same)\n"
                             % (n, "" if n == 1 else "s", a.min_reads, a.min_events))
            return 0
        sys.stderr.write("prior.py: the study has %d events with %d or more read ends in a sample: a prior is "
                         "learned from them\n" % (n, a.min_reads))
    cmd = "%s %s -t %d -o %s %s" % (a.prior, a.options, a.threads, shlex.quote(a.out),
                                    " ".join(shlex.quote(r) for r in a.runs))
    sys.stderr.flush()
    status = subprocess.call(cmd, shell=True)
    if status != 0:
        fail("quillon.prior failed (exit status %d): %s" % (status, cmd))
    return 0


if __name__ == "__main__":
    sys.exit(main())
