#!/usr/bin/env python3
"""Tests of bench/road/harness.py, the building blocks of the realistic evaluation road: which
transcripts hold an event's forms and where (the truth), the fragments counted on a form, the
incomplete annotation, the peers' ratios, the .psi reader, the figures, and the step runner.

  road_harness_test.py [unittest options]

Runs in a second; needs nothing but Python.
"""

import math
import os
import shutil
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "bench", "road"))
import harness as h  # noqa: E402
import diff_evaluate as de  # noqa: E402


def tx(tid, exons, strand="+", gene="G", chrom="chr1"):
    t = h.sim.Transcript(tid, gene, "NA", chrom, strand, 1)
    t.exons = sorted(exons)
    return t


def event(name, blocks, strand="+", long_listed=(), short_listed=(), chrom="chr1"):
    e = h.Event()
    e.name, e.type, e.gene_id, e.gene_name = name, name[:2], "G", "NA"
    e.chrom, e.strand, e.blocks = chrom, strand, list(blocks)
    e.long_listed, e.short_listed = list(long_listed), list(short_listed)
    return e


# A cassette exon 300-350 between flanks 150-200 and 500-560 (0-based, half-open), plus-strand
# transcripts that hold its long form, its short form, or neither for the reason given.
CA = event("CA_G_1", [(150, 200), (300, 350), (500, 560)], long_listed=["T1"], short_listed=["T2"])
CA_TRANSCRIPTS = [
    ("T1", [(100, 200), (300, 350), (500, 600)], "+", "long"),
    ("T2", [(100, 200), (500, 600)], "+", "short"),
    ("T3", [(120, 200), (300, 350), (500, 700), (900, 950)], "+", "long"),   # longer, not listed
    ("T4", [(160, 200), (300, 350), (500, 600)], "+", None),   # first exon starts inside flank 1
    ("T5", [(100, 200), (300, 360), (500, 600)], "+", None),   # another middle exon
    ("T6", [(100, 200), (300, 350), (450, 600)], "+", None),   # another acceptor of flank 2
    ("T7", [(100, 200), (300, 350), (500, 600)], "-", None),   # the other strand
    ("T8", [(100, 200), (300, 350)], "+", None),               # ends before flank 2
    ("T9", [(100, 600)], "+", None),                           # the whole region unspliced
    ("T10", [(100, 200), (300, 350), (500, 550)], "+", None),  # flank 2 cut short
    ("T11", [(10, 50), (100, 200), (500, 600)], "+", "short"),  # an extra first exon
    ("T12", [(100, 200), (250, 270), (500, 600)], "+", None),  # another cassette exon
]


class FormPlace(unittest.TestCase):
    def test_which_transcripts_hold_each_form(self):
        for tid, exons, strand, want in CA_TRANSCRIPTS:
            t = tx(tid, exons, strand)
            got = [kind for kind, blocks in (("long", CA.long_blocks()), ("short", CA.short_blocks()))
                   if h.form_place(blocks, t.exons) is not None]
            if strand != CA.strand:
                got = []  # event_truth never looks at the other strand; checked below
            self.assertEqual(got, [want] if want else [], tid)

    def test_places_along_the_transcript(self):
        # (blocks, exons, strand, place along the transcript's direction)
        cases = [
            (CA.long_blocks(), [(100, 200), (300, 350), (500, 600)], "+", (50, 210)),
            (CA.short_blocks(), [(10, 50), (100, 200), (500, 600)], "+", (90, 200)),
            # minus strand: offsets count from the transcript's genomic end
            (CA.long_blocks(), [(100, 200), (300, 350), (500, 600)], "-", (40, 200)),
            # retained intron, long form one stretch inside one exon
            ([(150, 200), (200, 500), (500, 560)], [(100, 600)], "+", (50, 460)),
            ([(150, 200), (200, 500), (500, 560)], [(100, 600)], "-", (40, 450)),
            # alternative donor on the minus strand: blocks 1 and 2 touch
            ([(100, 150), (150, 200), (300, 400)], [(50, 200), (300, 450)], "-", (50, 250)),
            ([(100, 150), (300, 400)], [(80, 150), (300, 400)], "-", (0, 150)),
        ]
        for blocks, exons, strand, want in cases:
            t = tx("X", exons, strand)
            p = h.form_place(blocks, t.exons)
            self.assertIsNotNone(p, (blocks, exons))
            self.assertEqual(h.transcript_place(p, t.length(), strand), want, (blocks, exons, strand))

    def test_retained_intron_and_alternative_donor(self):
        ir = [(150, 200), (200, 500), (500, 560)]
        ir_short = [(150, 200), (500, 560)]
        ad = [(100, 150), (150, 200), (300, 400)]
        ad_short = [(100, 150), (300, 400)]
        # (form, exons, holds it)
        cases = [
            (ir, [(100, 600)], True),
            (ir, [(160, 600)], False),                 # starts inside flank 1
            (ir, [(100, 200), (300, 600)], False),     # spliced inside the intron
            (ir_short, [(100, 200), (500, 600)], True),
            (ir_short, [(100, 600)], False),
            (ad, [(50, 200), (300, 450)], True),
            (ad, [(50, 150), (300, 450)], False),      # uses the inner donor: short form
            (ad_short, [(50, 150), (300, 450)], True),
            (ad_short, [(50, 200), (300, 450)], False),
            (ad_short, [(120, 150), (300, 400)], False),  # starts after block 1 does
            (ad, [(50, 200), (300, 350)], False),      # ends inside block 3
        ]
        for form, exons, holds in cases:
            self.assertEqual(h.form_place(form, exons) is not None, holds, (form, exons))


class EventTruth(unittest.TestCase):
    def setUp(self):
        self.transcripts = [tx(tid, exons, strand) for tid, exons, strand, _ in CA_TRANSCRIPTS]
        self.transcripts.append(tx("T13", [(100, 200), (300, 350), (500, 600)], chrom="chr2"))
        self.index = h.TranscriptIndex(self.transcripts)
        self.abundance = {"T1": 3.0, "T2": 1.0, "T3": 1.0, "T4": 50.0, "T7": 9.0, "T11": 5.0, "T13": 7.0}

    def test_truth_counts_every_transcript_that_holds_a_form(self):
        t = h.event_truth(CA, self.index, self.abundance)
        self.assertEqual(t.long_tx, ["T1", "T3"])
        self.assertEqual(t.short_tx, ["T11", "T2"])
        self.assertEqual((t.long_abundance, t.short_abundance), (4.0, 6.0))
        self.assertAlmostEqual(t.psi, 0.4)
        self.assertEqual((t.unlisted_long, t.unlisted_short), (["T3"], ["T11"]))
        self.assertEqual((t.long_length, t.short_length), (160, 110))

    def test_no_molecules_no_truth(self):
        t = h.event_truth(CA, self.index, {"T4": 10.0})
        self.assertIsNone(t.psi)

    def test_fragments_on_the_forms_and_from_other_transcripts(self):
        # T1 holds the long form at 50-210 of its 250 bases, T2 the short one at 50-160.
        frags = h.FragmentIndex.from_lists({
            "T1": [(0, 40), (0, 50), (0, 51), (60, 200), (100, 250), (209, 250), (210, 250)],
            "T2": [(0, 200), (55, 150), (160, 200)],
            # T4 (40 + 50 + 100 bases): flank 1 at 0-40, the middle exon at 40-90
            "T4": [(0, 30), (45, 60), (95, 150), (150, 190)],
            "T7": [(0, 250)],  # other strand: never counted
        })
        t = h.event_truth(CA, self.index, self.abundance, frags, {"T1": 7, "T2": 3, "T3": 1})
        self.assertEqual(t.fragments, 4 + 2)          # overlapping the form on their transcript
        self.assertEqual(t.fragments_inside, 1 + 1)   # lying within it
        self.assertEqual(t.tx_fragments, 11)
        self.assertEqual(t.other_fragments, 3)        # T4's over the blocks (T4 ends at 150 of flank 2)
        self.assertEqual(t.other_middle, 1)

    def test_index_finds_transcripts_across_bins(self):
        far = [tx("F1", [(60000, 60100), (200000, 200100), (400000, 400100)]),
               tx("F2", [(60000, 60100), (400000, 400100)]),
               tx("F3", [(199000, 200100)])]  # only over the middle block
        e = event("CA_F", [(60000, 60100), (200000, 200100), (400000, 400100)])
        frags = h.FragmentIndex.from_lists({"F3": [(1000, 1050)]})
        t = h.event_truth(e, h.TranscriptIndex(far), {"F1": 1.0, "F2": 1.0}, frags, {})
        self.assertEqual((t.long_tx, t.short_tx, t.psi), (["F1"], ["F2"], 0.5))
        self.assertEqual((t.other_fragments, t.other_middle), (1, 1))


class FragmentCounts(unittest.TestCase):
    def test_overlapping_and_inside(self):
        f = h.FragmentIndex.from_lists({"A": [(0, 10), (5, 15), (10, 20), (20, 30), (12, 18)]})
        # (a, b, overlapping, inside)
        for a, b, over, inside in [(10, 20, 3, 2), (0, 30, 5, 5), (15, 16, 2, 0), (30, 40, 0, 0),
                                   (9, 10, 2, 0)]:
            self.assertEqual(f.overlapping("A", a, b), over, (a, b))
            self.assertEqual(f.inside("A", a, b), inside, (a, b))
        self.assertEqual(f.overlapping("B", 0, 10), 0)

    def test_read_from_origins_table(self):
        with tempfile.TemporaryDirectory() as d:
            p = os.path.join(d, "origins.tsv")
            with open(p, "w") as out:
                out.write("name\ttranscript_id\tstart\tlength\np1\tA\t5\t10\np2\tA\t0\t4\np3\tB\t2\t2\n")
            f = h.FragmentIndex(p)
            self.assertEqual((f.overlapping("A", 4, 6), f.inside("A", 0, 15), f.inside("B", 2, 4)), (1, 2, 1))


class ReducedAnnotation(unittest.TestCase):
    def transcripts(self):
        out = [tx("S%d" % i, [(i * 1000, i * 1000 + 100)], gene="single%d" % i) for i in range(7)]
        for g in range(12):
            for k in range(1 + g % 4):  # genes of 1 to 4 transcripts
                out.append(tx("M%d.%d" % (g, k), [(g * 1000, g * 1000 + 50 + k)], gene="multi%d" % g))
        return out

    def test_a_fifth_of_multi_isoform_genes_never_a_whole_gene(self):
        ts = self.transcripts()
        size = {}
        for t in ts:
            size[t.gene_id] = size.get(t.gene_id, 0) + 1
        pool = [t for t in ts if size[t.gene_id] >= 2]
        for seed in range(1, 30):
            dropped = h.choose_dropped(ts, 0.2, seed)
            self.assertEqual(len(dropped), round(0.2 * len(pool)))
            self.assertTrue(all(d.startswith("M") for d in dropped))
            kept_genes = {t.gene_id for t in ts if t.id not in dropped}
            self.assertEqual(kept_genes, {t.gene_id for t in ts})
        self.assertEqual(h.choose_dropped(ts, 0.2, 3), h.choose_dropped(ts, 0.2, 3))
        self.assertNotEqual(h.choose_dropped(ts, 0.2, 3), h.choose_dropped(ts, 0.2, 4))
        # More than the genes can lose: each keeps one.
        self.assertEqual(len(h.choose_dropped(ts, 0.99, 1)), len(pool) - 9)

    def test_lines_of_dropped_transcripts_go(self):
        gtf = ("#comment\n"
               'c\ts\tgene\t1\t900\t.\t+\t.\tgene_id "A";\n'
               'c\ts\texon\t1\t100\t.\t+\t.\tgene_id "A"; transcript_id "A.1";\n'
               'c\ts\texon\t201\t300\t.\t+\t.\tgene_id "A"; transcript_id "A.1";\n'
               'c\ts\tCDS\t201\t300\t.\t+\t0\tgene_id "A"; transcript_id "A.2";\n'
               'c\ts\texon\t1\t300\t.\t+\t.\tgene_id "A"; transcript_id "A.2";\n'
               'c\ts\texon\t1\t300\t.\t+\t.\tgene_id "A"; transcript_id "A.3";\n'
               'c\ts\texon\t1\t300\t.\t+\t.\tgene_id "A"; transcript_id "A.4";\n'
               'c\ts\texon\t1\t300\t.\t+\t.\tgene_id "A"; transcript_id "A.5";\n'
               'c\ts\texon\t401\t500\t.\t-\t.\tgene_id "B"; transcript_id "B.1";\n')
        with tempfile.TemporaryDirectory() as d:
            src, dst = os.path.join(d, "in.gtf"), os.path.join(d, "out.gtf")
            with open(src, "w") as f:
                f.write(gtf)
            dropped = h.reduce_annotation(src, dst, 0.2, 1)
            self.assertEqual(len(dropped), 1)
            with open(dst) as f:
                out = f.read()
        (gone,) = dropped
        want = "".join(l + "\n" for l in gtf.splitlines() if '"%s"' % gone not in l)
        self.assertEqual(out, want)


class Peers(unittest.TestCase):
    def test_tpm_share_of_listed_transcripts(self):
        e = event("CA_1", CA.blocks, long_listed=["a", "b", "a"], short_listed=["c", "d"])
        tpm = {"a": 1.0, "b": 2.0, "c": 6.0, "x": 100.0}
        self.assertAlmostEqual(h.peer_ratio(e, tpm), 3.0 / 9.0)   # d absent: 0; a once
        self.assertIsNone(h.peer_ratio(e, {"x": 1.0}))
        self.assertEqual(h.peer_ratio(event("CA_2", CA.blocks, long_listed=["a"]), tpm), 1.0)

    def test_quant_files_of_both_peers(self):
        with tempfile.TemporaryDirectory() as d:
            s, k = os.path.join(d, "quant.sf"), os.path.join(d, "abundance.tsv")
            with open(s, "w") as f:
                f.write("Name\tLength\tEffectiveLength\tTPM\tNumReads\nt1\t100\t50\t12.5\t3\nt2\t90\t40\t0\t0\n")
            with open(k, "w") as f:
                f.write("target_id\tlength\teff_length\test_counts\ttpm\nt1\t100\t50\t3\t7\n")
            self.assertEqual(h.read_quant(s), {"t1": 12.5, "t2": 0.0})
            self.assertEqual(h.read_quant(k), {"t1": 7.0})


class Files(unittest.TestCase):
    def test_events_and_psi_tables(self):
        with tempfile.TemporaryDirectory() as d:
            ev = os.path.join(d, "db.events.tsv")
            with open(ev, "w") as f:
                f.write("\t".join(h.EVENT_COLUMNS) + "\n")
                f.write("CA_G_1\tCA\tG\tNA\tchr1\t-\t150\t200\t300\t350\t500\t560\tT1,T3\tNA\n")
            (e,) = h.read_events(ev)
            self.assertEqual((e.name, e.strand, e.blocks, e.long_listed, e.short_listed),
                             ("CA_G_1", "-", [(150, 200), (300, 350), (500, 560)], ["T1", "T3"], []))
            psi = os.path.join(d, "x.psi")
            with open(psi, "w") as f:
                f.write("name\tpsi\tpsi_low\tpsi_high\tjunction_pairs\tflag\n"
                        "A\t0.25\t0.1\t0.4\t31\tjunction\nB\tNA\tNA\tNA\t0\tnone\n")
            rows, header = h.read_psi(psi)
            self.assertEqual(header[4], "junction_pairs")
            self.assertEqual((rows["A"]["estimate"], rows["A"]["low"], rows["A"]["high"]), (0.25, 0.1, 0.4))
            self.assertEqual((rows["B"]["estimate"], rows["B"]["low"], rows["B"]["flag"]), (None, None, "none"))

    def test_fzm_of_the_simulated_library(self):
        lib = h.Library(read_length=50, fragment_mean=180.0, fragment_sd=20.0)
        with tempfile.TemporaryDirectory() as d:
            p = os.path.join(d, "fzm.txt")
            h.write_fzm(p, lib)
            with open(p) as f:
                lines = f.read().splitlines()
        probs = [float(x) for x in lines[1:]]
        self.assertTrue(lines[0].startswith("#"))
        self.assertEqual(len(probs), 180 + 8 * 20 + 1)       # lengths 0 to mean + 8 sd
        self.assertAlmostEqual(sum(probs), 1.0, places=9)
        self.assertEqual(max(probs[:50]), 0.0)               # nothing shorter than a read
        self.assertEqual(probs.index(max(probs)), 180)
        self.assertAlmostEqual(probs[200] / probs[180], math.exp(-0.5), places=6)


class Figures(unittest.TestCase):
    def test_mae_and_pearson(self):
        # (pairs, MAE, r)
        cases = [
            ([(0.1, 0.2), (0.5, 0.5), (0.9, 0.7)], 0.1, 0.9933992677987828),
            ([(0.0, 1.0), (1.0, 0.0)], 1.0, -1.0),
            ([(0.3, 0.1), (0.3, 0.9)], 0.4, None),    # one side constant
            ([(0.5, 0.25)], 0.25, None),
            ([], None, None),
        ]
        for pairs, want_mae, want_r in cases:
            got = h.mae(pairs)
            self.assertTrue(got == want_mae if want_mae is None else abs(got - want_mae) < 1e-12, pairs)
            r = h.pearson(pairs)
            self.assertTrue(r == want_r if want_r is None else abs(r - want_r) < 1e-12, (pairs, r))

    def test_fragment_bins(self):
        for n, want in [(0, "< 20"), (19, "< 20"), (20, "20-99"), (99, "20-99"), (100, ">= 100"),
                        (10 ** 6, ">= 100")]:
            self.assertEqual(h.fragment_bin(n), want)


class Diagnosis(unittest.TestCase):
    """Hits judged by where their reads were drawn, on the cassette event above with reads of 10
    bases: T1 holds its long form, T2 its short one, T4 neither."""

    def setUp(self):
        self.d = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.d)
        self.ts = [tx(tid, exons, strand) for tid, exons, strand, _ in CA_TRANSCRIPTS]
        truth = {"CA_G_1": h.event_truth(CA, h.TranscriptIndex(self.ts), {})}
        self.origins = os.path.join(self.d, "origins.tsv")
        with open(self.origins, "w") as f:
            # p1: end 1 at 95-105 of T1 (across the junction into the middle exon), end 2 at
            # 205-215 (past the end of flank 2 on the form); p2 from T4; p3 from T2.
            f.write("name\ttranscript_id\tstart\tlength\np1\tT1\t95\t120\n"
                    "p2\tT4\t0\t60\np3\tT2\t60\t40\n")
        self.judge = h.HitJudge([CA], truth, self.ts, self.origins, 10)

    def test_genomic_bases_under_a_stretch(self):
        t1 = h.Placer(self.ts[0].exons, "+")
        self.assertEqual(t1.genomic(95, 10), (195, 200, 300, 305))
        self.assertEqual(t1.genomic(240, 10), (590, 600))
        self.assertIsNone(t1.genomic(241, 10))
        minus = h.Placer(self.ts[0].exons, "-")
        self.assertEqual(minus.genomic(0, 10), (590, 600))
        self.assertEqual(minus.genomic(145, 10), (195, 200, 300, 305))
        for placer, pos, want in [(t1, 195, 95), (t1, 300, 100), (t1, 250, None), (minus, 599, 0),
                                  (minus, 100, 249), (t1, 99, None), (t1, 600, None)]:
            self.assertEqual(placer.offset_of(pos), want, pos)

    def test_judge(self):
        # (pair, end, form, 1-based position, place, own)
        for pair, end, form, pos, place, own in [
                ("p1", 1, "L", 46, "true", True),
                ("p1", 1, "L", 40, "elsewhere", True),
                ("p1", 1, "S", 46, "off", True),       # the short form lacks that junction
                ("p1", 2, "L", 156, "off", True),      # runs off the form's end
                ("p2", 1, "L", 11, "true", False),     # T4's first base is flank 1's eleventh
                ("p3", 1, "S", 11, "true", True),
                ("p3", 2, "S", 41, "true", True)]:
            self.assertEqual(self.judge.judge(pair, end, "CA_G_1", form, pos), (place, own),
                             (pair, end, form, pos))
        self.assertIsNone(self.judge.judge("p1", 1, "XX_1", "L", 1))

    def test_counts_and_filtered_mapping_files(self):
        m1, m2 = os.path.join(self.d, "m_1.txt"), os.path.join(self.d, "m_2.txt")
        with open(m1, "w") as f:
            f.write("p1\tAAAAAAAAAA\t3\tform/CA_G_1[L]:46F0,form/CA_G_1[S]:46F3,form/XX_1[L]:5F0\n"
                    "p2\tCCCCCCCCCC\t1\tform/CA_G_1[L]:11F0\n"
                    "p3\tGGGGGGGGGG\tNM\n")
        with open(m2, "w") as f:
            f.write("p1\tTTTTTTTTTT\t1\tform/CA_G_1[L]:156R5\n"
                    "p2\tCCCCCCCCCC\tNM\n"
                    "p3\tGGGGGGGGGG\t2\tform/CA_G_1[S]:41R0,form/CA_G_1[L]:91R1\n")
        out = {v: (os.path.join(self.d, v + "_1.txt"), os.path.join(self.d, v + "_2.txt"))
               for v in ("true", "own")}
        counts = h.diagnose_mapping(self.judge, m1, m2, out)
        c = counts["CA_G_1"]
        # p3's end 2 lies in flank 1, at 41 on the long form as on the short one: 91 is elsewhere.
        self.assertEqual([getattr(c, k) for k in h.HIT_COLUMNS], [6, 3, 2, 2, 1, 3, 1])
        self.assertEqual(set(counts), {"CA_G_1"})
        def read(p):
            with open(p) as f:
                return f.read()
        self.assertEqual(read(out["true"][0]), "p1\tAAAAAAAAAA\t1\tform/CA_G_1[L]:46F0\n"
                         "p2\tCCCCCCCCCC\t1\tform/CA_G_1[L]:11F0\np3\tGGGGGGGGGG\tNM\n")
        self.assertEqual(read(out["true"][1]), "p1\tTTTTTTTTTT\tNM\np2\tCCCCCCCCCC\tNM\n"
                         "p3\tGGGGGGGGGG\t1\tform/CA_G_1[S]:41R0\n")
        self.assertEqual(read(out["own"][0]), "p1\tAAAAAAAAAA\t1\tform/CA_G_1[L]:46F0\n"
                         "p2\tCCCCCCCCCC\tNM\np3\tGGGGGGGGGG\tNM\n")
        self.assertEqual(read(out["own"][1]), read(out["true"][1]))
        self.assertFalse(glob_tmp(self.d))

    def test_longer_than_form_warning(self):
        p = os.path.join(self.d, "err")
        with open(p, "w") as f:
            f.write("quillon.estimate: warning: 17 placements of read pairs had a fragment longer than "
                    "their form; the pair was taken as not lying on that form\n")
        self.assertEqual(h.longer_than_form(p), 17)
        self.assertEqual(h.longer_than_form(os.path.join(self.d, "none")), 0)


def glob_tmp(d):
    return [f for f in os.listdir(d) if f.endswith(".tmp")]


class Steps(unittest.TestCase):
    def test_reuse_only_what_the_same_inputs_made(self):
        with tempfile.TemporaryDirectory() as d:
            src, out = os.path.join(d, "in.txt"), os.path.join(d, "out.txt")
            with open(src, "w") as f:
                f.write("a\n")
            cmd = ["sh", "-c", "cat %s >> %s" % (src, out)]  # appends: a rerun shows
            h.Steps(d, reuse=True, echo=False).run("copy", cmd, [out], inputs=[src])
            steps = h.Steps(d, reuse=True, echo=False)
            steps.run("copy", cmd, [out], inputs=[src])
            self.assertTrue(steps.times[-1][3])
            with open(out) as f:
                self.assertEqual(f.read(), "a\n")
            h.Steps(d, reuse=False, echo=False).run("copy", cmd, [out], inputs=[src])
            time.sleep(0.01)
            with open(src, "w") as f:
                f.write("b\n")  # a changed input runs the step again
            h.Steps(d, reuse=True, echo=False).run("copy", cmd, [out], inputs=[src])
            with open(out) as f:
                self.assertEqual(f.read(), "a\na\nb\n")

    def test_a_rerun_python_step_that_writes_the_same_bytes_keeps_their_time(self):
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "out.txt")
            text = ["same\n"]

            def write():
                with open(out, "w") as f:
                    f.write(text[0])

            h.Steps(d, reuse=True, echo=False).call("write", write, [out], params=1)
            os.utime(out, ns=(10 ** 18, 10 ** 18))
            h.Steps(d, reuse=True, echo=False).call("write", write, [out], params=2)  # reruns
            self.assertEqual(os.stat(out).st_mtime_ns, 10 ** 18)
            text[0] = "other\n"
            h.Steps(d, reuse=True, echo=False).call("write", write, [out], params=3)
            self.assertNotEqual(os.stat(out).st_mtime_ns, 10 ** 18)

    def test_a_failing_command_of_a_pipeline_stops_the_road(self):
        with tempfile.TemporaryDirectory() as d:
            steps = h.Steps(d, echo=False)
            out = os.path.join(d, "out.txt")
            with self.assertRaises(h.RoadError) as c:
                steps.run("pipe", [["sh", "-c", "echo hello; echo broken >&2; exit 3"], ["cat"]], [out],
                          stdout=out)
            self.assertIn("exited with status 3", str(c.exception))
            self.assertIn("broken", str(c.exception))
            steps.run("pipe", [["printf", "x\\ny\\n"], ["wc", "-l"]], [out], stdout=out)
            with open(out) as f:
                self.assertEqual(f.read().strip(), "2")
            with self.assertRaises(h.RoadError) as c:
                steps.run("none", ["true"], [os.path.join(d, "never")])
            self.assertIn("did not write", str(c.exception))
            # a failed step leaves no stamp behind, so --reuse never keeps its outputs
            self.assertFalse(os.path.exists(os.path.join(d, "stamps", "none")))


class DiffScores(unittest.TestCase):
    """The scores of the differential study: AUC, Benjamini-Hochberg calls, the best head."""

    def test_auc_counts_ties_half(self):
        self.assertEqual(de.auc([(3, True), (2, False), (1, False)]), 1.0)
        self.assertEqual(de.auc([(1, True), (2, False)]), 0.0)
        self.assertEqual(de.auc([(1, True), (1, False)]), 0.5)
        self.assertEqual(de.auc([(2, True), (1, True), (2, False), (0, False)]), 0.625)  # 1 + 0.5 + 1 + 0 of 4
        self.assertIsNone(de.auc([(1, True)]))

    def test_welch_against_a_known_value(self):
        # Two samples of three: t = 3.6742, df = 4, two-sided p = 0.02131.
        p, d = de.welch([1.0, 2.0, 3.0], [4.0, 5.0, 6.0])
        self.assertAlmostEqual(d, 3.0)
        self.assertAlmostEqual(p, 0.021312, places=5)
        self.assertIsNone(de.welch([1.0], [2.0, 3.0]))

    def test_benjamini_hochberg_calls(self):
        # (p, change, positive, right call): the cut is the largest rank k with p <= q k / m; of
        # those, the ones with a change of 0.1 or more are calls.
        tests = [(0.001, 0.3, True, True), (0.02, 0.05, True, False), (0.03, -0.2, True, True),
                 (0.2, 0.4, False, False), (0.9, 0.0, False, False)]
        self.assertEqual(de.bh_calls(tests, 0.10), (2, 2))   # 0.03 <= 0.10 * 3 / 5; 0.2 > 0.10 * 4 / 5
        self.assertEqual(de.bh_calls(tests, 0.01), (1, 1))
        self.assertEqual(de.bh_calls([(0.5, 0.3, True, True)], 0.10), (0, 0))

    def test_best_head_takes_ties_together(self):
        ranked = [(0.99, True, True), (0.98, True, True), (0.9, False, False), (0.9, True, True),
                  (0.5, True, True), (0.4, False, False), (-1.0, True, False)]
        # Heads: 1/1, 2/2, then the tie at 0.9 (3 right of 4: FDR 0.25), 4 of 5 (0.2), 4 of 6.
        self.assertAlmostEqual(de.best_head(ranked, 5, 0.10), 2 / 5)
        self.assertAlmostEqual(de.best_head(ranked, 5, 0.25), 4 / 5)
        self.assertEqual(de.best_head([], 0, 0.10), None)

    def test_adjusted_p_of_benjamini_hochberg(self):
        # m = 5: p_(j) 5 / j is 0.005, 0.05, 0.05, 0.25, 0.9; each takes the smallest from its rank on.
        q = de.bh_adjusted([0.2, 0.001, 0.9, 0.03, 0.02])
        for got, want in zip(q, [0.25, 0.005, 0.9, 0.05, 0.05]):
            self.assertAlmostEqual(got, want)
        self.assertEqual(de.bh_adjusted([0.6, 0.6]), [0.6, 0.6])
        self.assertEqual(de.bh_adjusted([]), [])

    def test_loosest_cut_that_holds_the_rate(self):
        # (score, right): the cut at 0.3 takes 5 calls, one of them false (FDR 0.2); the false pair
        # at 0.4 brings it to 3 of 7; ties go together.
        called = [(0.01, True), (0.02, True), (0.1, False), (0.3, True), (0.3, True), (0.4, False), (0.4, False)]
        self.assertEqual(de.cut_at_fdr(called, 8, 0.20), (4 / 8, 0.3, 5))
        self.assertEqual(de.cut_at_fdr(called, 8, 0.10), (2 / 8, 0.02, 2))
        self.assertEqual(de.cut_at_fdr([(0.5, False)], 3, 0.10), (0.0, None, 0))
        # a false call taken together with a right one at the same score
        self.assertEqual(de.cut_at_fdr([(0.1, True), (0.1, False)], 2, 0.10), (0.0, None, 0))


if __name__ == "__main__":
    unittest.main()
