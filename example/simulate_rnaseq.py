#!/usr/bin/env python3
"""Simulate paired-end RNA-seq from whole transcripts, with the truth to check estimates against.

Subcommands:

  annotation  a small random genome and a GTF of made-up genes whose isoforms give every kind of
              event on both strands
  genome      a random genome for a given GTF (a real one, for example), with GT..AG at its introns
  reads       read pairs drawn from the transcripts of a genome and a GTF at given abundances, and
              the table of what was drawn from each transcript
  truth       the true inclusion ratio of every event of an events table, from that table

Run `simulate_rnaseq.py SUBCOMMAND --help` for the options of each. Everything is deterministic for
a seed: the same command gives the same bytes, whatever the number of worker processes (-t).

Exit status: 0 on success (and for --help), 1 when the run fails (one line on standard error
naming the file and what is wrong; no output is left behind), 2 for a bad command line (the usage
text on standard output, the reason on standard error).
"""

import argparse
import bisect
import gzip
import itertools
import math
import multiprocessing
import os
import random
import sys

PROG = "simulate_rnaseq.py"
COMPLEMENT = str.maketrans("ACGTNacgtn", "TGCANtgcan")
# A random byte becomes one of the four bases by its two low bits: uniform and fast.
BASE_OF_BYTE = bytes(ord("ACGT"[b & 3]) for b in range(256))
OTHER_BASES = {"A": "CGT", "C": "AGT", "G": "ACT", "T": "ACG"}
PAIRS_PER_CHUNK = 10000  # fixed, so that the output does not depend on the number of workers
FASTA_WIDTH = 60


class Failure(Exception):
    pass


def fail(message):
    raise Failure(message)


def warn(message):
    sys.stderr.write("%s: warning: %s\n" % (PROG, message))


# ------------------------------------------------------------------------------------ files

def open_text(path):
    """Opens a plain or gzip-compressed text file, recognised by its first two bytes."""
    try:
        raw = open(path, "rb")
        magic = raw.peek(2)[:2]
    except OSError as e:
        fail("cannot open '%s': %s" % (path, e.strerror))
    if magic == b"\x1f\x8b":
        return gzip.open(raw, "rt", encoding="ascii", errors="replace", newline="")
    raw.close()
    return open(path, "rt", encoding="ascii", errors="replace", newline="")


def read_lines(path):
    """Yields (line number, line without its line end) of a plain or gzip text file."""
    try:
        with open_text(path) as f:
            for n, line in enumerate(f, 1):
                yield n, line.rstrip("\r\n")
    except (OSError, EOFError, gzip.BadGzipFile) as e:
        fail("cannot read '%s': %s" % (path, getattr(e, "strerror", None) or e))


class Output:
    """A whole-file output written under a temporary name and renamed into place by commit(),
    so that a failed run leaves no half-written file. A '.gz' name is written gzip-compressed."""

    def __init__(self, path):
        self.path = path
        self.temp = "%s.tmp%d" % (path, os.getpid())
        try:
            self.file = open(self.temp, "wb")
        except OSError as e:
            fail("cannot create '%s': %s" % (path, e.strerror))
        self.gz = path.endswith(".gz")

    def write(self, data):
        """Writes bytes; for a .gz file they must already be gzip members (see encode)."""
        try:
            self.file.write(data)
        except OSError as e:
            fail("cannot write '%s': %s" % (self.path, e.strerror))

    def encode(self, text):
        data = text.encode("ascii")
        # mtime 0 keeps the bytes the same from run to run; gzip members simply follow each other.
        return gzip.compress(data, compresslevel=6, mtime=0) if self.gz else data

    def write_text(self, text):
        self.write(self.encode(text))

    def commit(self):
        try:
            self.file.close()
            os.replace(self.temp, self.path)
        except OSError as e:
            fail("cannot write '%s': %s" % (self.path, e.strerror))

    def discard(self):
        try:
            self.file.close()
            os.unlink(self.temp)
        except OSError:
            pass


class Outputs:
    """The outputs of one run: all committed at the end, or all removed when the run fails."""

    def __init__(self):
        self.files = []

    def __enter__(self):
        return self

    def create(self, path):
        out = Output(path)
        self.files.append(out)
        return out

    def __exit__(self, kind, value, tb):
        if kind is None:
            for out in self.files:
                out.commit()
        else:
            for out in self.files:
                out.discard()
        return False


# ------------------------------------------------------------------------------------ GTF

class Transcript:
    __slots__ = ("id", "gene_id", "gene_name", "chrom", "strand", "exons", "line")

    def __init__(self, tid, gene_id, gene_name, chrom, strand, line):
        self.id, self.gene_id, self.gene_name = tid, gene_id, gene_name
        self.chrom, self.strand, self.line = chrom, strand, line
        self.exons = []  # (start, end), 0-based half-open, sorted once the file is read

    def introns(self):
        return [(a[1], b[0]) for a, b in zip(self.exons, self.exons[1:])]

    def length(self):
        return sum(e - s for s, e in self.exons)


def gtf_attributes(text):
    """key -> value of a GTF attribute column; values may be quoted ("x") or bare (x)."""
    attrs = {}
    for item in text.split(";"):
        item = item.strip()
        if not item:
            continue
        key, _, value = item.partition(" ")
        value = value.strip()
        if len(value) >= 2 and value[0] == '"' and value[-1] == '"':
            value = value[1:-1]
        attrs.setdefault(key, value)
    return attrs


def parse_gtf_fields(path, n, line):
    """The nine columns of a feature line, with start and end as numbers, or None for a comment."""
    if not line or line[0] == "#":
        return None
    cols = line.split("\t")
    if len(cols) != 9:
        fail("%s, line %d: %d tab-separated columns, a GTF line has 9" % (path, n, len(cols)))
    try:
        start, end = int(cols[3]), int(cols[4])
    except ValueError:
        fail("%s, line %d: start '%s' or end '%s' is not a whole number" % (path, n, cols[3], cols[4]))
    if start < 1 or end < start:
        fail("%s, line %d: feature %d-%d does not start at 1 or later and end at or after its start"
             % (path, n, start, end))
    return cols, start, end


def read_gtf(path, lines=None):
    """Transcripts of the exon lines of a GTF, in the order of their first exon line.

    `lines` may give the (number, text) lines instead of reading `path` (which then only names
    them in messages)."""
    by_id = {}
    for n, line in (lines if lines is not None else read_lines(path)):
        fields = parse_gtf_fields(path, n, line)
        if fields is None or fields[0][2] != "exon":
            continue
        cols, start, end = fields
        attrs = gtf_attributes(cols[8])
        tid = attrs.get("transcript_id")
        if not tid:
            fail("%s, line %d: exon without a transcript_id" % (path, n))
        gid = attrs.get("gene_id")
        if not gid:
            fail("%s, line %d: exon of transcript '%s' without a gene_id" % (path, n, tid))
        strand = cols[6]
        if strand not in ("+", "-"):
            fail("%s, line %d: strand '%s' of transcript '%s' is not + or -" % (path, n, strand, tid))
        tx = by_id.get(tid)
        if tx is None:
            tx = by_id[tid] = Transcript(tid, gid, attrs.get("gene_name", "NA"), cols[0], strand, n)
        elif tx.chrom != cols[0] or tx.strand != strand or tx.gene_id != gid:
            fail("%s, line %d: exon of transcript '%s' on %s%s of gene '%s', but line %d puts it on "
                 "%s%s of gene '%s'" % (path, n, tid, cols[0], strand, gid, tx.line, tx.chrom,
                                        tx.strand, tx.gene_id))
        tx.exons.append((start - 1, end))
    if not by_id:
        fail("%s: no exon lines" % path)
    for tx in by_id.values():
        tx.exons.sort()
        merged = [tx.exons[0]]
        for s, e in tx.exons[1:]:
            if s < merged[-1][1]:
                fail("%s: transcript '%s' has overlapping exons at %s:%d-%d"
                     % (path, tx.id, tx.chrom, s + 1, e))
            if s == merged[-1][1]:
                merged[-1] = (merged[-1][0], e)  # exons that touch are one stretch of the molecule
            else:
                merged.append((s, e))
        tx.exons = merged
    return list(by_id.values())


def compact_gtf(path, margin):
    """The lines of a GTF with every stretch outside all transcripts and features that is longer
    than `margin` shortened to `margin` (the first one of a chromosome then starts at margin + 1),
    and the rest of each line unchanged. What overlaps moves together, so every transcript keeps
    its exon and intron lengths and its place relative to the transcripts it overlaps."""
    lines = list(read_lines(path))
    spans, tx_spans = {}, {}
    for n, line in lines:
        fields = parse_gtf_fields(path, n, line)
        if fields is None:
            continue
        cols, start, end = fields
        spans.setdefault(cols[0], []).append((start, end))
        tid = gtf_attributes(cols[8]).get("transcript_id")
        if tid:
            key = (cols[0], tid)
            s, e = tx_spans.get(key, (start, end))
            tx_spans[key] = (min(s, start), max(e, end))
    for (chrom, _), span in tx_spans.items():
        spans[chrom].append(span)
    # Per chromosome, the clusters of overlapping features and how far each one moves.
    shifts = {}
    for chrom, ivs in spans.items():
        ivs.sort()
        starts, moves = [], []
        last_end, new_end = 0, 0
        for s, e in ivs:
            if starts and s <= last_end:
                if e > last_end:
                    new_end += e - last_end
                    last_end = e
                continue
            gap = min(s - 1 - last_end, margin)
            move = (new_end + gap) - (s - 1)
            starts.append(s)
            moves.append(move)
            last_end, new_end = e, e + move
        shifts[chrom] = (starts, moves)
    out = []
    for n, line in lines:
        fields = parse_gtf_fields(path, n, line)
        if fields is None:
            out.append((n, line))
            continue
        cols, start, end = fields
        starts, moves = shifts[cols[0]]
        move = moves[bisect.bisect_right(starts, start) - 1]
        cols[3], cols[4] = str(start + move), str(end + move)
        out.append((n, "\t".join(cols)))
    return out


# ------------------------------------------------------------------------------------ FASTA

def read_fasta(path):
    """name (first word of the header) -> sequence, from a plain or gzip FASTA."""
    seqs, name, parts = {}, None, []
    for n, line in read_lines(path):
        if line.startswith(">"):
            if name is not None:
                seqs[name] = "".join(parts)
            words = line[1:].split()
            if not words:
                fail("%s, line %d: a sequence header without a name" % (path, n))
            name, parts = words[0], []
            if name in seqs:
                fail("%s, line %d: a second sequence named '%s'" % (path, n, name))
        elif line:
            if name is None:
                fail("%s, line %d: sequence before the first '>' header" % (path, n))
            parts.append(line.strip())
    if name is not None:
        seqs[name] = "".join(parts)
    if not seqs:
        fail("%s: no sequences" % path)
    return seqs


def fasta_text(name, seq):
    lines = [">" + name]
    lines += [seq[i:i + FASTA_WIDTH] for i in range(0, len(seq), FASTA_WIDTH)]
    return "\n".join(lines) + "\n"


def revcomp(seq):
    return seq.translate(COMPLEMENT)[::-1]


# ------------------------------------------------------------------------------------ genome

def splice_sites(transcripts):
    """The bases that put GT..AG at the ends of every intron (CT..AC on the genome for a
    minus-strand intron, which reads GT..AG on the transcript's strand): (chromosome, position) ->
    base, and the counts of introns too short to hold both dinucleotides and of positions two
    introns want different bases at (the first intron in the file keeps them)."""
    claimed, short, clashes = {}, 0, 0
    for tx in transcripts:
        plus = tx.strand == "+"
        for s, e in tx.introns():
            if e - s < 4:
                short += 1
                continue
            for pos, base in zip((s, s + 1, e - 2, e - 1), "GTAG" if plus else "CTAC"):
                key = (tx.chrom, pos)
                have = claimed.setdefault(key, base)
                if have != base:
                    clashes += 1
    return claimed, short, clashes


def make_genome(transcripts, extra_lines, margin, seed):
    """name -> sequence of a random genome covering every feature: each chromosome is as long as
    its last feature's end plus `margin`, with the splice dinucleotides of every intron."""
    ends = {}
    for tx in transcripts:
        ends[tx.chrom] = max(ends.get(tx.chrom, 0), tx.exons[-1][1])
    for chrom, end in extra_lines:
        ends[chrom] = max(ends.get(chrom, 0), end)
    genome = {}
    for chrom in sorted(ends):
        # One stream per chromosome: its sequence depends on the seed and its own name only.
        rng = random.Random("%d:genome:%s" % (seed, chrom))
        genome[chrom] = bytearray(rng.randbytes(ends[chrom] + margin).translate(BASE_OF_BYTE))
    claimed, short, clashes = splice_sites(transcripts)
    for (chrom, pos), base in claimed.items():
        genome[chrom][pos] = ord(base)
    if short:
        warn("%d introns shorter than 4 bases have no splice dinucleotides" % short)
    if clashes:
        warn("%d intron-end bases are claimed by two introns with different dinucleotides; "
             "the first intron in the file keeps them" % clashes)
    return {c: s.decode("ascii") for c, s in genome.items()}


def feature_ends(path, lines):
    """(chromosome, end) of every feature line, so that non-exon features are covered too."""
    out = []
    for n, line in lines:
        fields = parse_gtf_fields(path, n, line)
        if fields is not None:
            out.append((fields[0][0], fields[2]))
    return out


def write_genome(outputs, path, genome):
    out = outputs.create(path)
    for chrom in sorted(genome):
        out.write_text(fasta_text(chrom, genome[chrom]))


def cmd_genome(a):
    lines = compact_gtf(a.gtf, a.margin) if a.compact else list(read_lines(a.gtf))
    transcripts = read_gtf(a.gtf, lines)
    genome = make_genome(transcripts, feature_ends(a.gtf, lines), a.margin, a.seed)
    with Outputs() as outputs:
        write_genome(outputs, a.output, genome)
        if a.compact:
            outputs.create(a.compact).write_text("".join(line + "\n" for _, line in lines))


# ------------------------------------------------------------------------------------ annotation

# Kinds of made-up genes. Each is laid out along the transcript's direction (5' to 3') and
# mirrored for the minus strand, so that a donor stays a donor on either strand.
KINDS = (
    ("skip", "SKIP"),          # cassette exon: A M B and A B
    ("donor", "DONOR"),        # alternative 5' splice site: the first exon ends at two places
    ("acceptor", "ACCEPTOR"),  # alternative 3' splice site: the second exon starts at two places
    ("retain", "RETAIN"),      # retained intron: A B and one exon from A's start to B's end
    ("sharemid", "SHAREMID"),  # cassette exon plus a transcript from another first exon into M
    ("shareflank", "SHAREFLANK"),  # cassette exon plus a transcript from another first exon into B
    ("single", "SINGLE"),      # one transcript of one to four exons
    ("three", "THREE"),        # A M1 M2 B, A M2 B and A B: two overlapping cassette exons
)


class Layout:
    """Builds a gene's exons along its transcripts' direction: x is the next free position."""

    def __init__(self, rng):
        self.rng, self.x = rng, 0

    def exon(self, lo, hi):
        n = self.rng.randint(lo, hi)
        e = (self.x, self.x + n)
        self.x += n
        return e

    def intron(self, lo=200, hi=1500):
        self.x += self.rng.randint(lo, hi)

    def extra(self, first):
        """Zero to two constitutive exons, before the event (first=True) or after it."""
        out = []
        for _ in range(self.rng.randint(0, 2)):
            if not first:
                self.intron()
            out.append(self.exon(80, 300))
            if first:
                self.intron()
        return out


def build_gene(kind, rng):
    """The transcripts of a gene of `kind` as exon lists along the transcript direction."""
    g = Layout(rng)
    if kind == "single":
        exons = []
        for i in range(rng.randint(1, 4)):
            if i:
                g.intron()
            exons.append(g.exon(150, 900))
        return [exons]
    up = g.extra(True)
    a = g.exon(150, 400)
    if kind in ("donor", "acceptor", "retain"):
        if kind == "retain":
            g.intron(100, 400)  # short enough to be read through in the transcript that keeps it
        else:
            g.intron()
        b = g.exon(150, 400)
        down = g.extra(False)
        # The moved site stays at least 50 bases inside its exon.
        d = rng.randint(20, min(150, (a[1] - a[0] if kind == "donor" else b[1] - b[0]) - 50))
        if kind == "donor":  # the intron's donor moves, its acceptor stays
            forms = [[a, b], [(a[0], a[1] - d), b]]
        elif kind == "acceptor":
            forms = [[a, b], [a, (b[0] + d, b[1])]]
        else:
            forms = [[a, b], [(a[0], b[1])]]
        return [up + f + down for f in forms]
    g.intron()
    alt_mid = None
    if kind == "sharemid":
        alt_mid = g.exon(100, 300)  # another first exon, inside the intron before M
        g.intron()
    m = g.exon(50, 250)
    g.intron()
    alt_flank = None
    if kind == "shareflank":
        alt_flank = g.exon(100, 300)  # another first exon, inside the intron before B
        g.intron()
    m2 = None
    if kind == "three":
        m2 = g.exon(50, 250)
        g.intron()
    b = g.exon(150, 400)
    down = g.extra(False)
    if kind == "three":
        return [up + [a, m, m2, b] + down, up + [a, m2, b] + down, up + [a, b] + down]
    txs = [up + [a, m, b] + down, up + [a, b] + down]
    if alt_mid:
        txs.append([alt_mid, m, b] + down)
    if alt_flank:
        txs.append([alt_flank, b] + down)
    return txs


def cmd_annotation(a):
    rng = random.Random("%d:annotation" % a.seed)
    chroms = ["chr%d" % (i + 1) for i in range(a.chromosomes)]
    next_free = {c: a.margin for c in chroms}
    width = max(4, len(str(a.genes)))
    transcripts, lines = [], {c: [] for c in chroms}
    for i in range(a.genes):
        kind, label = KINDS[i % len(KINDS)]
        # The first 8 genes are on +, the next 8 on -, and so on: 16 genes hold every kind on
        # both strands.
        strand = "+-"[(i // len(KINDS)) % 2]
        chrom = chroms[i % len(chroms)]
        forms = build_gene(kind, rng)
        span = max(e for tx in forms for _, e in tx)
        start = next_free[chrom]
        next_free[chrom] = start + span + rng.randint(500, 2000)
        gid = "G%0*d" % (width, i + 1)
        gname = "%s%d" % (label, i // len(KINDS) + 1)
        gtx = []
        for k, exons in enumerate(forms, 1):
            if strand == "+":
                placed = [(start + s, start + e) for s, e in exons]
            else:
                placed = sorted((start + span - e, start + span - s) for s, e in exons)
            tx = Transcript("%s.%d" % (gid, k), gid, gname, chrom, strand, 0)
            tx.exons = placed
            gtx.append(tx)
        transcripts += gtx
        attrs = 'gene_id "%s"; gene_name "%s";' % (gid, gname)
        glines = lines[chrom]
        if a.parent_lines:
            glines.append((chrom, "gene", start, start + span, strand, attrs))
        for tx in gtx:
            tattrs = 'gene_id "%s"; transcript_id "%s"; gene_name "%s";' % (gid, tx.id, gname)
            if a.parent_lines:
                glines.append((chrom, "transcript", tx.exons[0][0], tx.exons[-1][1], strand, tattrs))
            for s, e in tx.exons:
                glines.append((chrom, "exon", s, e, strand, tattrs))
    genome = make_genome(transcripts, [], a.margin, a.seed)
    text = []
    for c in chroms:
        for chrom, feature, s, e, strand, attrs in lines[c]:
            text.append("%s\tquillon\t%s\t%d\t%d\t.\t%s\t.\t%s\n" % (chrom, feature, s + 1, e, strand, attrs))
    with Outputs() as outputs:
        outputs.create(a.prefix + ".gtf").write_text("".join(text))
        write_genome(outputs, a.prefix + ".fa", genome)


# ------------------------------------------------------------------------------------ reads

def read_abundance_table(path, column, transcripts):
    """transcript id -> value, from a table with a header line (tab-separated). The id column is
    'transcript_id' when the header has one, otherwise the first; the value column is `column`,
    or by default 'TPM' (in any case), then 'abundance', then the second column."""
    values, header, id_col, val_col = {}, None, 0, 1
    for n, line in read_lines(path):
        if not line or line[0] == "#":
            continue
        cols = line.split("\t")
        if header is None:
            header = cols
            if "transcript_id" in cols:
                id_col = cols.index("transcript_id")
            if column is not None:
                if column not in cols:
                    fail("%s, line %d: no column named '%s' in the header" % (path, n, column))
                val_col = cols.index(column)
            else:
                # RSEM and salmon write TPM, kallisto tpm; this program's own table abundance.
                lower = [c.lower() for c in cols]
                for name in ("tpm", "abundance"):
                    if name in lower:
                        val_col = lower.index(name)
                        break
            if len(cols) < 2 or val_col == id_col:
                fail("%s, line %d: the header names no value column besides the transcript id" % (path, n))
            continue
        if len(cols) <= max(id_col, val_col):
            fail("%s, line %d: %d columns, the header has %d" % (path, n, len(cols), len(header)))
        tid, text = cols[id_col], cols[val_col]
        try:
            v = float(text)
        except ValueError:
            v = -1.0
        if not (v >= 0.0 and math.isfinite(v)):
            fail("%s, line %d: abundance '%s' of '%s' is not a number of 0 or more" % (path, n, text, tid))
        if tid in values:
            fail("%s, line %d: transcript '%s' is listed twice" % (path, n, tid))
        values[tid] = v
    if header is None:
        fail("%s: empty abundance table" % path)
    known = {tx.id for tx in transcripts}
    missing = [tx.id for tx in transcripts if tx.id not in values]
    if missing:
        warn("%d transcripts of the annotation are not in '%s' (for example '%s'); they get "
             "abundance 0" % (len(missing), path, missing[0]))
    unknown = [t for t in values if t not in known]
    if unknown:
        warn("%d transcripts of '%s' are not in the annotation (for example '%s'); they are left "
             "out" % (len(unknown), path, unknown[0]))
    return [values.get(tx.id, 0.0) for tx in transcripts]


def lognormal_abundance(transcripts, mu, sigma, seed):
    rng = random.Random("%d:expression" % seed)
    return [math.exp(rng.gauss(mu, sigma)) for _ in transcripts]


def transcript_sequences(transcripts, genome, gtf_path, genome_path):
    seqs = []
    for tx in transcripts:
        chrom = genome.get(tx.chrom)
        if chrom is None:
            fail("%s, line %d: sequence '%s' of transcript '%s' is not in '%s'"
                 % (gtf_path, tx.line, tx.chrom, tx.id, genome_path))
        if tx.exons[-1][1] > len(chrom):
            fail("%s, line %d: transcript '%s' ends at %s:%d, past the end of the sequence (%d bases) "
                 "in '%s'" % (gtf_path, tx.line, tx.id, tx.chrom, tx.exons[-1][1], len(chrom), genome_path))
        seq = "".join(chrom[s:e] for s, e in tx.exons).upper()
        seqs.append(seq if tx.strand == "+" else revcomp(seq))
    return seqs


def fragment_table(mean, sd, lo, hi):
    """Cumulative weights of fragment lengths lo..hi under a normal density of (mean, sd): entry
    i covers lengths up to lo + i. A transcript of length L draws from the entries up to L, which
    is the normal distribution truncated to the lengths that fit it."""
    return list(itertools.accumulate(math.exp(-0.5 * ((f - mean) / sd) ** 2) for f in range(lo, hi + 1)))


# What every worker needs, set before the workers are forked so that it is shared, not copied.
_SIM = {}


def simulate_chunk(job):
    """Read pairs first..first+count-1 of chunk `index`: FASTQ text of both ends (gzip members
    when the outputs are compressed), the origins' text, and fragments drawn per transcript."""
    index, first, count = job
    s = _SIM
    rng = random.Random("%d:reads:%d" % (s["seed"], index))
    rand = rng.random
    seqs, lengths, cum, total, last = s["seqs"], s["lengths"], s["cum"], s["total"], s["last"]
    ftab, flo, fhi = s["ftab"], s["flo"], s["fhi"]
    R, rate, log_keep = s["read_length"], s["error_rate"], s["log_keep"]
    qual = "I" * R
    bisect_right = bisect.bisect_right
    out1, out2, origins, counts = [], [], [], {}
    for p in range(first, first + count):
        t = bisect_right(cum, rand() * total)
        if t > last:
            t = last  # u * total rounded up to total
        L = lengths[t]
        top = min(L, fhi) - flo
        f = flo + bisect_right(ftab, rand() * ftab[top])
        if f > flo + top:
            f = flo + top
        start = int(rand() * (L - f + 1))
        seq = seqs[t]
        r1 = seq[start:start + R]
        r2 = seq[start + f - R:start + f].translate(COMPLEMENT)[::-1]
        if rate > 0.0:
            # Substitutions: the gaps between errors are geometric, one draw per error.
            pos = int(math.log(1.0 - rand()) / log_keep)
            if pos < 2 * R:
                b = list(r1 + r2)
                while pos < 2 * R:
                    b[pos] = OTHER_BASES.get(b[pos], "ACGT")[int(rand() * 3)]
                    pos += 1 + int(math.log(1.0 - rand()) / log_keep)
                r1, r2 = "".join(b[:R]), "".join(b[R:])
        out1.append("@p%d/1\n%s\n+\n%s\n" % (p, r1, qual))
        out2.append("@p%d/2\n%s\n+\n%s\n" % (p, r2, qual))
        if s["origins"]:
            origins.append("p%d\t%s\t%d\t%d\n" % (p, s["ids"][t], start, f))
        counts[t] = counts.get(t, 0) + 1
    text1, text2 = "".join(out1), "".join(out2)
    if s["gz"]:
        text1 = gzip.compress(text1.encode("ascii"), compresslevel=6, mtime=0)
        text2 = gzip.compress(text2.encode("ascii"), compresslevel=6, mtime=0)
    else:
        text1, text2 = text1.encode("ascii"), text2.encode("ascii")
    return text1, text2, "".join(origins), counts


def cmd_reads(a):
    transcripts = read_gtf(a.gtf)
    if a.abundance:
        abundance = read_abundance_table(a.abundance, a.abundance_column, transcripts)
    else:
        abundance = lognormal_abundance(transcripts, a.mu, a.sigma,
                                        a.seed if a.expression_seed is None else a.expression_seed)
    genome = read_fasta(a.genome)
    seqs = transcript_sequences(transcripts, genome, a.gtf, a.genome)
    del genome
    lengths = [len(s) for s in seqs]
    R = a.read_length
    # Fragments come from whole molecules: a transcript yields them in proportion to its
    # abundance (molecules) times its length. One shorter than a read yields none.
    weights = [ab * L if L >= R else 0.0 for ab, L in zip(abundance, lengths)]
    too_short = sum(1 for ab, L in zip(abundance, lengths) if L < R and ab > 0)
    if too_short:
        warn("%d expressed transcripts are shorter than a read (%d bases) and yield no reads" % (too_short, R))
    cum = list(itertools.accumulate(weights))
    if not cum or cum[-1] <= 0.0:
        fail("no transcript of '%s' is expressed and at least %d bases long" % (a.gtf, R))
    flo, fhi = R, max(R, int(math.ceil(a.fragment_mean + 8 * a.fragment_sd)))
    _SIM.update(seqs=seqs, lengths=lengths, cum=cum, total=cum[-1],
                last=max(i for i, w in enumerate(weights) if w > 0.0),
                ftab=fragment_table(a.fragment_mean, a.fragment_sd, flo, fhi), flo=flo, fhi=fhi,
                read_length=R, error_rate=a.error_rate,
                log_keep=math.log(1.0 - a.error_rate) if a.error_rate > 0.0 else 0.0,
                seed=a.seed, origins=bool(a.origins), ids=[tx.id for tx in transcripts],
                gz=a.end1.endswith(".gz"))
    jobs = [(k, 1 + k * PAIRS_PER_CHUNK, min(PAIRS_PER_CHUNK, a.pairs - k * PAIRS_PER_CHUNK))
            for k in range((a.pairs + PAIRS_PER_CHUNK - 1) // PAIRS_PER_CHUNK)]
    fragments = [0] * len(transcripts)
    with Outputs() as outputs:
        out1, out2 = outputs.create(a.end1), outputs.create(a.end2)
        origins = outputs.create(a.origins) if a.origins else None
        if origins:
            origins.write(b"name\ttranscript_id\tstart\tlength\n")
        truth = outputs.create(a.transcripts)
        pool = None
        if a.threads > 1 and len(jobs) > 1:
            pool = multiprocessing.get_context("fork").Pool(min(a.threads, len(jobs)))
            results = pool.imap(simulate_chunk, jobs)
        else:
            results = map(simulate_chunk, jobs)
        try:
            for text1, text2, where, counts in results:
                out1.write(text1)
                out2.write(text2)
                if origins:
                    origins.write(where.encode("ascii"))
                for t, c in counts.items():
                    fragments[t] += c
        finally:
            if pool:
                pool.terminate()
                pool.join()
        gene_total = {}
        for tx, ab in zip(transcripts, abundance):
            gene_total[tx.gene_id] = gene_total.get(tx.gene_id, 0.0) + ab
        rows = ["transcript_id\tgene_id\tlength\tabundance\tmolecule_share\tfragments\n"]
        for tx, L, ab, n in zip(transcripts, lengths, abundance, fragments):
            g = gene_total[tx.gene_id]
            share = "%.6f" % (ab / g) if g > 0.0 else "NA"
            rows.append("%s\t%s\t%d\t%.10g\t%s\t%d\n" % (tx.id, tx.gene_id, L, ab, share, n))
        truth.write_text("".join(rows))


# ------------------------------------------------------------------------------------ truth

def header_columns(path, n, cols, wanted):
    missing = [w for w in wanted if w not in cols]
    if missing:
        fail("%s, line %d: the header has no column '%s'" % (path, n, missing[0]))
    return [cols.index(w) for w in wanted]


def cmd_truth(a):
    per_tx, where = {}, None
    for n, line in read_lines(a.transcripts):
        cols = line.split("\t")
        if where is None:
            where = header_columns(a.transcripts, n, cols, ("transcript_id", "abundance", "fragments"))
            continue
        if not line:
            continue
        if len(cols) <= max(where):
            fail("%s, line %d: fewer columns than the header" % (a.transcripts, n))
        try:
            ab, frags = float(cols[where[1]]), int(cols[where[2]])
        except ValueError:
            fail("%s, line %d: abundance '%s' or fragments '%s' is not a number"
                 % (a.transcripts, n, cols[where[1]], cols[where[2]]))
        per_tx[cols[where[0]]] = (ab, frags)
    if where is None:
        fail("%s: empty file, no header" % a.transcripts)
    rows = ["name\ttype\tgene_id\tpsi\tlong_abundance\tshort_abundance\tlong_fragments\tshort_fragments\n"]
    where = None
    for n, line in read_lines(a.events):
        cols = line.split("\t")
        if where is None:
            where = header_columns(a.events, n, cols, ("name", "type", "gene_id", "long_transcripts",
                                                       "short_transcripts"))
            continue
        if not line:
            continue
        if len(cols) <= max(where):
            fail("%s, line %d: fewer columns than the header" % (a.events, n))
        sums = []
        seen = {}
        for form, k in (("long", 3), ("short", 4)):
            ab, frags = 0.0, 0
            text = cols[where[k]]
            for tid in ([] if text in ("", "NA") else text.split(",")):
                if tid in seen:
                    if seen[tid] != form:
                        fail("%s, line %d: transcript '%s' supports both forms of event '%s'"
                             % (a.events, n, tid, cols[where[0]]))
                    continue  # listed twice in one form: its molecules count once
                seen[tid] = form
                if tid not in per_tx:
                    fail("%s, line %d: transcript '%s' of event '%s' is not in '%s'"
                         % (a.events, n, tid, cols[where[0]], a.transcripts))
                ab += per_tx[tid][0]
                frags += per_tx[tid][1]
            sums.append((ab, frags))
        (la, lf), (sa, sf) = sums
        psi = "%.6f" % (la / (la + sa)) if la + sa > 0.0 else "NA"
        rows.append("%s\t%s\t%s\t%s\t%.10g\t%.10g\t%d\t%d\n"
                    % (cols[where[0]], cols[where[1]], cols[where[2]], psi, la, sa, lf, sf))
    if where is None:
        fail("%s: empty file, no header" % a.events)
    with Outputs() as outputs:
        outputs.create(a.output).write_text("".join(rows))


# ------------------------------------------------------------------------------------ command line

class Parser(argparse.ArgumentParser):
    """Usage text on standard output and the one-line reason on standard error, status 2."""

    def error(self, message):
        self.print_usage(sys.stdout)
        sys.stderr.write("%s: %s\n" % (PROG, message))
        sys.exit(2)


_PARSER = []


def usage_error(message):
    _PARSER[-1].error(message)


def whole(lo):
    def parse(text):
        try:
            v = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError("'%s' is not a whole number" % text)
        if v < lo:
            raise argparse.ArgumentTypeError("%d is less than %d" % (v, lo))
        return v
    return parse


def number(lo=None, below=None, positive=False):
    def parse(text):
        try:
            v = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError("'%s' is not a number" % text)
        if not math.isfinite(v) or (lo is not None and v < lo) or (below is not None and v >= below) \
                or (positive and v <= 0.0):
            raise argparse.ArgumentTypeError("%s is out of range" % text)
        return v
    return parse


EXIT_TEXT = ("exit status: 0 on success, 1 when the run fails (a one-line reason on standard error, "
             "no output left behind), 2 for a bad command line")


def parse_args(argv):
    top = Parser(prog=PROG, description=__doc__.split("\n\n")[0],
                 formatter_class=argparse.RawDescriptionHelpFormatter,
                 epilog="Run '%s SUBCOMMAND --help' for each subcommand's options.\n%s" % (PROG, EXIT_TEXT))
    sub = top.add_subparsers(dest="command", metavar="SUBCOMMAND")
    sub.required = True
    fmt = argparse.ArgumentDefaultsHelpFormatter

    p = sub.add_parser("annotation", formatter_class=fmt, epilog=EXIT_TEXT,
                       help="a random genome and a GTF of made-up genes with alternative isoforms",
                       description="Writes PREFIX.gtf, genes whose isoforms give skipped exons, "
                       "alternative 5' and 3' splice sites and retained introns on both strands, genes "
                       "with an extra transcript from another first exon into a cassette exon or into "
                       "its downstream flank, single-isoform genes and genes with three isoforms "
                       "giving two overlapping skipped exons; gene kinds take turns, so 16 genes or "
                       "more hold every kind on both strands. And PREFIX.fa, a random genome with GT..AG "
                       "at every intron (on the transcript's strand).")
    p.add_argument("-o", "--prefix", required=True, help="output prefix")
    p.add_argument("-n", "--genes", type=whole(1), default=48, help="number of genes")
    p.add_argument("--chromosomes", type=whole(1), default=2, help="number of chromosomes")
    p.add_argument("--margin", type=whole(0), default=1000,
                   help="random bases before the first and after the last gene of a chromosome")
    p.add_argument("--parent-lines", action="store_true",
                   help="write gene and transcript lines before the exon lines of each gene")
    p.add_argument("--seed", type=int, default=1, help="random seed")

    p = sub.add_parser("genome", formatter_class=fmt, epilog=EXIT_TEXT,
                       help="a random genome for a GTF, with splice dinucleotides at its introns",
                       description="Writes a random genome FASTA whose chromosomes hold every feature "
                       "of the GTF (plain or gzip): each as long as its last feature's end plus the "
                       "margin, with GT..AG at the ends of every intron on the transcript's strand "
                       "(CT..AC on the genome for the minus strand).")
    p.add_argument("--gtf", required=True, help="the annotation")
    p.add_argument("-o", "--output", required=True, help="the genome FASTA to write")
    p.add_argument("--margin", type=whole(0), default=1000, help="random bases after the last feature")
    p.add_argument("--compact", metavar="GTF_OUT",
                   help="also shorten every stretch without features longer than the margin to the "
                   "margin and write the annotation so moved to GTF_OUT (lines otherwise unchanged); "
                   "the genome is then that of GTF_OUT, much smaller for a sparse real annotation")
    p.add_argument("--seed", type=int, default=1, help="random seed")

    p = sub.add_parser("reads", formatter_class=fmt, epilog=EXIT_TEXT,
                       help="read pairs from whole transcripts at given abundances",
                       description="Draws fragments from the transcripts of the GTF in proportion to "
                       "abundance x length, each of a length from a normal distribution truncated to "
                       "the lengths from the read length to the transcript's length, starting "
                       "anywhere it fits with equal chance. End 1 is the fragment's first bases on "
                       "the transcript's strand, end 2 the reverse complement of its last bases. "
                       "Substitution errors at the given rate, qualities all 'I', names pN/1 and "
                       "pN/2. Writes the two FASTQ files (gzip when named .gz) and a table of "
                       "transcript_id, gene_id, length, abundance, molecule_share (of the "
                       "gene's abundance), fragments drawn; its abundance column can be given back "
                       "with --abundance, so that samples can share or change abundances.")
    p.add_argument("--genome", required=True, help="genome FASTA (plain or gzip)")
    p.add_argument("--gtf", required=True, help="annotation (plain or gzip)")
    p.add_argument("-1", dest="end1", required=True, metavar="END1.fq[.gz]", help="FASTQ of end 1")
    p.add_argument("-2", dest="end2", required=True, metavar="END2.fq[.gz]", help="FASTQ of end 2")
    p.add_argument("--transcripts", required=True, metavar="TSV", help="the table of what was drawn")
    p.add_argument("-n", "--pairs", type=whole(1), default=100000, help="read pairs")
    p.add_argument("--abundance", metavar="TABLE",
                   help="tab-separated table with a header: transcript ids (the column "
                   "'transcript_id', or the first) and abundances, proportional to molecules "
                   "(TPM for example); transcripts absent from it get 0")
    p.add_argument("--abundance-column", metavar="NAME",
                   help="the value column of --abundance (default 'TPM' or 'tpm', else "
                   "'abundance', else the second column)")
    p.add_argument("--expression", choices=("lognormal",), default="lognormal",
                   help="without --abundance: abundance exp(N(mu, sigma)) per transcript")
    p.add_argument("--mu", type=number(), default=2.0, help="mean of the log abundance")
    p.add_argument("--sigma", type=number(lo=0.0), default=1.5, help="sd of the log abundance")
    p.add_argument("--expression-seed", type=int, help="seed of the abundances (default: --seed)")
    p.add_argument("-L", "--read-length", type=whole(1), default=75, help="bases per read end")
    p.add_argument("--fragment-mean", type=number(positive=True), default=250.0, help="mean fragment length")
    p.add_argument("--fragment-sd", type=number(positive=True), default=40.0, help="sd of fragment length")
    p.add_argument("--error-rate", type=number(lo=0.0, below=1.0), default=0.002,
                   help="substitutions per base")
    p.add_argument("--origins", metavar="TSV",
                   help="also write a table (with a header) of each pair's name, transcript_id, "
                   "0-based fragment start on the transcript (along its strand) and fragment length")
    p.add_argument("--seed", type=int, default=1, help="random seed of the reads")
    p.add_argument("-t", "--threads", type=whole(1), default=1,
                   help="worker processes (the output is the same for any number)")

    p = sub.add_parser("truth", formatter_class=fmt, epilog=EXIT_TEXT,
                       help="true inclusion ratios of an events table",
                       description="For every event of the events table (a header with name, type, "
                       "gene_id, long_transcripts, short_transcripts, the last two comma lists of "
                       "transcript ids) writes name, type, gene_id, psi = abundance of the long-form "
                       "transcripts / abundance of long- and short-form ones ('NA' when both are 0), "
                       "the two abundances and the fragments drawn from each, in the table's order.")
    p.add_argument("--events", required=True, help="the events table")
    p.add_argument("--transcripts", required=True, help="the table written by 'reads'")
    p.add_argument("-o", "--output", required=True, help="the table to write")

    for p in [top] + list(sub.choices.values()):
        p.add_argument("--version", action="version", version="%s 1.0.0" % PROG)
    _PARSER.append(top)
    a = top.parse_args(argv)
    _PARSER.append(sub.choices[a.command])
    if a.command == "reads":
        if a.abundance_column and not a.abundance:
            usage_error("--abundance-column needs --abundance")
        if a.end1.endswith(".gz") != a.end2.endswith(".gz"):
            usage_error("-1 and -2 must both end in .gz or neither")
    return a


def main(argv=None):
    a = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        {"annotation": cmd_annotation, "genome": cmd_genome, "reads": cmd_reads,
         "truth": cmd_truth}[a.command](a)
    except Failure as e:
        sys.stderr.write("%s: %s\n" % (PROG, e))
        return 1
    except KeyboardInterrupt:
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
