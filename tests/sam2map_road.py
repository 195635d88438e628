#!/usr/bin/env python3
"""The road from reads to inclusion ratios, with the real tools.

A small random genome and an event database are made up, read pairs are drawn from the forms
of every event with a known inclusion ratio, and the reads go the way a user sends them:

  bedtools getfasta -split -s -nameOnly   form sequences from the genome and the database
  bowtie2-build, bowtie2 -k 20            alignments of the pairs against the forms
  samtools view -b                        as BAM
  quillon.sam2map --fzm                   the two mapping files and the fragment sizes
  quillon.estimate                        the ratios, with the simulated and the estimated
                                          fragment sizes

Checks: the form sequences are those the database describes; line n of both mapping files is
read pair n, with the read's sequence; every read end that bowtie2 aligned lists the place it was
drawn from (form, position, strand and its number of substitutions), and the few it did not align
are NM; for events with at least 100 pairs the estimated ratio lies within 0.15 of the true
one; the fragment sizes that quillon.sam2map estimates have the simulated mean and standard
deviation within 2%, and with them the ratios differ from those with the simulated sizes by at
most 0.01 on average.

  sam2map_road.py --sam2map BIN --estimate BIN --work DIR
  sam2map_road.py --inputs-only --work DIR

Exit status 0 when every check passes, 1 when one fails, 77 when a tool is missing. With
--inputs-only it writes genome.fa, db.bed, fzm.txt, reads_1.fq, reads_2.fq and truth.tsv (event,
simulated ratio, pairs) to DIR and stops: a small example to walk the road by hand.
"""

import argparse
import math
import os
import random
import shutil
import subprocess
import sys

READ = 50
FRAG_MEAN, FRAG_SD, FRAG_MIN, FRAG_MAX = 180.0, 20.0, 120, 260
ERROR_RATE = 0.005  # substitutions per base
TOLERANCE = 0.15
MANY = 100  # pairs an event needs for its ratio to be checked
COMPLEMENT = str.maketrans("ACGT", "TGCA")


def revcomp(s):
    return s.translate(COMPLEMENT)[::-1]


def fragment_probs():
    w = [0.0] * (FRAG_MAX + 1)
    for f in range(FRAG_MIN, FRAG_MAX + 1):
        z = (f - FRAG_MEAN) / FRAG_SD
        w[f] = math.exp(-0.5 * z * z)
    total = sum(w)
    return [x / total for x in w]


def make_events(rng):
    """Events laid out along two chromosomes; returns the genome and the events."""
    psis = [0.05, 0.15, 0.25, 0.35, 0.5, 0.5, 0.65, 0.75, 0.85, 0.95]
    genome = {}
    events = []
    for c in ("chr1", "chr2"):
        seq = [rng.choice("ACGT") for _ in range(rng.randint(300, 800))]
        for _ in range(15):
            k = len(events) + 1
            e1, e2, e3 = rng.randint(200, 350), rng.randint(60, 150), rng.randint(200, 350)
            i1, i2 = rng.randint(100, 400), rng.randint(100, 400)
            start = len(seq)
            seq += [rng.choice("ACGT") for _ in range(e1 + i1 + e2 + i2 + e3)]
            events.append({
                "name": "CA_%02d" % k, "chrom": c, "start": start, "strand": rng.choice("+-"),
                "blocks": [(0, e1), (e1 + i1, e2), (e1 + i1 + e2 + i2, e3)],
                "end": len(seq), "psi": psis[k % len(psis)],
                # A few events get few reads: their ratios are not checked, their hits are.
                "pairs": rng.randint(20, 60) if k % 7 == 0 else rng.randint(200, 400),
            })
            seq += [rng.choice("ACGT") for _ in range(rng.randint(200, 600))]
        genome[c] = "".join(seq)
    return genome, events


def form_seqs(genome, ev):
    g = genome[ev["chrom"]]
    parts = [g[ev["start"] + s:ev["start"] + s + n] for s, n in ev["blocks"]]
    long_form, short_form = "".join(parts), parts[0] + parts[2]
    if ev["strand"] == "-":
        return revcomp(long_form), revcomp(short_form)
    return long_form, short_form


def write_inputs(work, genome, events, probs):
    with open(os.path.join(work, "genome.fa"), "w") as f:
        for c, s in genome.items():
            f.write(">%s\n" % c)
            for i in range(0, len(s), 60):
                f.write(s[i:i + 60] + "\n")
    with open(os.path.join(work, "db.bed"), "w") as f:
        for ev in events:
            for form, blocks in (("L", ev["blocks"]), ("S", [ev["blocks"][0], ev["blocks"][2]])):
                f.write("\t".join([
                    ev["chrom"], str(ev["start"]), str(ev["end"]), "%s[%s]" % (ev["name"], form), "0",
                    ev["strand"], str(ev["start"]), str(ev["end"]), "0", str(len(blocks)),
                    ",".join(str(n) for _, n in blocks) + ",", ",".join(str(s) for s, _ in blocks) + ","]) + "\n")
    with open(os.path.join(work, "fzm.txt"), "w") as f:
        f.write("#fragment length probability\n")
        f.write("".join("%.10g\n" % p for p in probs))
    with open(os.path.join(work, "truth.tsv"), "w") as f:
        f.write("event\tpsi\tpairs\n")
        f.write("".join("%s\t%.2f\t%d\n" % (ev["name"], ev["psi"], ev["pairs"]) for ev in events))


def with_errors(rng, seq):
    """The sequence with random substitutions, and their number."""
    out = list(seq)
    n = 0
    for i in range(len(out)):
        if rng.random() < ERROR_RATE:
            out[i] = rng.choice([b for b in "ACGT" if b != out[i]])
            n += 1
    return "".join(out), n


def simulate_reads(rng, work, events, forms, probs):
    """Writes reads_1.fq and reads_2.fq; returns the truth of every end, pair by pair."""
    lengths = list(range(len(probs)))
    order = [i for i, ev in enumerate(events) for _ in range(ev["pairs"])]
    rng.shuffle(order)
    truth = []
    with open(os.path.join(work, "reads_1.fq"), "w") as f1, open(os.path.join(work, "reads_2.fq"), "w") as f2:
        for n, i in enumerate(order, 1):
            ev = events[i]
            long_form, short_form = forms[ev["name"]]
            f = rng.choices(lengths, weights=probs)[0]
            # A fragment comes from a molecule of the long form in proportion to psi and to the
            # number of places the fragment has on it.
            w_long = ev["psi"] * (len(long_form) - f + 1)
            w_short = (1 - ev["psi"]) * (len(short_form) - f + 1)
            on_long = rng.random() * (w_long + w_short) < w_long
            form, letter = (long_form, "L") if on_long else (short_form, "S")
            start = rng.randrange(len(form) - f + 1)
            left, lmm = with_errors(rng, form[start:start + READ])
            right, rmm = with_errors(rng, revcomp(form[start + f - READ:start + f]))
            ends = [(left, start + 1, "F", lmm), (right, start + f - READ + 1, "R", rmm)]
            if rng.random() < 0.5:
                ends.reverse()
            name = "p%d" % n
            for out, (seq, _, _, _) in zip((f1, f2), ends):
                out.write("@%s\n%s\n+\n%s\n" % (name, seq, "I" * len(seq)))
            truth.append((name, ev["name"], letter,
                          [("%s[%s]:%d" % (ev["name"], letter, pos), strand, mm) for _, pos, strand, mm in ends],
                          [seq for seq, _, _, _ in ends]))
    return truth


def run(cmd, work, **kw):
    print("+ " + " ".join(cmd), flush=True)
    r = subprocess.run(cmd, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)
    if r.returncode != 0:
        sys.stderr.write(r.stdout + r.stderr)
        raise SystemExit("FAIL: %s exited with status %d" % (cmd[0], r.returncode))
    return r


def read_fasta(path):
    seqs, name = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith(">"):
                name = line[1:]
                seqs[name] = []
            elif line:
                seqs[name].append(line)
    return {k: "".join(v) for k, v in seqs.items()}


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--sam2map")
    p.add_argument("--estimate")
    p.add_argument("--work", required=True)
    p.add_argument("--seed", type=int, default=11)
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--inputs-only", action="store_true", help="write the inputs and stop")
    a = p.parse_args()
    if not a.inputs_only and not (a.sam2map and a.estimate):
        p.error("--sam2map and --estimate are needed unless --inputs-only is given")
    if a.inputs_only:
        os.makedirs(a.work, exist_ok=True)
        rng = random.Random(a.seed)
        genome, events = make_events(rng)
        probs = fragment_probs()
        write_inputs(a.work, genome, events, probs)
        simulate_reads(rng, a.work, events, {ev["name"]: form_seqs(genome, ev) for ev in events}, probs)
        return 0
    for tool in ("bedtools", "bowtie2", "bowtie2-build", "samtools"):
        if shutil.which(tool) is None:
            print("SKIP: %s is not installed" % tool)
            return 77
    sam2map, estimate = os.path.abspath(a.sam2map), os.path.abspath(a.estimate)
    work = a.work
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    env = dict(os.environ, REF_PATH="/nonexistent/%s", REF_CACHE="/nonexistent/%s")

    rng = random.Random(a.seed)
    genome, events = make_events(rng)
    probs = fragment_probs()
    write_inputs(work, genome, events, probs)
    forms = {ev["name"]: form_seqs(genome, ev) for ev in events}
    truth = simulate_reads(rng, work, events, forms, probs)
    failures = []

    run(["bedtools", "getfasta", "-fi", "genome.fa", "-bed", "db.bed", "-split", "-s", "-nameOnly",
         "-fo", "forms.fa"], work)
    got = read_fasta(os.path.join(work, "forms.fa"))
    want = {}
    for ev in events:
        for letter, seq in zip("LS", forms[ev["name"]]):
            want["%s[%s](%s)" % (ev["name"], letter, ev["strand"])] = seq
    if got != want:
        failures.append("bedtools getfasta gave other form sequences than the database describes")

    run(["bowtie2-build", "-q", "--threads", str(a.threads), "forms.fa", "forms"], work)
    run(["bowtie2", "-p", str(a.threads), "--reorder", "-k", "20", "-x", "forms", "-1", "reads_1.fq",
         "-2", "reads_2.fq", "-S", "aligned.sam"], work)
    run(["samtools", "view", "-b", "-o", "aligned.bam", "aligned.sam"], work)
    conv = run([sam2map, "--fzm", "library.fzm", "-o", "mapped", "aligned.bam"], work, env=env)
    # bowtie2 -k places some ends a second time with a gap next to the read's end (an end across
    # a junction laid on the other form): those alignments are left out, and said so.
    sizes = None
    for line in conv.stderr.splitlines():
        if " with an insertion or deletion within 10 bases of an end of the read " in line:
            print(line)
        elif line.startswith("quillon.sam2map: fragment sizes from "):
            print(line)
            sizes = [float(x) for x in line.split(": mean ")[1].split(" bases")[0].split(", sd ")]
        else:
            failures.append("quillon.sam2map warned: " + line)
    mean = sum(i * p for i, p in enumerate(probs))
    sd = math.sqrt(sum((i - mean) ** 2 * p for i, p in enumerate(probs)))
    print("simulated fragment sizes: mean %.1f, sd %.1f" % (mean, sd))
    if sizes is None:
        failures.append("quillon.sam2map --fzm reported no fragment sizes")
    elif abs(sizes[0] - mean) > 0.02 * mean or abs(sizes[1] - sd) > 0.02 * sd:
        failures.append("estimated fragment sizes %.1f +- %.1f, simulated %.1f +- %.1f" % (sizes[0], sizes[1], mean, sd))

    lines = []
    for e in (1, 2):
        with open(os.path.join(work, "mapped_%d.txt" % e)) as f:
            lines.append(f.read().splitlines())
    if len(lines[0]) != len(truth) or len(lines[1]) != len(truth):
        failures.append("%d and %d mapping lines for %d pairs" % (len(lines[0]), len(lines[1]), len(truth)))
    # The ends bowtie2 aligned somewhere; one that it did not align has nothing to list.
    aligned = set()
    with open(os.path.join(work, "aligned.sam")) as f:
        for line in f:
            if not line.startswith("@"):
                c = line.split("\t", 2)
                if not int(c[1]) & 4:
                    aligned.add((c[0], 0 if int(c[1]) & 64 else 1))
    lost = wrong_seq = wrong_nm = unaligned = 0
    for n, (name, _, _, ends, seqs) in enumerate(truth):
        for e in (0, 1):
            if n >= len(lines[e]):
                continue
            fields = lines[e][n].split("\t")
            if fields[0] != name:
                failures.append("line %d of end %d is read %s, not %s" % (n + 1, e + 1, fields[0], name))
                break
            if fields[1] != seqs[e]:
                wrong_seq += 1
            if (fields[-1] == "NM") == ((name, e) in aligned):
                wrong_nm += 1
            place, strand, mm = ends[e]
            hits = fields[3].split(",") if len(fields) == 4 else []
            if "form/%s%s%d" % (place, strand, min(mm, 9)) in hits:
                continue
            if (name, e) not in aligned:
                unaligned += 1
                continue
            lost += 1
            if lost <= 5:
                print("end %d of %s drawn from %s %s with %d substitutions; line: %s" % (
                    e + 1, name, place, strand, mm, lines[e][n]))
    print("%d of %d read ends not aligned by bowtie2" % (unaligned, 2 * len(truth)))
    if wrong_seq:
        failures.append("%d read ends have another sequence than the read's" % wrong_seq)
    if wrong_nm:
        failures.append("%d read ends are NM where bowtie2 aligned them, or the other way round" % wrong_nm)
    if lost:
        failures.append("%d of %d aligned read ends lack the place they were drawn from" % (lost, 2 * len(truth)))
    if unaligned > len(truth) // 500:
        failures.append("bowtie2 left %d of %d read ends unaligned" % (unaligned, 2 * len(truth)))

    run([estimate, "-s", str(READ), "-d", "db.bed", "-f", "fzm.txt", "-1", "mapped_1.txt", "-2", "mapped_2.txt",
         "-o", "estimated"], work)
    ratio = {}
    with open(os.path.join(work, "estimated.ratio")) as f:
        for line in f:
            cols = line.rstrip("\n").split("\t")
            ratio[cols[0]] = float(cols[1])
    print("%-6s %6s %5s %8s %6s" % ("event", "pairs", "psi", "ratio_ml", "diff"))
    worst = 0.0
    for ev in events:
        est = ratio.get(ev["name"])
        if est is None:
            failures.append("no ratio for %s" % ev["name"])
            continue
        diff = est - ev["psi"]
        checked = ev["pairs"] >= MANY
        print("%-6s %6d %5.2f %8.4f %+6.3f%s" % (ev["name"], ev["pairs"], ev["psi"], est, diff,
                                                  "" if checked else "  (few pairs: not checked)"))
        if checked:
            worst = max(worst, abs(diff))
            if abs(diff) >= TOLERANCE:
                failures.append("%s: ratio_ml %.4f, simulated %.2f" % (ev["name"], est, ev["psi"]))
    print("%d pairs, %d events; largest |ratio_ml - psi| of events with >= %d pairs: %.3f" % (
        len(truth), len(events), MANY, worst))

    # The same run with the fragment sizes that quillon.sam2map estimated.
    run([estimate, "-s", str(READ), "-d", "db.bed", "-f", "library.fzm", "-1", "mapped_1.txt", "-2",
         "mapped_2.txt", "-o", "with_estimated_sizes"], work)
    with open(os.path.join(work, "with_estimated_sizes.ratio")) as f:
        other = {line.split("\t")[0]: float(line.split("\t")[1]) for line in f}
    diffs = [abs(other[name] - ratio[name]) for name in ratio if name in other]
    mad = sum(diffs) / max(len(diffs), 1)
    print("ratio_ml with the estimated fragment sizes: mean |difference| %.4f, largest %.4f" % (mad, max(diffs)))
    if len(other) != len(ratio) or mad > 0.01:
        failures.append("ratio_ml with the estimated fragment sizes: mean difference %.4f (at most 0.01)" % mad)
    for msg in failures:
        print("FAIL: " + msg)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
