"""A version series: one compiler command built with every installed
version of its family (tools/compare --versions 'clang++ -O2'), in
version order (version_order: 13 after 9), and the step between each two
consecutive versions that ran (steps), each as judging.judge_pair gives a
ratio of two builds of one invocation, the runs taken in the same rounds.
A series and its steps are records.Series and records.Step, saved as
those declare.

The manual's page: docs/comparing.md ("Versions in order")."""

import re

from storage import history
from storage import judging
from common import records
from common import zandrel_output

KERNELS = zandrel_output.KERNELS


def version_order(version):
    """A version's numbers, for ordering: (9,) < (13, 0, 1) < (22,)."""
    return tuple(int(n) for n in re.findall(r"\d+", version or ""))


def steps(builds, asked, stat, terms=None):
    """The series asked for (each {"name", "versions": [{"build",
    "compiler", "version"}]}, in version order) as [records.Series], over
    the summarised builds of one invocation, each step (records.Step)
    judged with the invocation's host terms."""
    by_name = {b.name: b for b in builds}
    out = []
    for one in asked:
        ran = [by_name[v["build"]] for v in one["versions"]
               if v["build"] in by_name and by_name[v["build"]].runs]
        out.append(records.Series(name=one["name"], versions=[dict(v) for v in one["versions"]], steps=[
            records.Step(old=old.name, new=new.name,
                         ratios={k: judging.judge_pair(old, new, k, True, stat, history.term(terms, k, "ratio"))
                                 for k in KERNELS})
            for old, new in zip(ran, ran[1:])]))
    return out
