"""What else the machine did while the Linux runs went: the other CPUs'
busy time and the pinned CPU's steal (from /proc/stat, read before and
after the runs), the preemptions of the runs themselves (their involuntary
context switches, as the launcher reaps each one) and the load average.
The notes print it beside the figures (reports/render.py, load_notes).

Why: docs/honest-figures.md ("Load seen and said")."""

import os

STAT = "/proc/stat"
# The fields of a cpu line of /proc/stat, in order (USER_HZ ticks).
FIELDS = ("user", "nice", "system", "idle", "iowait", "irq", "softirq", "steal")


def cpu_times(path=STAT):
    """{cpu number: {field: ticks}} of every CPU, from /proc/stat; {} where
    it cannot be read (another system)."""
    out = {}
    try:
        with open(path, encoding="ascii", errors="replace") as f:
            for line in f:
                parts = line.split()
                if not parts or not parts[0].startswith("cpu") or parts[0] == "cpu":
                    continue
                try:
                    number = int(parts[0][3:])
                    values = [int(v) for v in parts[1:1 + len(FIELDS)]]
                except ValueError:
                    continue
                out[number] = dict(zip(FIELDS, values + [0] * (len(FIELDS) - len(values))))
    except OSError:
        return {}
    return out


def load_average():
    try:
        return list(os.getloadavg())
    except OSError:
        return None


def seen(before, after, pinned, preempted=None, runs=None):
    """What the machine did between two cpu_times readings: {"cpus": how
    many, "other_busy": the other CPUs' busy time over the time that went
    (in CPUs: 3.5 is three and a half of them busy on average),
    "pinned_steal": the pinned CPU's stolen share (by the hypervisor),
    "pinned_busy": its busy share (the runs', the spinner's, anyone's),
    "preempted": the runs' involuntary context switches a run, "load":
    the load average after}; None where nothing was read."""
    common = sorted(set(before) & set(after))
    if not common:
        return None
    delta = {c: {k: after[c][k] - before[c][k] for k in FIELDS} for c in common}
    total = {c: sum(d.values()) for c, d in delta.items()}
    busy = {c: total[c] - d["idle"] - d["iowait"] - d["steal"] for c, d in delta.items()}
    others = [c for c in common if c != pinned]
    out = {"cpus": len(common), "load": load_average(), "other_busy": None, "pinned_steal": None,
           "pinned_busy": None, "preempted": None}
    # The same span of time on every CPU: the longest CPU's total ticks.
    span = max(total.values()) if total else 0
    if span > 0 and others:
        out["other_busy"] = sum(max(0, busy[c]) for c in others) / span
    if pinned in delta and total[pinned] > 0:
        out["pinned_steal"] = delta[pinned]["steal"] / total[pinned]
        out["pinned_busy"] = busy[pinned] / total[pinned]
    if preempted is not None and runs:
        out["preempted"] = preempted / runs
    return out
