"""What the checks of the genome road share (tx_road.py, tx_wire.py, tx_strand.py): the record
of failed checks, running a tool that must succeed, HISAT2's index with the annotation's splice
sites, and the same alignments with their read names in another order."""

import os
import random
import shutil
import subprocess
import sys

FAILED = []


def fault(text):
    print("FAILED: " + text)
    FAILED.append(text)


def run(argv, **kw):
    r = subprocess.run(argv, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        sys.exit("%s: status %d\n%s" % (" ".join(argv), r.returncode, r.stderr[-2000:]))
    return r


def read(path):
    with open(path) as f:
        return f.read()


def missing_tool(tools):
    """The first of the tools that is not installed (said on standard output), or None."""
    for tool in tools:
        if not shutil.which(tool):
            print("%s is missing" % tool)
            return tool
    return None


def hisat2_index(fa, gtf, work):
    """HISAT2's index of the genome and the annotation's splice sites, in work: (index, sites)."""
    index, sites = os.path.join(work, "genome"), os.path.join(work, "splice_sites.txt")
    run(["hisat2-build", "-q", fa, index])
    with open(sites, "w") as out:
        subprocess.run(["hisat2_extract_splice_sites.py", gtf], stdout=out, check=True)
    return index, sites


def shuffle_names(sam, out_path, seed=11):
    """The records of sam with the read names in another order, each name's records together."""
    header, groups, order = [], {}, []
    for line in open(sam):
        if line.startswith("@"):
            header.append(line)
            continue
        name = line.split("\t", 1)[0]
        if name not in groups:
            groups[name] = []
            order.append(name)
        groups[name].append(line)
    random.Random(seed).shuffle(order)
    with open(out_path, "w") as out:
        out.writelines(header)
        for name in order:
            out.writelines(groups[name])
