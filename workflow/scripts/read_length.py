#!/usr/bin/env python3
"""The read length of a sample, for quillon.estimate -s, measured from its mapping files.

  read_length.py [--expect N] -o FILE MAPPED_1 MAPPED_2

The length is the most frequent sequence length (the shorter one of a tie) of the first 10,000
lines of each mapping file that have hits, which is the length quillon.estimate compares -s with.
Writes it to FILE (one number and a line feed). With --expect N (a read length given in the
configuration), a sample whose reads are of another length fails: quillon.estimate would give
wrong ratios with it. Reads of several lengths (trimmed reads) are said on standard error.

Exit status 0 when FILE was written, 1 when the reads have no sequence or another length than
--expect.
"""

import argparse
import gzip
import os
import sys

LINES = 10000  # lines with hits looked at per file


def fail(message):
    sys.stderr.write("read_length.py: %s\n" % message)
    sys.exit(1)


def lengths(path, counts):
    """Adds the sequence lengths of the first LINES lines with hits of a mapping file."""
    seen = 0
    try:
        with open(path, "rb") as raw:
            magic = raw.read(2)
        f = gzip.open(path, "rb") if magic == b"\x1f\x8b" else open(path, "rb")
        with f:
            for line in f:
                cols = line.rstrip(b"\r\n").split(b"\t")
                if len(cols) < 4 or not cols[1].isalpha():
                    continue  # no hit (NM) or no sequence
                counts[len(cols[1])] = counts.get(len(cols[1]), 0) + 1
                seen += 1
                if seen == LINES:
                    break
    except OSError as e:
        fail("cannot read mapping file '%s': %s" % (path, e.strerror))
    except (EOFError, gzip.BadGzipFile) as e:
        fail("mapping file '%s' is cut or corrupt: %s" % (path, e))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("-o", "--out", required=True)
    p.add_argument("--expect", type=int)
    p.add_argument("--sample", default="")
    p.add_argument("mapped", nargs=2)
    a = p.parse_args()
    counts = {}
    for path in a.mapped:
        lengths(path, counts)
    if not counts:
        fail("no line of the mapping files '%s' and '%s' has a hit with its read's sequence" % tuple(a.mapped))
    usual = min(counts, key=lambda n: (-counts[n], n))
    total = sum(counts.values())
    name = "sample '%s'" % a.sample if a.sample else "the reads"
    if a.expect is not None and a.expect != usual:
        fail("%s: the configuration's read_length is %d, but the reads are %d bases long (%d of the first %d "
             "aligned ends); remove read_length from the configuration to take each sample's own"
             % (name, a.expect, usual, counts[usual], total))
    if len(counts) > 1:
        sys.stderr.write("read_length.py: warning: %s: reads of %d to %d bases; %d of the first %d aligned ends "
                         "are %d bases long, the read length given to quillon.estimate\n"
                         % (name, min(counts), max(counts), counts[usual], total, usual))
    tmp = a.out + ".tmp"
    try:
        with open(tmp, "w") as f:
            f.write("%d\n" % usual)
        os.replace(tmp, a.out)
    except OSError as e:
        fail("cannot write '%s': %s" % (a.out, e.strerror))
    sys.stderr.write("read_length.py: %s: %d bases (%d of the first %d aligned ends)\n"
                     % (name, usual, counts[usual], total))
    return 0


if __name__ == "__main__":
    sys.exit(main())
