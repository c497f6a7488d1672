"""What bench/calibration, bench/narrow, bench/power and bench/everything
share: invoking tools/compare, reading what it saved, and printing a table
with the command and the date it was measured with.

All of them use one folder for tools/compare's builds and saved results
(default out/bench-goals), so that the invocations of one script are the
history the next one's intervals take as a prior, as they would be for a
user of this machine (tools/pipeline/storage/history.py); with --fresh each
invocation has an empty folder of its own under it, as on a new machine."""

import datetime
import importlib.machinery
import json
import os
import platform
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools", "pipeline"))
from reports import render  # noqa: E402
from storage import judging  # noqa: E402
from common import zandrel_output  # noqa: E402
from figures import stats  # noqa: E402

KERNELS = zandrel_output.KERNELS
COLUMNS = dict(zip(KERNELS, zandrel_output.COLUMNS))
COMPARE = os.path.join(ROOT, "tools", "compare")
DEFAULT_OUT = os.path.join(ROOT, "out", "bench-goals")
NATIVE = "native"
TUNED = "g++ -std=c++98 -O2 -mtune=znver3"


class Failed(Exception):
    """tools/compare did not run through."""


def progress(script, message):
    print("%s: %s" % (script, message), file=sys.stderr, flush=True)


def add_common(parser):
    parser.add_argument("--out", default=DEFAULT_OUT,
                        help="tools/compare's folder for builds and saved results (default out/bench-goals)")
    parser.add_argument("--cpu", type=int, help="the CPU tools/compare pins its runs to")
    parser.add_argument("--fresh", action="store_true",
                        help="each invocation in an empty folder of its own under --out, as on a new "
                        "machine (nothing saved before it)")


def invoke(args, options, builds, tag):
    """Runs tools/compare once; returns (its results, the seconds it took,
    its exit status)."""
    out = args.out
    os.makedirs(args.out, exist_ok=True)
    if getattr(args, "fresh", False):
        out = tempfile.mkdtemp(prefix="fresh-%s-" % tag, dir=args.out)
    json_path = os.path.join(args.out, "bench-%s-%d.json" % (tag, os.getpid()))
    cmd = [COMPARE, "--out", out, "--json", json_path] + options + list(builds)
    if args.cpu is not None:
        cmd[1:1] = ["--cpu", str(args.cpu)]
    started = time.monotonic()
    done = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    seconds = time.monotonic() - started
    if not os.path.exists(json_path):
        lines = done.stderr.strip().splitlines() or ["no message"]
        raise Failed("tools/compare failed (%d): %s" % (done.returncode, lines[-1]))
    with open(json_path, encoding="utf-8") as f:
        results = json.load(f)
    os.unlink(json_path)
    if out != args.out:
        shutil.rmtree(out, ignore_errors=True)
    return results, seconds, done.returncode


def command_line(script, argv):
    return " ".join(shlex.quote(a) for a in [script] + list(argv))


def heading(script, argv, what):
    """The lines that say how a table was measured."""
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    return ["%s, measured %s on %s (%s, %d CPUs; the machine shared with other work)"
            % (what, now, platform.node(), judging.cpu_model(), os.cpu_count() or 0),
            "    " + command_line(script, argv)]


def build(results, name):
    return next((b for b in results["builds"] if b["name"] == name), None)


def kept(results, names):
    """The kernels measured (not removed, not wrong) in every build named."""
    out = []
    for k in KERNELS:
        entries = [build(results, n)["kernels"][k] for n in names if build(results, n)]
        if entries and all(e.get("figure") and not e["removed"] and not e["wrong"] for e in entries):
            out.append(k)
    return out


def ratio_entry(results, name, kernel):
    """The saved baseline table's entry of a build and kernel, or None."""
    table = (results.get("baseline") or {}).get("ratios") or {}
    return (table.get(name) or {}).get(kernel)


def percent(value, digits=2):
    return "-" if value is None else "%.*f%%" % (digits, 100 * value)


def table(header, rows):
    """A plain text table, columns as wide as their widest cell."""
    cells = [header] + [[str(c) for c in r] for r in rows]
    widths = [max(len(r[i]) for r in cells) for i in range(len(header))]
    return ["  ".join(c.rjust(w) if i else c.ljust(w) for i, (c, w) in enumerate(zip(r, widths))).rstrip()
            for r in cells]


def padding_compiler(folder, padding):
    """bench/layout's wrapper compiler: g++ with padding bytes of code linked
    ahead of the units."""
    layout = importlib.machinery.SourceFileLoader("bench_layout", os.path.join(ROOT, "bench", "layout")).load_module()
    return layout.padding_compiler(folder, padding)


def verdict_word(verdict):
    return render.VERDICT_WORDS.get(verdict, verdict)


def interval_verdict(entry):
    """The verdict of a saved ratio's interval alone (faster or slower
    where it leaves out 1): what the statistics say of builds whose code is
    the same, which the tools give as "the same code" whatever they say."""
    low, high = entry.get("low"), entry.get("high")
    if low is None or high is None or low <= 1 <= high:
        return stats.SAME
    return stats.FASTER if high < 1 else stats.SLOWER


__all__ = ["stats"]
