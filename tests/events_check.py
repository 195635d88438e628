#!/usr/bin/env python3
"""Checks the files quillon.events wrote against the annotation it read.

  events_check.py [--genome FASTA] [--max-flank N] ANNOTATION PREFIX

The annotation (GTF or GFF3, plain or gzip) is read here on its own, into transcripts. Then:
- PREFIX.events.tsv has its header, one line per event, names in byte-wise order, unique, of
  the form TYPE_ID_NUMBER without any character that mapping files or aligners split on;
- PREFIX.bed holds NAME[L] (three blocks) and NAME[S] (blocks 1 and 3) per event, in the same
  order, with the blocks of the table;
- the type follows from the blocks and the strand;
- every transcript listed for the long form holds the long form block by block (so it includes
  the middle block), every one listed for the short form holds the short form (so it skips it),
  and each form has at least one;
- no two events share their sequence, strand and inner block ends;
- the events are exactly those that a search over every pair of transcripts of a gene finds,
  with the flanks that the best such pair allows;
- with --genome: PREFIX.forms.fa holds both forms of every event, spliced from the genome and
  reverse-complemented on the minus strand.
Exit status 0 when every check passes, 1 otherwise (the first faults are printed).
"""

import argparse
import gzip
import re
import sys
from collections import defaultdict
from urllib.parse import unquote

HEADER = ("name\ttype\tgene_id\tgene_name\tchrom\tstrand\tblock1_start\tblock1_end\tblock2_start\t"
          "block2_end\tblock3_start\tblock3_end\tlong_transcripts\tshort_transcripts")
NAME = re.compile(r"^(CA|AD|AA|IR)_[A-Za-z0-9._+-]+_[1-9][0-9]*$")
LEAVES = {"CDS", "five_prime_UTR", "three_prime_UTR", "UTR", "start_codon", "stop_codon", "intron", "exon"}


def open_text(path):
    with open(path, "rb") as f:
        magic = f.read(2)
    if magic == b"\x1f\x8b":
        return gzip.open(path, "rt", newline="")
    return open(path, "rt", newline="")


def gtf_attrs(text):
    out = {}
    for m in re.finditer(r'\s*([^\s;"]+)\s+(?:"([^"]*)"|([^;]*?))\s*(?:;|$)', text):
        key = m.group(1)
        if key not in out:
            out[key] = m.group(2) if m.group(2) is not None else m.group(3)
    return out


def gff3_attrs(text):
    out = {}
    for item in text.split(";"):
        item = item.lstrip(" ")
        if "=" in item:
            key, value = item.split("=", 1)
            out.setdefault(key, value)
    return out


def read_annotation(path):
    """Transcripts: id -> (gene id, chrom, strand, sorted merged exons, overlapping)."""
    fmt = None
    exons = defaultdict(list)  # transcript key -> [(start0, end)]
    where = {}  # transcript key -> (chrom, strand)
    gene_of = {}  # GTF: transcript key -> gene id
    features = {}  # GFF3: ID -> attributes
    with open_text(path) as f:
        for line in f:
            line = line.rstrip("\n").rstrip("\r")
            if not line.strip():
                continue
            if line.startswith("#"):
                if line.startswith("##gff-version 3") and fmt is None:
                    fmt = "gff3"
                if line.startswith("##FASTA"):
                    break
                continue
            col = line.split("\t")
            assert len(col) == 9, line
            if fmt is None and col[8].strip() not in ("", "."):
                first = re.match(r"\s*([^\s=;\"]*)(.?)", col[8])
                fmt = "gff3" if first.group(2) == "=" else "gtf"
            strand = "." if col[6] == "?" else col[6]
            if col[2] == "exon":
                if fmt == "gff3":
                    attrs = gff3_attrs(col[8])
                    keys = [unquote(p) for p in attrs["Parent"].split(",")]
                else:
                    attrs = gtf_attrs(col[8])
                    keys = [attrs["transcript_id"]]
                    gene_of.setdefault(keys[0], attrs["gene_id"])
                for k in keys:
                    exons[k].append((int(col[3]) - 1, int(col[4])))
                    where.setdefault(k, (col[0], strand))
            elif fmt == "gff3" and col[2] not in LEAVES:
                attrs = gff3_attrs(col[8])
                if attrs.get("ID"):
                    features.setdefault(unquote(attrs["ID"]), attrs)
    transcripts = {}
    for key, ex in exons.items():
        if fmt == "gff3":
            f = features[key]
            tid = unquote(f.get("transcript_id", key))
            if "Parent" not in f:
                gene = unquote(f.get("gene_id", f.get("geneID", key)))
            else:
                top = unquote(f["Parent"].split(",")[0])
                while top in features and "Parent" in features[top]:
                    top = unquote(features[top]["Parent"].split(",")[0])
                gene = unquote(features[top].get("gene_id", top)) if top in features else top
        else:
            tid, gene = key, gene_of[key]
        ex.sort()
        merged, overlap = [], False
        for s, e in ex:
            if merged and s <= merged[-1][1]:
                overlap = overlap or s < merged[-1][1]
                merged[-1] = (merged[-1][0], max(merged[-1][1], e))
            else:
                merged.append((s, e))
        chrom, strand = where[key]
        transcripts[key] = (tid, gene, chrom, strand, merged, overlap)
    return transcripts


def merge_blocks(blocks):
    out = []
    for s, e in blocks:
        if out and out[-1][1] == s:
            out[-1] = (out[-1][0], e)
        else:
            out.append((s, e))
    return out


def holds(exons, blocks):
    """Whether a transcript of these exons holds the blocks as one contiguous piece."""
    m = merge_blocks(blocks)
    for j, (s, e) in enumerate(exons):
        if not (s <= m[0][0] and m[0][1] <= e):
            continue
        if len(m) == 1:
            return True
        if m[0][1] != e or j + len(m) - 1 >= len(exons):
            return False
        for i in range(1, len(m) - 1):
            if exons[j + i] != m[i]:
                return False
        last = exons[j + len(m) - 1]
        return last[0] == m[-1][0] and m[-1][1] <= last[1]
    return False


def event_type(k, strand):
    left, right = k[0] == k[1], k[2] == k[3]
    if left and right:
        return "IR"
    if not left and not right:
        return "CA"
    if left:
        return "AD" if strand == "+" else "AA"
    return "AA" if strand == "+" else "AD"


def pair_events(transcripts, cap):
    """Every event a pair of transcripts of one gene gives, with the best flanks that a
    transcript holding its long form and one holding its short form allow."""
    groups = defaultdict(list)
    for t in transcripts.values():
        tid, gene, chrom, strand, exons, overlap = t
        if not overlap and strand in "+-":
            groups[(gene, chrom, strand)].append(exons)
    longs, shorts = defaultdict(set), defaultdict(set)  # (chrom, strand, k) -> {(lo, hi)}
    for (gene, chrom, strand), members in groups.items():
        for L in members:
            for S in members:
                if L is S:
                    continue
                for i in range(len(S) - 1):
                    l, r = S[i][1], S[i + 1][0]
                    for k, lo, hi in long_shapes(L, l, r):
                        longs[(chrom, strand, k)].add((lo, hi))
                        shorts[(chrom, strand, k)].add((S[i][0], S[i + 1][1]))
    found = {}  # (chrom, strand, k) -> (total, first, start, end)
    for key in longs:
        k = key[2]
        for lo, hi in longs[key]:
            for c, d in shorts[key]:
                a, b = max(lo, c), min(hi, d)
                if cap:
                    a, b = max(a, k[0] - cap), min(b, k[3] + cap)
                score = (b - k[3] + k[0] - a, k[0] - a)
                if key not in found or score > found[key][:2]:
                    found[key] = score + (a, b)
    return found


def long_shapes(L, l, r):
    """The long forms L holds whose block 1 ends at l and block 3 starts at r."""
    for j, (a, b) in enumerate(L):
        if a < l and r < b:
            yield (l, l, r, r), a, b
        if j + 1 < len(L):
            x2, y1, nb = b, L[j + 1][0], L[j + 1][1]
            if y1 == r and a < l < x2:
                yield (l, l, x2, r), a, nb
            if b == l and y1 < r < nb:
                yield (l, y1, r, r), a, nb
        if j + 2 < len(L) and b == l and L[j + 2][0] == r:
            yield (l, L[j + 1][0], L[j + 1][1], r), a, L[j + 2][1]


def revcomp(s):
    table = str.maketrans("ACGTacgtRYKMBVDHrykmbvdh", "TGCAtgcaYRMKVBHDyrmkvbhd")
    return s.translate(table)[::-1]


def read_fasta(path):
    seqs, name, parts = {}, None, []
    with open_text(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith(">"):
                if name is not None:
                    seqs[name] = "".join(parts)
                name, parts = line[1:].split()[0], []
            else:
                parts.append(line.strip())
    if name is not None:
        seqs[name] = "".join(parts)
    return seqs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--genome")
    ap.add_argument("--max-flank", type=int, default=0)
    ap.add_argument("annotation")
    ap.add_argument("prefix")
    opt = ap.parse_args()
    faults = []

    def fault(msg):
        faults.append(msg)

    transcripts = read_annotation(opt.annotation)
    by_id = defaultdict(list)
    for t in transcripts.values():
        by_id[t[0]].append(t)
    with open(opt.prefix + ".events.tsv") as f:
        lines = f.read().split("\n")
    if lines[0] != HEADER:
        fault("table header is %r" % lines[0])
    assert lines[-1] == "", "table does not end in a line feed"
    rows = [l.split("\t") for l in lines[1:-1]]
    with open(opt.prefix + ".bed") as f:
        bed = f.read().split("\n")
    assert bed[-1] == ""
    bed = bed[:-1]
    if len(bed) != 2 * len(rows):
        fault("%d database lines for %d events" % (len(bed), len(rows)))
    names = [r[0] for r in rows]
    if names != sorted(names, key=lambda n: n.encode()):
        fault("events are not in byte-wise name order")
    if len(set(names)) != len(names):
        fault("event names are not unique")
    seen_keys = {}
    mine = {}
    for n, row in enumerate(rows):
        if len(row) != 14:
            fault("table line %d has %d columns" % (n + 2, len(row)))
            continue
        name, typ, gene, gname, chrom, strand = row[:6]
        b = [int(x) for x in row[6:12]]
        if not NAME.match(name) or typ != name[:2]:
            fault("bad name %r (type %s)" % (name, typ))
        if not (b[0] < b[1] <= b[2] < b[3] <= b[4] < b[5]):
            fault("%s: blocks out of order %s" % (name, b))
        k = tuple(b[1:5])
        if event_type(k, strand) != typ:
            fault("%s: type %s, but the blocks make it %s" % (name, typ, event_type(k, strand)))
        key = (chrom, strand, k)
        if key in seen_keys:
            fault("%s and %s are one event" % (seen_keys[key], name))
        seen_keys[key] = name
        mine[key] = (b[0], b[5])
        long_blocks = [(b[0], b[1]), (b[2], b[3]), (b[4], b[5])]
        short_blocks = [(b[0], b[1]), (b[4], b[5])]
        for form, blocks, ids in (("long", long_blocks, row[12]), ("short", short_blocks, row[13])):
            if not ids:
                fault("%s: no transcript for the %s form" % (name, form))
            for tid in ids.split(","):
                cands = [t for t in by_id.get(tid, []) if t[2] == chrom and t[3] == strand]
                if not any(holds(t[4], blocks) for t in cands):
                    fault("%s: transcript %s does not hold the %s form %s" % (name, tid, form, blocks))
        if 2 * n + 1 < len(bed):
            sizes = lambda bl: "".join("%d," % (e - s) for s, e in bl)
            starts = lambda bl: "".join("%d," % (s - b[0]) for s, e in bl)
            want_l = "\t".join([chrom, str(b[0]), str(b[5]), name + "[L]", "0", strand, str(b[0]), str(b[5]), "0",
                                "3", sizes(long_blocks), starts(long_blocks)])
            want_s = "\t".join([chrom, str(b[0]), str(b[5]), name + "[S]", "0", strand, str(b[0]), str(b[5]), "0",
                                "2", sizes(short_blocks), starts(short_blocks)])
            if bed[2 * n] != want_l or bed[2 * n + 1] != want_s:
                fault("%s: database lines\n  %s\n  %s\nexpected\n  %s\n  %s" % (name, bed[2 * n], bed[2 * n + 1],
                                                                             want_l, want_s))
    expected = pair_events(transcripts, opt.max_flank)
    for key in sorted(set(expected) - set(mine))[:5]:
        fault("missing event %s" % (key,))
    for key in sorted(set(mine) - set(expected))[:5]:
        fault("event %s (%s) is not one a pair of transcripts gives" % (key, seen_keys[key]))
    for key in sorted(set(mine) & set(expected)):
        if mine[key] != expected[key][2:]:
            fault("%s: flanks %s, the best pair allows %s" % (seen_keys[key], mine[key], expected[key][2:]))

    if opt.genome:
        genome = read_fasta(opt.genome)
        forms = read_fasta(opt.prefix + ".forms.fa")
        if list(forms) != [l.split("\t")[3] for l in bed]:
            fault("form records are not one per database line, in its order")
        for row in rows:
            name, chrom, strand = row[0], row[4], row[5]
            b = [int(x) for x in row[6:12]]
            g = genome[chrom]
            pieces = [g[b[0]:b[1]], g[b[2]:b[3]], g[b[4]:b[5]]]
            for form, seq in (("L", "".join(pieces)), ("S", pieces[0] + pieces[2])):
                if strand == "-":
                    seq = revcomp(seq)
                if forms.get("%s[%s]" % (name, form)) != seq:
                    fault("%s[%s]: sequence differs from the genome's" % (name, form))

    for msg in faults[:20]:
        print(msg)
    if faults:
        print("%d faults" % len(faults))
        return 1
    print("%d events checked" % len(rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
