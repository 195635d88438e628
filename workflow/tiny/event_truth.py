#!/usr/bin/env python3
"""The true inclusion ratios of the tiny study's events, in each sample and condition.

  event_truth.py --study DIR --events EVENTS.tsv -o TRUTH.tsv

DIR is a study written by make_study.py; EVENTS.tsv the events table of its annotation, as
quillon.events writes it (the workflow leaves it in results/events.events.tsv). For every event
the true ratio of each sample is that of example/simulate_rnaseq.py truth: the molecules of the
transcripts holding the long form over those holding either form. The table written has a
header, then per event in name order: name, type, gene_id, gene_changes (yes when the study
moves the shares of the event's gene between the conditions), SAMPLE.psi for every sample, the
mean of each condition (CONDITION.psi, conditions in the order of the sample sheet), and delta,
the second condition's mean minus the first's ("NA" where a ratio is). Standard library only.

Exit status: 0 when the table was written, 1 when a step failed, 2 for a bad command line.
"""

import argparse
import os
import subprocess
import sys
import tempfile

PROG = "event_truth.py"
HERE = os.path.dirname(os.path.abspath(__file__))
SIMULATOR = os.path.join(HERE, "..", "..", "example", "simulate_rnaseq.py")


def fail(message):
    sys.stderr.write("%s: %s\n" % (PROG, message))
    sys.exit(1)


def read_table(path):
    """The header and the rows (dicts by column name) of a tab-separated table."""
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except OSError as e:
        fail("cannot read '%s': %s" % (path, e.strerror))
    if not lines:
        fail("'%s' is empty" % path)
    header = lines[0].split("\t")
    return header, [dict(zip(header, line.split("\t"))) for line in lines[1:] if line]


def main(argv):
    p = argparse.ArgumentParser(prog=PROG, description=__doc__.split("\n\n")[0])
    p.add_argument("--study", required=True, help="the folder of the study")
    p.add_argument("--events", required=True, help="the events table of its annotation")
    p.add_argument("-o", "--output", required=True, help="the table to write")
    a = p.parse_args(argv)

    _, samples = read_table(os.path.join(a.study, "samples.tsv"))
    _, changes = read_table(os.path.join(a.study, "truth", "changes.tsv"))
    changed_genes = {r["gene_id"] for r in changes if r["gene_changes"] == "yes"}
    conditions = []
    for s in samples:
        if s["condition"] not in conditions:
            conditions.append(s["condition"])
    if len(conditions) != 2:
        fail("the study has %d conditions, not two" % len(conditions))

    psi = {}  # sample -> event -> ratio text
    events = None
    with tempfile.TemporaryDirectory() as work:
        for s in samples:
            out = os.path.join(work, s["sample"] + ".tsv")
            r = subprocess.run([sys.executable, SIMULATOR, "truth", "--events", a.events, "--transcripts",
                                os.path.join(a.study, "truth", s["sample"] + ".transcripts.tsv"), "-o", out])
            if r.returncode != 0:
                fail("simulate_rnaseq.py truth failed for sample '%s'" % s["sample"])
            _, rows = read_table(out)
            psi[s["sample"]] = {row["name"]: row["psi"] for row in rows}
            if events is None:
                events = rows

    def mean(values):
        if any(v == "NA" for v in values):
            return None
        return sum(float(v) for v in values) / len(values)

    text = ["\t".join(["name", "type", "gene_id", "gene_changes"] + [s["sample"] + ".psi" for s in samples]
                      + [c + ".psi" for c in conditions] + ["delta"]) + "\n"]
    for e in sorted(events, key=lambda row: row["name"].encode()):
        name = e["name"]
        means = [mean([psi[s["sample"]][name] for s in samples if s["condition"] == c]) for c in conditions]
        cells = [name, e["type"], e["gene_id"], "yes" if e["gene_id"] in changed_genes else "no"]
        cells += [psi[s["sample"]][name] for s in samples]
        cells += ["NA" if m is None else "%.6f" % m for m in means]
        cells.append("NA" if None in means else "%.6f" % (means[1] - means[0]))
        text.append("\t".join(cells) + "\n")
    with open(a.output, "w") as f:
        f.write("".join(text))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
