"""Reads and checks the standard output of one zandrel run.

parse(text) splits a run's output into its parts: the optional warning
line, the five measurements (each trial's count and result line, and the six
trace lines) and the table.  check(run, label) lists everything in it that
a correct build would not print.  The comparison tool and the tests share
this module, so both judge a run by the same rules.

The program's output: docs/program.md."""

import re

KERNELS = ("benchreg", "benchsho", "benchlng", "benchfn", "benchdbl")
# What each kernel prints after its work, for every count the harness uses.
RESULT_LINES = {
    "benchreg": "a=0",
    "benchsho": "a=0",
    "benchlng": "a=0",
    "benchfn": "dummy=0",
    "benchdbl": "a=0",
}
WARNING = "argv[1] must be   1   !"
BANNER = "Quorvane benchmark results, in nanoseconds:"
HEADER1 = "%20.20s  %9s %9s %9s %9s %9s" % ("", "register", "auto", "auto", "function", "auto")
HEADER2 = "%20.20s  %9s %9s %9s %9s %9s" % ("", "int", "short", "long", "call+ret", "double")
# The table's column names, "register int" and so on, from its two header lines.
COLUMNS = tuple(" ".join(words) for words in zip(HEADER1.split(), HEADER2.split()))
# The text of a result slot whose figure cannot be shown.
UNSHOWN = "     n/a "
# The start of a kernel's last line, the text of its slot in the row.
SLOT = "s         ="
# The last iteration count the harness tries.
MAXCOUNT = 1000000000

TRACE = (
    ("resolution", "resolution="),
    ("after", "after     ="),
    ("before", "before    ="),
    ("diff", "diff      ="),
    ("nanosec", "nanosec   ="),
)
EXECUTING = re.compile(r"executing (-?\d+) iterations\Z")
NUMBER12 = re.compile(r" *[-+0-9.e]+\Z|[ ]*-?(?:inf|nan)\Z")


class OutputError(ValueError):
    """The output does not have the shape of a zandrel run."""


# The width of the compiler-id in the result row ("%22.22s "), in bytes.
LABEL_WIDTH = 22


def label_bytes(label):
    """A compiler-id as the program receives it: the bytes of its argument."""
    return label if isinstance(label, bytes) else label.encode("utf-8", "surrogateescape")


def label_field(label):
    """The first 23 characters of a result row for this compiler-id as the
    program prints it and parse() reads it (one character a byte): at most
    22 of its bytes, right-aligned, then a blank.  The program counts bytes,
    not characters, whatever the label's encoding."""
    field = label_bytes(label)[:LABEL_WIDTH]
    return (b" " * (LABEL_WIDTH - len(field)) + field + b" ").decode("latin-1")


def parse(text):
    """Splits a run's standard output into a dictionary:
        warning: whether the argv[1] warning came first
        measurements: five dictionaries with trials [(count, result line)],
            resolution, after, before, diff, nanosec (floats) and slot (text)
        header1, header2, row: the table's lines; label (the row's first 22
            characters) and slots (its five 9-character fields)
    Raises OutputError where the shape is wrong.  Line ends may be LF or
    CR LF (DOS)."""
    lines = text.replace("\r\n", "\n").split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    else:
        raise OutputError("the output does not end with a newline")
    pos = 0
    run = {"warning": False, "measurements": []}

    def take(what):
        nonlocal pos
        if pos >= len(lines):
            raise OutputError("output ends where %s was expected" % what)
        pos += 1
        return lines[pos - 1]

    if lines and lines[0] == WARNING:
        run["warning"] = True
        pos = 1
    for kernel in KERNELS:
        m = {"kernel": kernel, "trials": []}
        while pos < len(lines):
            found = EXECUTING.match(lines[pos])
            if not found:
                break
            pos += 1
            m["trials"].append((int(found.group(1)), take("the result line of %s" % kernel)))
        if not m["trials"]:
            raise OutputError("%s: no 'executing' line at line %d" % (kernel, pos + 1))
        for key, prefix in TRACE:
            line = take("the trace of %s" % kernel)
            if not line.startswith(prefix) or not NUMBER12.match(line[len(prefix):]):
                raise OutputError("%s: line %d is not '%s%%12.8g': %r" % (kernel, pos, prefix, line))
            field = line[len(prefix):]
            if len(field) < 12:
                raise OutputError("%s: line %d: the number is not 12 wide: %r" % (kernel, pos, line))
            m[key] = float(field)
        line = take("the trace of %s" % kernel)
        if not line.startswith(SLOT):
            raise OutputError("%s: line %d is not '%s': %r" % (kernel, pos, SLOT, line))
        m["slot"] = line[len(SLOT):]
        run["measurements"].append(m)
    for expected, what in ((BANNER, "the banner"), ("", "the empty line after the banner")):
        line = take(what)
        if line != expected:
            raise OutputError("line %d is not %s: %r" % (pos, what, line))
    run["header1"] = take("header line 1")
    run["header2"] = take("header line 2")
    run["row"] = take("the result row")
    if pos != len(lines):
        raise OutputError("%d lines follow the result row" % (len(lines) - pos))
    row = run["row"]
    run["label"] = row[:22]
    run["slots"] = [row[23 + 10 * k:32 + 10 * k] for k in range(5)]
    return run


def figure(slot):
    """The number in a slot text, or None for a slot that shows none."""
    try:
        return float(slot)
    except ValueError:
        return None


def check(run, label=None, ticks_per_second=1000000.0):
    """Lists what a correct build would not have printed in this run: wrong
    result lines, counts out of sequence, a stop test not honoured, a trace
    that does not agree with itself or with the table, a table out of
    layout.  An empty list means the run is correct."""
    problems = []
    for m in run["measurements"]:
        k = m["kernel"]
        counts = [c for c, _ in m["trials"]]
        expected = [10 ** t for t in range(len(counts))]
        if counts != expected:
            problems.append("%s: the counts are %s, not %s" % (k, counts, expected))
        for count, result in m["trials"]:
            if result != RESULT_LINES[k]:
                problems.append("%s: at %d iterations it printed %r, not %r"
                                % (k, count, result, RESULT_LINES[k]))
        if m["resolution"] <= 0:
            problems.append("%s: resolution %g is not positive" % (k, m["resolution"]))
        if not close(m["after"] - m["before"], m["diff"], max(abs(m["after"]), abs(m["before"]))):
            problems.append("%s: diff %g is not after - before" % (k, m["diff"]))
        final = counts[-1]
        if short_final_trial(m) and final < MAXCOUNT:
            problems.append("%s: the search stopped at a trial of %g ticks, under 250 x %g"
                            % (k, m["diff"], m["resolution"]))
        expected_ns = m["diff"] * 1000000.0 / ticks_per_second / final
        if not close(expected_ns, m["nanosec"]):
            problems.append("%s: nanosec %.8g is not diff x 10^6 / %g / %d = %.8g"
                            % (k, m["nanosec"], ticks_per_second, final, expected_ns))
        if len(m["slot"]) != 9:
            problems.append("%s: the slot text %r is not 9 characters" % (k, m["slot"]))
        elif m["slot"] != UNSHOWN and m["slot"] not in (
                "%8.3g " % (m["nanosec"] * f) for f in (1 - 1e-7, 1, 1 + 1e-7)):
            problems.append("%s: the slot text %r is not %%8.3g of %.8g" % (k, m["slot"], m["nanosec"]))
    if run["header1"] != HEADER1:
        problems.append("header line 1 is %r" % run["header1"])
    if run["header2"] != HEADER2:
        problems.append("header line 2 is %r" % run["header2"])
    row = run["row"]
    if len(row) != 73 or row[22] != " " or not row.endswith("  "):
        problems.append("the result row is not 73 columns ending in two blanks: %r" % row)
    elif label is not None and row[:23] != label_field(label):
        problems.append("the row is labelled %r, not %r" % (row[:22], label_field(label)[:22]))
    for k, m in enumerate(run["measurements"]):
        if len(row) == 73 and row[32 + 10 * k] != " ":
            problems.append("column %d of the row is not followed by a blank" % (k + 1))
        if run["slots"][k] != m["slot"]:
            problems.append("%s: the row shows %r, the trace %r" % (m["kernel"], run["slots"][k], m["slot"]))
    return problems


def short_final_trial(m):
    """Whether a measurement's final trial is shorter than the harness's
    threshold of 250 clock steps: only when the search ran out of counts."""
    return m["diff"] < 250 * m["resolution"]


def close(a, b, scale=0.0):
    """Equal within the rounding of the trace's 8 significant digits (of
    numbers as large as scale, where a difference of two is compared)."""
    return abs(a - b) <= 2e-7 * max(abs(a), abs(b), scale) + 1e-300
