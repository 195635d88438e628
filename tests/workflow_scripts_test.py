#!/usr/bin/env python3
"""The workflow's two helper scripts on small files: workflow/scripts/read_length.py (the read
length of a sample's mapping files) and workflow/scripts/prior.py (a learned prior or a flat one).

  workflow_scripts_test.py --source SRC --bin BUILD

prior.py runs the real quillon.prior of BUILD on the runs of tests/data/table.
"""

import argparse
import gzip
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None
FLAT = "#psi\tCA\tAD\tAA\tIR\tCS\n" + "1\t1\t1\t1\t1\n" * 1000


def script(name):
    return os.path.join(ARGS.source, "workflow", "scripts", name)


def text_of(path):
    """The text of a file, or None when there is none."""
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return f.read()


def run(argv):
    return subprocess.run([sys.executable] + argv, capture_output=True, text=True)


def mapping_line(n, length, hits=True):
    seq = "ACGT" * (length // 4) + "A" * (length % 4)
    return "p%d\t%s\t%s\n" % (n, seq, "1\tform/CA_1[L]:10F0" if hits else "NM")


class ReadLength(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.dir)

    def write(self, name, lines, compress=False):
        path = os.path.join(self.dir, name)
        with (gzip.open(path, "wt") if compress else open(path, "w")) as f:
            f.writelines(lines)
        return path

    def measure(self, end1, end2, *extra):
        out = os.path.join(self.dir, "length.txt")
        r = run([script("read_length.py"), "--sample", "s1", "-o", out] + list(extra) + [end1, end2])
        return r, text_of(out)

    def test_the_most_frequent_length_of_the_lines_with_hits(self):
        # (lengths of end 1, of end 2, lines without hits, gzip) -> the length written
        cases = [
            ([75] * 5, [75] * 5, [], False, "75\n"),
            ([100] * 3 + [90] * 2, [100] * 2 + [90] * 2, [50] * 20, False, "100\n"),  # NM lines do not count
            ([60, 60, 70], [70], [], True, "60\n"),  # a tie: the shorter
            ([151] * 4, [151] * 4, [], True, "151\n"),
        ]
        for one, two, unaligned, gz, want in cases:
            with self.subTest(one=one, two=two):
                e1 = self.write("m_1.txt", [mapping_line(i, n) for i, n in enumerate(one)] +
                                [mapping_line(99, n, hits=False) for n in unaligned], gz)
                e2 = self.write("m_2.txt", [mapping_line(i, n) for i, n in enumerate(two)], gz)
                r, got = self.measure(e1, e2)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(got, want)
                several = len(set(one + two)) > 1
                self.assertEqual("warning: sample 's1': reads of" in r.stderr, several, r.stderr)

    def test_reads_of_several_lengths_are_said(self):
        e1 = self.write("m_1.txt", [mapping_line(i, 75) for i in range(3)] + [mapping_line(5, 50)])
        e2 = self.write("m_2.txt", [mapping_line(i, 75) for i in range(3)])
        r, got = self.measure(e1, e2)
        self.assertEqual(got, "75\n")
        self.assertIn("read_length.py: warning: sample 's1': reads of 50 to 75 bases; 6 of the first 7 aligned ends "
                      "are 75 bases long, the read length given to quillon.estimate\n", r.stderr)

    def test_failures(self):
        e1 = self.write("m_1.txt", [mapping_line(i, 75) for i in range(3)])
        e2 = self.write("m_2.txt", [mapping_line(i, 75) for i in range(3)])
        r, got = self.measure(e1, e2, "--expect", "50")
        self.assertEqual(r.returncode, 1)
        self.assertIsNone(got)
        self.assertEqual(r.stderr, "read_length.py: sample 's1': the configuration's read_length is 50, but the reads "
                                   "are 75 bases long (6 of the first 6 aligned ends); remove read_length from the "
                                   "configuration to take each sample's own\n")
        r, got = self.measure(e1, e2, "--expect", "75")
        self.assertEqual((r.returncode, got), (0, "75\n"))
        empty = self.write("none.txt", [mapping_line(1, 75, hits=False)])
        r, got = self.measure(empty, empty)
        self.assertEqual(r.returncode, 1)
        self.assertIn("has a hit with its read's sequence", r.stderr)
        r, got = self.measure(os.path.join(self.dir, "absent_1.txt"), e2)
        self.assertEqual(r.returncode, 1)
        self.assertIn("cannot read mapping file", r.stderr)


class Prior(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.prior = os.path.join(os.path.abspath(ARGS.bin), "quillon.prior")
        # The fixture runs a and b of quillon.table's tests, with the run records that finished
        # runs of quillon.estimate leave beside their files (one database, no prior).
        self.data = os.path.join(self.dir, "runs")
        os.mkdir(self.data)
        source = os.path.join(ARGS.source, "tests", "data", "table")
        for run in ("a", "b"):
            sizes = {}
            for ext in ("ratio", "nums"):
                shutil.copy(os.path.join(source, run + "." + ext), self.data)
                sizes[ext] = os.path.getsize(os.path.join(self.data, run + "." + ext))
            with open(os.path.join(source, run + ".ratio")) as f:
                events = sum(1 for _ in f)
            with open(os.path.join(self.data, run + ".run"), "w") as f:
                f.write("#quillon.estimate run\nformat\t1\ndatabase\t00000000000000aa\nevents\t%d\nprior\tno\n"
                        "psi\tno\nratio_bytes\t%d\nnums_bytes\t%d\nfinished\tyes\n" % (events, sizes["ratio"], sizes["nums"]))

    def tearDown(self):
        shutil.rmtree(self.dir)

    def choose(self, mode, min_events, runs=("a", "b"), prior=None):
        out = os.path.join(self.dir, "prior.irm")
        if os.path.exists(out):
            os.remove(out)
        r = run([script("prior.py"), "--mode", mode, "--min-events", str(min_events), "--min-reads", "20",
                 "--prior=" + (prior or self.prior), "--options=-r 1 -n 1", "-o", out] +
                [os.path.join(self.data, x) for x in runs])
        return r, text_of(out)

    def test_auto_counts_each_event_once_across_the_runs(self):
        # Runs a and b hold 2 events with 20 read ends or more (4 counted once per run).
        r, got = self.choose("auto", 3, prior="/nonexistent/quillon.prior")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(got, FLAT)
        self.assertEqual(r.stderr, "prior.py: warning: the study has 2 events with 20 or more read ends in a sample, "
                                   "fewer than the 3 a prior is learned from (prior_min_events): the final estimates "
                                   "use a flat prior (prior: learn learns one all the same)\n")
        r, got = self.choose("auto", 2)
        self.assertEqual(r.returncode, 0, r.stderr)
        direct = os.path.join(self.dir, "direct.irm")
        subprocess.run([self.prior, "-r", "1", "-n", "1", "-o", direct, os.path.join(self.data, "a"),
                        os.path.join(self.data, "b")], capture_output=True, check=True)
        self.assertEqual(got, text_of(direct))
        self.assertIn("prior.py: the study has 2 events with 20 or more read ends in a sample: a prior is learned",
                      r.stderr)

    def test_learn_and_flat_whatever_the_events(self):
        r, got = self.choose("learn", 1000)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotEqual(got, FLAT)
        self.assertEqual(got.count("\n"), 1001)
        r, got = self.choose("flat", 0, prior="/nonexistent/quillon.prior")
        self.assertEqual((r.returncode, got), (0, FLAT))

    def test_failures(self):
        r, got = self.choose("learn", 0, runs=("a", "absent"))
        self.assertEqual(r.returncode, 1)
        self.assertIn("prior.py: quillon.prior failed (exit status 1)", r.stderr)
        self.assertIsNone(got)
        bad = os.path.join(self.dir, "bad")
        with open(bad + ".nums", "w") as f:
            f.write("CA_G1_1\tchr1\t1\t2\t3\t+\t1\t2\n")
        r, got = self.choose("auto", 1, runs=(bad,))
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "prior.py: counts file '%s.nums', line 1: 8 fields, where a line of a counts "
                                   "file has 12\n" % bad)
        self.assertIsNone(got)


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--source", required=True)
    p.add_argument("--bin", required=True)
    ARGS, rest = p.parse_known_args()
    if not os.access(os.path.join(ARGS.bin, "quillon.prior"), os.X_OK):
        print("skipped: quillon.prior is not built in %s" % ARGS.bin)
        sys.exit(77)
    unittest.main(argv=[sys.argv[0]] + rest)
