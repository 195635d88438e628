#!/usr/bin/env python3
"""Tests of example/simulate_rnaseq.py, the RNA-seq simulator.

  simulate_rnaseq_test.py made --work DIR    made-up annotation, hand-made fixtures, bowtie2
  simulate_rnaseq_test.py real --work DIR    real annotations and abundances that Debian's
                                              r-bioc-ballgown ships (the .deb is unpacked, not
                                              installed; --debs DIR keeps it between runs)

The transcript sequences are spliced here from the genome and the GTF, independently of the
simulator, and every read is checked against the place it says it was drawn from. Exit status 0
when every check passes, 1 when one fails, 77 when a tool (bowtie2) or the package is not at hand.
"""

import argparse
import glob
import gzip
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SIM = os.path.join(HERE, "..", "example", "simulate_rnaseq.py")
COMPLEMENT = str.maketrans("ACGT", "TGCA")
ARGS = None


def revcomp(s):
    return s.translate(COMPLEMENT)[::-1]


def sim(*args, status=0):
    r = subprocess.run([sys.executable, SIM] + [str(a) for a in args], cwd=ARGS.work,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if status is not None and r.returncode != status:
        raise AssertionError("%s exited %d, not %d:\n%s" % (" ".join(map(str, args)), r.returncode,
                                                           status, r.stderr))
    return r


def path(name):
    return os.path.join(ARGS.work, name)


def text_of(name):
    opener = gzip.open if name.endswith(".gz") else open
    with opener(path(name), "rt") as f:
        return f.read()


def read_fasta(name):
    seqs, cur = {}, None
    for line in text_of(name).splitlines():
        if line.startswith(">"):
            cur = line[1:].split()[0]
            seqs[cur] = []
        else:
            seqs[cur].append(line)
    return {k: "".join(v) for k, v in seqs.items()}


def read_gtf(name):
    """transcript id -> (gene id, chrom, strand, sorted 0-based half-open exons)."""
    txs = {}
    for line in text_of(name).splitlines():
        c = line.split("\t")
        if line.startswith("#") or c[2] != "exon":
            continue
        attrs = dict(kv.strip().split(" ", 1) for kv in c[8].split(";") if kv.strip())
        tid, gid = attrs["transcript_id"].strip('"'), attrs["gene_id"].strip('"')
        txs.setdefault(tid, (gid, c[0], c[6], []))[3].append((int(c[3]) - 1, int(c[4])))
    for t in txs.values():
        t[3].sort()
    return txs


def spliced(genome, tx):
    _, chrom, strand, exons = tx
    s = "".join(genome[chrom][a:b] for a, b in exons)
    return s if strand == "+" else revcomp(s)


def read_fastq(name):
    lines = text_of(name).split("\n")
    return [(lines[i][1:], lines[i + 1]) for i in range(0, len(lines) - 1, 4)]


def read_tsv(name):
    rows = [line.split("\t") for line in text_of(name).splitlines()]
    return [dict(zip(rows[0], r)) for r in rows[1:]]


def mismatches(a, b):
    return sum(x != y for x, y in zip(a, b)) + abs(len(a) - len(b))


def chi_square_bound(dof):
    # About the 1e-4 upper tail: the seeds are fixed, so this only has to hold for faults.
    return dof + 6.0 * math.sqrt(2.0 * dof) + 10.0


def check_drawn(test, genome, gtf, end1, end2, origins, read_length, exact):
    """Every pair lies where its origin says, on the transcript's strand (end 1 forward, end 2
    reverse). Returns the substitutions of end 1 and end 2 counted against their origins."""
    seqs = {t: spliced(genome, tx) for t, tx in gtf.items()}
    r1, r2, where = read_fastq(end1), read_fastq(end2), read_tsv(origins)
    test.assertEqual(len(r1), len(where))
    test.assertEqual(len(r2), len(where))
    errs = [0, 0]
    for k, ((n1, s1), (n2, s2), o) in enumerate(zip(r1, r2, where), 1):
        test.assertEqual((n1, n2, o["name"]), ("p%d/1" % k, "p%d/2" % k, "p%d" % k))
        seq, start, f = seqs[o["transcript_id"]], int(o["start"]), int(o["length"])
        test.assertTrue(read_length <= f <= len(seq) - start, o)
        want1, want2 = seq[start:start + read_length], revcomp(seq[start + f - read_length:start + f])
        if exact:
            test.assertEqual((s1, s2), (want1, want2), o)
        errs[0] += mismatches(s1, want1)
        errs[1] += mismatches(s2, want2)
    return errs


# ------------------------------------------------------------------------------------ made-up data

def introns_along(tx):
    """(donor, acceptor) of each intron, the genomic positions of its 5' and 3' ends on the
    transcript's strand, in transcript order, and the exons in transcript order."""
    _, _, strand, exons = tx
    if strand == "+":
        return [(a[1], b[0]) for a, b in zip(exons, exons[1:])], exons
    ex = exons[::-1]
    return [(a[0], b[1]) for a, b in zip(ex, ex[1:])], ex


def find_events(gtf):
    """Events between pairs of transcripts of a gene, found from intron sets: a set of
    (type, strand, gene, detail) where detail names the exons involved."""
    genes = {}
    for t, tx in gtf.items():
        genes.setdefault(tx[0], []).append(tx)
    found = set()
    for gid, txs in genes.items():
        for t in txs:
            it, et = introns_along(t)
            for u in txs:
                if u is t:
                    continue
                iu, eu = introns_along(u)
                su = set(iu)
                for k in range(len(it) - 1):
                    if (it[k][0], it[k + 1][1]) in su:  # u joins the exons around t's exon k+1
                        found.add(("CA", t[2], gid, (et[k], et[k + 1], et[k + 2])))
                # 5' and 3' ends of an exon on the transcript's strand.
                five, three = (0, 1) if t[2] == "+" else (1, 0)
                for k, (d, a) in enumerate(it):
                    for j, (d2, a2) in enumerate(iu):
                        # Only the donor moves: the exon before the intron keeps its 5' end; and
                        # the same for the acceptor and the 3' end of the exon after.
                        if a == a2 and d != d2 and et[k][five] == eu[j][five]:
                            found.add(("AD", t[2], gid, (d, d2)))
                        if d == d2 and a != a2 and et[k + 1][three] == eu[j + 1][three]:
                            found.add(("AA", t[2], gid, (a, a2)))
                for s, e in zip([x[1] for x in t[3]], [x[0] for x in t[3][1:]]):
                    if any(x <= s and e <= y for x, y in u[3]):
                        found.add(("IR", t[2], gid, (s, e)))
    return found, genes


class Made(unittest.TestCase):
    """The made-up annotation, its genome and reads from it."""

    @classmethod
    def setUpClass(cls):
        sim("annotation", "-o", "made", "-n", 24, "--seed", 7)
        cls.gtf, cls.genome = read_gtf("made.gtf"), read_fasta("made.fa")

    def test_every_kind_of_gene_on_both_strands(self):
        found, genes = find_events(self.gtf)
        for kind in ("CA", "AD", "AA", "IR"):
            for strand in "+-":
                self.assertTrue(any(f[0] == kind and f[1] == strand for f in found), (kind, strand))
        shared = {"mid": set(), "flank": set()}
        for f in found:
            if f[0] != "CA":
                continue
            x, m, y = f[3]
            for v in genes[f[2]]:
                exons = v[3]
                if x in exons:
                    continue  # a transcript of the event itself
                if m in exons:
                    shared["mid"].add(f[1])  # another first exon, then the middle exon
                elif y in exons:
                    shared["flank"].add(f[1])  # another first exon, then the downstream flank
        self.assertEqual(shared, {"mid": {"+", "-"}, "flank": {"+", "-"}})
        single = {txs[0][2] for txs in genes.values() if len(txs) == 1}
        self.assertEqual(single, {"+", "-"})
        # Three isoforms whose two cassette exons overlap: the middle exon of one is a flank of
        # the other.
        overlapping = set()
        for gid, txs in genes.items():
            cas = [f[3] for f in found if f[0] == "CA" and f[2] == gid]
            if len(txs) == 3 and any(p[1] in q and p != q for p in cas for q in cas):
                overlapping.add(txs[0][2])
        self.assertEqual(overlapping, {"+", "-"})

    def test_genome_covers_genes_and_holds_splice_sites(self):
        ends = {}
        for tid, tx in self.gtf.items():
            ends[tx[1]] = max(ends.get(tx[1], 0), tx[3][-1][1])
            for s, e in introns_along(tx)[0]:
                lo, hi = min(s, e), max(s, e)
                site = self.genome[tx[1]][lo:lo + 2] + ".." + self.genome[tx[1]][hi - 2:hi]
                self.assertEqual(site, "GT..AG" if tx[2] == "+" else "CT..AC", (tid, lo, hi))
        self.assertEqual({c: len(s) for c, s in self.genome.items()},
                         {c: e + 1000 for c, e in ends.items()})
        self.assertEqual(set("".join(self.genome.values())), set("ACGT"))

    def test_seeds(self):
        sim("annotation", "-o", "again", "-n", 24, "--seed", 7)
        sim("annotation", "-o", "other", "-n", 24, "--seed", 8)
        for ext in ("gtf", "fa"):
            self.assertEqual(text_of("made." + ext), text_of("again." + ext))
            self.assertNotEqual(text_of("made." + ext), text_of("other." + ext))
        # Reads: the same bytes for any number of workers (25000 pairs make three chunks), the
        # gzip output holds the plain one, and another seed gives other reads.
        base = ["reads", "--genome", "made.fa", "--gtf", "made.gtf", "-n", 25000]
        sim(*base, "-1", "w1_1.fq.gz", "-2", "w1_2.fq.gz", "--transcripts", "w1.tsv", "-t", 1)
        sim(*base, "-1", "w3_1.fq.gz", "-2", "w3_2.fq.gz", "--transcripts", "w3.tsv", "-t", 3)
        sim(*base, "-1", "p_1.fq", "-2", "p_2.fq", "--transcripts", "p.tsv", "-t", 2)
        sim(*base, "-1", "s_1.fq", "-2", "s_2.fq", "--transcripts", "s.tsv", "--seed", 2)
        for a, b in (("w1_1.fq.gz", "w3_1.fq.gz"), ("w1_2.fq.gz", "w3_2.fq.gz"), ("w1.tsv", "w3.tsv")):
            with open(path(a), "rb") as fa, open(path(b), "rb") as fb:
                self.assertEqual(fa.read(), fb.read(), (a, b))
        self.assertEqual(text_of("w1_2.fq.gz"), text_of("p_2.fq"))
        self.assertEqual(text_of("w1.tsv"), text_of("p.tsv"))
        self.assertNotEqual(text_of("p_1.fq"), text_of("s_1.fq"))

    def test_bowtie2_aligns_pairs_fr_where_drawn(self):
        """Reads with substitutions, aligned by bowtie2 to the transcript sequences: every pair at
        the place drawn, end 1 forward and end 2 reverse, with the errors made."""
        sim("reads", "--genome", "made.fa", "--gtf", "made.gtf", "-n", 20000, "--error-rate", 0.01,
            "--seed", 3, "-1", "e_1.fq", "-2", "e_2.fq", "--transcripts", "e.tsv", "--origins", "e.org")
        errs = check_drawn(self, self.genome, self.gtf, "e_1.fq", "e_2.fq", "e.org", 75, exact=False)
        expected = 0.01 * 75 * 20000
        for e in errs:  # binomial: 5 standard deviations
            self.assertLess(abs(e - expected), 5 * math.sqrt(expected), errs)
        # The index holds the first transcript of each gene, so that every read has one place.
        seqs = {t: spliced(self.genome, tx) for t, tx in self.gtf.items() if t.endswith(".1")}
        with open(path("tx.fa"), "w") as f:
            f.writelines(">%s\n%s\n" % kv for kv in seqs.items())
        subprocess.run(["bowtie2-build", "-q", "tx.fa", "tx"], cwd=ARGS.work, check=True)
        n = 400
        origin = {o["name"]: o for o in read_tsv("e.org") if o["transcript_id"] in seqs}
        names = set(sorted(origin, key=lambda p: int(p[1:]))[:n])
        reads = {}
        for end in (1, 2):
            with open(path("few_%d.fq" % end), "w") as f:
                for name, s in read_fastq("e_%d.fq" % end):
                    if name[:-2] in names:
                        f.write("@%s\n%s\n+\n%s\n" % (name, s, "I" * len(s)))
                        reads[name] = s
        sam = subprocess.run(["bowtie2", "--no-unal", "--no-hd", "-x", "tx", "-1", "few_1.fq", "-2", "few_2.fq"],
                             cwd=ARGS.work, check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             text=True).stdout.splitlines()
        ends, concordant = set(), 0
        for rec in sam:
            c = rec.split("\t")
            flag, ref, pos, tlen = int(c[1]), c[2], int(c[3]) - 1, int(c[8])
            end = 1 if flag & 64 else 2
            o = origin[c[0]]
            seq, start, f = seqs[o["transcript_id"]], int(o["start"]), int(o["length"])
            drawn = start if end == 1 else start + f - 75
            # bowtie2 calls a few pairs with substitutions near their ends discordant although
            # they lie as a concordant pair would: the placement is what is checked.
            concordant += bool(flag & 2)
            self.assertEqual(bool(flag & 16), end == 2, rec)  # end 1 forward, end 2 reverse
            self.assertEqual((ref, pos, abs(tlen)), (o["transcript_id"], drawn, f), rec)
            nm = int([t for t in c[11:] if t.startswith("NM:i:")][0][5:])
            s = reads["%s/%d" % (c[0], end)]
            self.assertEqual(nm, mismatches(s if end == 1 else revcomp(s), seq[drawn:drawn + 75]), rec)
            ends.add((c[0], end))
        self.assertEqual(len(ends), 2 * n)
        self.assertGreater(concordant, 0.9 * 2 * n)


# ------------------------------------------------------------------------------------ hand-made data

# A hand-made annotation: two spliced transcripts on the two strands of one gene, one shorter than
# most fragments, one shorter than a read, one not expressed; line 8's CDS reaches past the exons.
HAND_GTF = """\
#!hand-made
c1\th\texon\t101\t900\t.\t+\t.\tgene_id "g1"; transcript_id "t1"; gene_name "One";
c1\th\texon\t1201\t1800\t.\t+\t.\tgene_id "g1"; transcript_id "t1"; gene_name "One";
c1\th\texon\t2101\t2700\t.\t+\t.\tgene_id "g1"; transcript_id "t1"; gene_name "One";
c1\th\texon\t3001\t3600\t.\t-\t.\tgene_id "g2"; transcript_id "t2"; gene_name "Two";
c1\th\texon\t4001\t4600\t.\t-\t.\tgene_id "g2"; transcript_id "t2"; gene_name "Two";
c2\th\texon\t501\t590\t.\t+\t.\tgene_id g3; transcript_id t3;
c2\th\texon\t601\t690\t.\t+\t.\tgene_id g3; transcript_id t3;
c2\th\tCDS\t650\t5000\t.\t+\t0\tgene_id g3; transcript_id t3;
c2\th\texon\t801\t860\t.\t-\t.\tgene_id g4; transcript_id t4;
c2\th\texon\t901\t1000\t.\t+\t.\tgene_id g3; transcript_id t5;
"""
# As kallisto writes it: ids in the first column, values in 'tpm'.
HAND_TPM = ("target_id\tlength\teff_length\test_counts\ttpm\nt1\t2000\t1\t1\t10\nt2\t1200\t1\t1\t30\n"
            "t3\t180\t1\t1\t400\nt4\t60\t1\t1\t50\nt5\t100\t1\t1\t0\nzz\t5\t1\t1\t3\n")


class Hand(unittest.TestCase):
    """Reads from a hand-made annotation with known abundances; the truth of hand-made events."""

    @classmethod
    def setUpClass(cls):
        with open(path("hand.gtf"), "w") as f:
            f.write(HAND_GTF)
        with open(path("hand.tpm"), "w") as f:
            f.write(HAND_TPM)
        cls.made_genome = sim("genome", "--gtf", "hand.gtf", "-o", "hand.fa", "--margin", 50, "--seed", 5)
        cls.genome, cls.gtf = read_fasta("hand.fa"), read_gtf("hand.gtf")
        cls.pairs = 30000
        cls.reads = sim("reads", "--genome", "hand.fa", "--gtf", "hand.gtf", "--abundance", "hand.tpm",
                        "-n", cls.pairs, "--error-rate", 0, "-t", 2, "-1", "h_1.fq.gz", "-2", "h_2.fq.gz",
                        "--transcripts", "h.tsv", "--origins", "h.org")

    def test_genome(self):
        self.assertEqual({c: len(s) for c, s in self.genome.items()}, {"c1": 4650, "c2": 5050})
        c1, c2 = self.genome["c1"], self.genome["c2"]
        self.assertEqual([c1[900:902], c1[1198:1200], c1[1800:1802], c1[2098:2100]], ["GT", "AG"] * 2)
        self.assertEqual([c1[3600:3602], c1[3998:4000]], ["CT", "AC"])
        self.assertEqual([c2[590:592], c2[598:600]], ["GT", "AG"])
        self.assertEqual(self.made_genome.stderr, "")

    def test_reads_and_counts_follow_abundance_times_length(self):
        self.assertEqual(check_drawn(self, self.genome, self.gtf, "h_1.fq.gz", "h_2.fq.gz", "h.org", 75,
                                     exact=True), [0, 0])
        rows = {r["transcript_id"]: r for r in read_tsv("h.tsv")}
        self.assertEqual(list(rows), ["t1", "t2", "t3", "t4", "t5"])
        self.assertEqual([(r["gene_id"], r["length"], r["abundance"], r["molecule_share"])
                          for r in rows.values()],
                         [("g1", "2000", "10", "1.000000"), ("g2", "1200", "30", "1.000000"),
                          ("g3", "180", "400", "1.000000"), ("g4", "60", "50", "1.000000"),
                          ("g3", "100", "0", "0.000000")])
        drawn = {}
        for o in read_tsv("h.org"):
            drawn[o["transcript_id"]] = drawn.get(o["transcript_id"], 0) + 1
        got = {t: int(r["fragments"]) for t, r in rows.items()}
        self.assertEqual(got, {t: drawn.get(t, 0) for t in rows})
        self.assertEqual((got["t4"], got["t5"]), (0, 0))  # shorter than a read; not expressed
        weight = {"t1": 10 * 2000, "t2": 30 * 1200, "t3": 400 * 180}
        total = sum(weight.values())
        chi2 = sum((got[t] - self.pairs * w / total) ** 2 / (self.pairs * w / total) for t, w in weight.items())
        self.assertLess(chi2, chi_square_bound(2), got)
        warnings = self.reads.stderr.splitlines()
        self.assertEqual(len(warnings), 2, warnings)
        self.assertIn("1 expressed transcripts are shorter than a read", warnings[1])
        self.assertIn("1 transcripts of 'hand.tpm' are not in the annotation (for example 'zz')", warnings[0])

    def test_fragment_lengths_and_starts(self):
        by_tx = {}
        for o in read_tsv("h.org"):
            by_tx.setdefault(o["transcript_id"], []).append((int(o["start"]), int(o["length"])))
        # A long transcript: the normal distribution of 250 +- 40, starts uniform over the places.
        long = by_tx["t1"]
        lens = [f for _, f in long]
        mean = sum(lens) / len(lens)
        sd = math.sqrt(sum((f - mean) ** 2 for f in lens) / (len(lens) - 1))
        self.assertLess(abs(mean - 250), 4 * 40 / math.sqrt(len(lens)))
        self.assertLess(abs(sd - 40), 0.05 * 40)
        bins = [0] * 10
        for s, f in long:
            bins[int(10 * s / (2000 - f + 1))] += 1
        chi2 = sum((b - len(long) / 10) ** 2 / (len(long) / 10) for b in bins)
        self.assertLess(chi2, chi_square_bound(9), bins)
        # A transcript of 180 bases: lengths from 75 to 180 only, with the truncated normal's mean.
        short = [f for _, f in by_tx["t3"]]
        self.assertTrue(75 <= min(short) and max(short) <= 180)
        w = {f: math.exp(-0.5 * ((f - 250) / 40) ** 2) for f in range(75, 181)}
        tmean = sum(f * x for f, x in w.items()) / sum(w.values())
        tsd = math.sqrt(sum((f - tmean) ** 2 * x for f, x in w.items()) / sum(w.values()))
        self.assertLess(abs(sum(short) / len(short) - tmean), 5 * tsd / math.sqrt(len(short)))

    def test_truth(self):
        with open(path("t.events.tsv"), "w") as f:
            f.write("name\ttype\tgene_id\tgene_name\tchrom\tstrand\tblock1_start\tblock1_end\t"
                    "block2_start\tblock2_end\tblock3_start\tblock3_end\tlong_transcripts\tshort_transcripts\n"
                    "AA_g1_1\tAA\tg1\tOne\tc1\t+\t0\t10\t10\t20\t30\t40\tt1,t5\tt2,t3\n"
                    "CA_g1_1\tCA\tg1\tOne\tc1\t+\t0\t10\t15\t20\t30\t40\tt1,t1\tt2\n"
                    "CA_g1_2\tCA\tg1\tOne\tc1\t+\t0\t10\t15\t20\t30\t40\tt3\t\n"
                    "IR_g3_1\tIR\tg3\tNA\tc2\t-\t0\t10\t10\t20\t20\t30\tt5\tt5b\n")
        with open(path("t.tsv"), "w") as f:
            f.write("transcript_id\tgene_id\tlength\tabundance\tmolecule_share\tfragments\n"
                    "t1\tg1\t100\t10\t0.1\t20\nt2\tg1\t100\t30\t0.3\t7\nt3\tg1\t100\t2.5\t0.6\t1\n"
                    "t5\tg3\t100\t0\t0\t0\nt5b\tg3\t100\t0\t0\t3\n")
        sim("truth", "--events", "t.events.tsv", "--transcripts", "t.tsv", "-o", "t.truth")
        self.assertEqual(text_of("t.truth"),
                         "name\ttype\tgene_id\tpsi\tlong_abundance\tshort_abundance\tlong_fragments\tshort_fragments\n"
                         "AA_g1_1\tAA\tg1\t0.235294\t10\t32.5\t20\t8\n"
                         "CA_g1_1\tCA\tg1\t0.250000\t10\t30\t20\t7\n"
                         "CA_g1_2\tCA\tg1\t1.000000\t2.5\t0\t1\t0\n"
                         "IR_g3_1\tIR\tg3\tNA\t0\t0\t0\t3\n")

    def test_failures(self):
        """Bad inputs and command lines: status, the one stderr line, and no output left behind."""
        head = "name\ttype\tgene_id\tlong_transcripts\tshort_transcripts\n"
        with open(path("bad.events.tsv"), "w") as f:
            f.write(head + "CA_1\tCA\tg1\tt1\tt9\n")
        with open(path("both.events.tsv"), "w") as f:
            f.write(head + "CA_1\tCA\tg1\tt1\tt2\nCA_2\tCA\tg1\tt1\tt2,t1\n")
        with open(path("nochrom.gtf"), "w") as f:
            f.write(HAND_GTF.replace("c2\t", "c3\t"))
        with open(path("bad.tpm"), "w") as f:
            f.write("transcript_id\tTPM\nt1\t-2\n")
        reads = ["reads", "--genome", "hand.fa", "-1", "x_1.fq", "-2", "x_2.fq", "--transcripts", "x.tsv"]
        cases = [
            (["truth", "--events", "bad.events.tsv", "--transcripts", "h.tsv", "-o", "x.truth"], 1,
             "simulate_rnaseq.py: bad.events.tsv, line 2: transcript 't9' of event 'CA_1' is not in 'h.tsv'"),
            (["truth", "--events", "both.events.tsv", "--transcripts", "h.tsv", "-o", "x.truth"], 1,
             "simulate_rnaseq.py: both.events.tsv, line 3: transcript 't1' supports both forms of event 'CA_2'"),
            (reads + ["--gtf", "nochrom.gtf"], 1,
             "simulate_rnaseq.py: nochrom.gtf, line 7: sequence 'c3' of transcript 't3' is not in 'hand.fa'"),
            (reads + ["--gtf", "hand.gtf", "--abundance", "bad.tpm"], 1,
             "simulate_rnaseq.py: bad.tpm, line 2: abundance '-2' of 't1' is not a number of 0 or more"),
            (reads + ["--gtf", "missing.gtf"], 1,
             "simulate_rnaseq.py: cannot open 'missing.gtf': No such file or directory"),
            (reads + ["--gtf", "hand.gtf", "--pairs", "0"], 2,
             "simulate_rnaseq.py: argument -n/--pairs: 0 is less than 1"),
            (reads + ["--gtf", "hand.gtf", "-2", "x_2.fq.gz"], 2,
             "simulate_rnaseq.py: -1 and -2 must both end in .gz or neither"),
            (["annotation", "-o", "x", "--bogus"], 2, "simulate_rnaseq.py: unrecognized arguments: --bogus"),
        ]
        for args, status, message in cases:
            r = sim(*args, status=status)
            self.assertEqual(r.stderr, message + "\n", args)
            if status == 2:
                self.assertTrue(r.stdout.startswith("usage: simulate_rnaseq.py"), args)
            self.assertEqual([f for f in os.listdir(ARGS.work) if f.startswith("x")], [], args)
        helped = sim("reads", "--help")
        self.assertIn("--abundance-column", helped.stdout)
        self.assertEqual(sim("--version").stdout, "simulate_rnaseq.py 1.0.0\n")


# ------------------------------------------------------------------------------------ real data

BALLGOWN = "usr/lib/R/site-library/ballgown/extdata"


def unpack_ballgown():
    """The extdata folder of Debian's r-bioc-ballgown, from its .deb (downloaded once into
    --debs), or None when apt cannot fetch it."""
    os.makedirs(ARGS.debs, exist_ok=True)
    debs = glob.glob(os.path.join(ARGS.debs, "r-bioc-ballgown_*.deb"))
    if not debs:
        # Downloaded into a folder of its own and moved into place whole, so that another test
        # looking for the same .deb at the same time never sees half a file.
        into = tempfile.mkdtemp(dir=ARGS.debs)
        get = ["apt-get", "download", "r-bioc-ballgown"]
        quiet = dict(cwd=into, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if subprocess.run(get, **quiet).returncode != 0 and os.geteuid() == 0:
            subprocess.run(["apt-get", "update"], **quiet)  # a fresh machine has no package lists
            subprocess.run(get, **quiet)
        for deb in glob.glob(os.path.join(into, "*.deb")):
            os.replace(deb, os.path.join(ARGS.debs, os.path.basename(deb)))
        shutil.rmtree(into, ignore_errors=True)
        debs = glob.glob(os.path.join(ARGS.debs, "r-bioc-ballgown_*.deb"))
        if not debs:
            return None
    into = path("ballgown")
    subprocess.run(["dpkg", "-x", debs[0], into], check=True)
    return os.path.join(into, BALLGOWN)


class Real(unittest.TestCase):
    """A real annotation moved closer together, its genome, and reads at real abundances."""

    @classmethod
    def setUpClass(cls):
        cls.extdata = unpack_ballgown()
        if cls.extdata is None:
            raise unittest.SkipTest("r-bioc-ballgown cannot be downloaded")

    def test_compact_genome_and_reads_at_real_abundances(self):
        gtf_in = os.path.join(self.extdata, "hg19_genes_small.gtf.gz")
        r = sim("genome", "--gtf", gtf_in, "-o", "hg.fa", "--compact", "hg.gtf", "--seed", 3)
        # Four introns of the annotation are 1 to 3 bases long; no two introns clash.
        self.assertEqual(r.stderr, "simulate_rnaseq.py: warning: 4 introns shorter than 4 bases have no "
                                   "splice dinucleotides\n")
        before, after = text_of(gtf_in).splitlines(), text_of("hg.gtf").splitlines()
        self.assertEqual(len(before), len(after))
        moves = {}
        for a, b in zip(before, after):
            ca, cb = a.split("\t"), b.split("\t")
            self.assertEqual(ca[:3] + ca[5:], cb[:3] + cb[5:])
            move = int(cb[3]) - int(ca[3])
            self.assertEqual(int(cb[4]) - int(ca[4]), move)
            moves.setdefault(ca[8].split('transcript_id "')[1].split('"')[0], set()).add(move)
        self.assertTrue(all(len(m) == 1 for m in moves.values()))  # a transcript moves as one
        orig, gtf = read_gtf(gtf_in), read_gtf("hg.gtf")
        # Transcripts that overlap move together; the stretches between them that no transcript
        # covers are at most the margin long.
        for chrom in {tx[1] for tx in orig.values()}:
            spans = sorted((tx[3][0][0], tx[3][-1][1], t) for t, tx in orig.items() if tx[1] == chrom)
            reach, move, new_reach = 0, None, 0
            for s, e, t in spans:
                (m,) = moves[t]
                if s < reach:
                    self.assertEqual(m, move, t)
                else:
                    self.assertLessEqual(s + m - new_reach, 1000, t)
                    move = m
                reach, new_reach = max(reach, e), max(new_reach, e + m)
        genome = read_fasta("hg.fa")
        self.assertLess(sum(map(len, genome.values())), 15000000)  # the genome of 2.4 Gb, compacted
        ends, sites = {}, 0
        for t, tx in gtf.items():
            ends[tx[1]] = max(ends.get(tx[1], 0), tx[3][-1][1])
            for s, e in introns_along(tx)[0]:
                lo, hi = min(s, e), max(s, e)
                if hi - lo >= 4:
                    g = genome[tx[1]]
                    self.assertEqual(g[lo:lo + 2] + g[hi - 2:hi], "GTAG" if tx[2] == "+" else "CTAC", t)
                    sites += 1
        self.assertGreater(sites, 3000)
        for t, tx in gtf.items():
            o = orig[t]
            self.assertEqual([e - s for s, e in tx[3]], [e - s for s, e in o[3]])
        self.assertLessEqual(max(len(genome[c]) - e for c, e in ends.items()), 1000)

        pairs = 40000
        r = sim("reads", "--genome", "hg.fa", "--gtf", "hg.gtf", "--abundance",
                os.path.join(self.extdata, "tiny.isoforms.results.gz"), "-n", pairs, "-t", 2, "--seed", 4,
                "-1", "hg_1.fq", "-2", "hg_2.fq", "--transcripts", "hg.tsv", "--origins", "hg.org")
        rows = read_tsv("hg.tsv")
        self.assertEqual(len(rows), len(gtf))
        tpm = {}
        for line in text_of(os.path.join(self.extdata, "tiny.isoforms.results.gz")).splitlines()[1:]:
            c = line.split("\t")
            tpm[c[0]] = float(c[5])
        gene_sum = {}
        for row in rows:
            gene_sum[row["gene_id"]] = gene_sum.get(row["gene_id"], 0.0) + tpm[row["transcript_id"]]
        weight = {row["transcript_id"]: tpm[row["transcript_id"]] * int(row["length"]) for row in rows}
        total = sum(weight.values())
        chi2, dof = 0.0, 0
        for row in rows:
            t, n = row["transcript_id"], int(row["fragments"])
            self.assertAlmostEqual(float(row["abundance"]), tpm[t], places=6)
            self.assertEqual(int(row["length"]), len(spliced(genome, gtf[t])))
            if gene_sum[row["gene_id"]] > 0:
                self.assertAlmostEqual(float(row["molecule_share"]), tpm[t] / gene_sum[row["gene_id"]], places=5)
            if weight[t] == 0:
                self.assertEqual(n, 0, t)
                continue
            e = pairs * weight[t] / total
            chi2 += (n - e) ** 2 / e
            dof += 1
        self.assertGreater(dof, 100)
        self.assertLess(chi2, chi_square_bound(dof - 1))
        errs = check_drawn(self, genome, gtf, "hg_1.fq", "hg_2.fq", "hg.org", 75, exact=False)
        for e in errs:
            self.assertLess(abs(e - 0.002 * 75 * pairs), 5 * math.sqrt(0.002 * 75 * pairs), errs)


def main():
    global ARGS
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("group", choices=("made", "real"))
    p.add_argument("--work", required=True, help="folder for the files the tests make (emptied first)")
    p.add_argument("--debs", help="folder to keep downloaded .deb files in (default: WORK/../debs)")
    ARGS = p.parse_args()
    ARGS.work = os.path.abspath(ARGS.work)
    ARGS.debs = os.path.abspath(ARGS.debs or os.path.join(ARGS.work, "..", "debs"))
    shutil.rmtree(ARGS.work, ignore_errors=True)
    os.makedirs(ARGS.work)
    if ARGS.group == "made" and (shutil.which("bowtie2") is None or shutil.which("bowtie2-build") is None):
        print("bowtie2 is not installed (apt-get install bowtie2)")
        return 77
    cases = (Made, Hand) if ARGS.group == "made" else (Real,)
    suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromTestCase(c) for c in cases)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.skipped and not result.testsRun - len(result.skipped):
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main())
