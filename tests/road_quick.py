#!/usr/bin/env python3
"""The realistic evaluation road end to end on a few reads: ballgown's annotation from its Debian
package, reads simulated from its transcripts, bowtie2, quillon.sam2map --fzm, quillon.estimate
--psi, and the transcript quantifiers salmon and kallisto from Debian on the same reads, with a
complete and with a reduced annotation. Checks that every tool ran and that, for the events with
many fragments, quillon's .psi and both quantifiers land near the truth.

  road_quick.py --bin BUILD_DIR --work DIR

Exit status 77 (skipped) when bowtie2, salmon or kallisto is not installed.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
EVALUATE = os.path.join(HERE, "..", "bench", "road", "evaluate.py")

# (MAE of .psi, salmon and kallisto) that each scenario's events of 100 fragments or more stay
# under: on 20,000 pairs the three land within 0.03 of the truth; a broken step is far off.
MAE_LIMIT = 0.05


def rows(text, label):
    """The numbers of every row starting with label: events, then MAE and r per estimator, the
    '(N NA)' notes dropped."""
    out = []
    for line in text.splitlines():
        if line.startswith(label):
            rest = re.sub(r"\(\d+ NA\)", "", line[len(label):])
            out.append([float("nan") if w == "NA" else float(w) for w in rest.split()])
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    missing = [t for t in ("bowtie2", "bowtie2-build", "salmon", "kallisto") if shutil.which(t) is None]
    if missing:
        print("road_quick: skipped, not installed: " + " ".join(missing))
        return 77
    shutil.rmtree(a.work, ignore_errors=True)
    run = subprocess.run([sys.executable, EVALUATE, "--quick", "--pairs", "20000", "-t", "2", "--bin", a.bin,
                          "--work", a.work], capture_output=True, text=True)
    if run.returncode != 0:
        print(run.stdout[-3000:] + run.stderr[-3000:])
        print("road_quick: FAILED: the road ended with status %d" % run.returncode)
        return 1
    many = rows(run.stdout, "fragments >= 100")
    failures = []
    if len(many) != 2:
        failures.append("expected a row of events with >= 100 fragments per scenario, found %d" % len(many))
    for scenario, row in zip(("complete", "reduced"), many):
        if len(row) != 9 or row[0] < 5:
            failures.append("%s: the row %s has not 5 or more events and 4 estimators" % (scenario, row))
            continue
        for name, mae in zip(("psi", "salmon", "kallisto"), (row[3], row[5], row[7])):
            if not mae <= MAE_LIMIT:
                failures.append("%s: MAE of %s %.3f above %.2f" % (scenario, name, mae, MAE_LIMIT))
    for line in run.stdout.splitlines():
        m = re.match(r"\.psi intervals holding the truth, >= 100 fragments: ([0-9.]+)", line)
        if m and float(m.group(1)) < 0.8:
            failures.append(line)
    if failures:
        print(run.stdout[-4000:])
        for f in failures:
            print("road_quick: FAILED: " + f)
        return 1
    print("road_quick: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
