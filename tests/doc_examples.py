"""The examples of a Markdown page: each ```sh block, and the output the page shows for it (the
plain ``` block right after it, when there is one), run as one script and compared exactly.

  examples(path, section)  the (commands, shown output or None) of the section whose heading
                           is `section` (up to the next heading of its level or above)
  run(pairs, cwd)          runs the commands of every pair in one bash, in cwd, each pair's
                           standard output and error together, and gives the faults: a text
                           per example whose output is not the one shown
"""

import re
import subprocess

MARK = "@@quillon example %d@@"


def examples(path, section):
    text = open(path).read()
    level = len(section) - len(section.lstrip("#"))
    start = text.index("\n" + section + "\n") + 1
    rest = text[start + len(section):]
    end = re.search(r"^#{1,%d} " % level, _blank_code(rest), re.M)
    body = rest[:end.start()] if end else rest
    pairs = []
    for m in re.finditer(r"```sh\n(.*?)```\n(?:\n```\n(.*?)```\n)?", body, re.S):
        pairs.append((m.group(1), m.group(2)))
    return pairs


def _blank_code(text):
    """The text with the lines of code blocks blanked out (same length), so that a '#' inside
    one is no heading."""
    return re.sub(r"```.*?```", lambda m: re.sub(r"[^\n]", " ", m.group(0)), text, flags=re.S)


def run(pairs, cwd, timeout=600):
    script = "set -euo pipefail\nexec 2>&1\n"
    for k, (commands, _) in enumerate(pairs):
        script += commands + "echo '%s'\n" % (MARK % k)
    r = subprocess.run(["bash", "-c", script], cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       universal_newlines=True, timeout=timeout)
    outputs = re.split(r"^@@quillon example \d+@@\n", r.stdout, flags=re.M)
    faults = []
    if r.returncode != 0:
        faults.append("the examples stopped with status %d after example %d:\n%s" % (
            r.returncode, len(outputs) - 1, outputs[-1][-3000:]))
    for k, (commands, shown) in enumerate(pairs):
        if shown is None or k >= len(outputs) - 1:
            continue
        if outputs[k] != shown:
            faults.append("the example\n%sprints\n%sbut the page shows\n%s" % (commands, outputs[k], shown))
    return r.stdout, faults
