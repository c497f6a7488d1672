"""Whether two builds' kernels run the same machine code (common/code_keys.py
compares their timed loops, the addresses left out), and two loops side
by side.

The manual's page: docs/explaining.md ("The search")."""

from common.code_keys import code_key, loop_key  # noqa: F401 (read here as code.*)
from machinecode import listings


def same(a, b):
    return loop_key(a) == loop_key(b)


def side_by_side(left, right, names, width=46, absent="(no loop: the work was removed)"):
    """Two loop (or function) texts in two columns under their names."""
    a = (left or absent + "\n").splitlines()
    b = (right or absent + "\n").splitlines()
    rows = ["  %-*s  %s" % (width, names[0][:width], names[1]), ""]
    for n in range(max(len(a), len(b))):
        x = a[n] if n < len(a) else ""
        y = b[n] if n < len(b) else ""
        if len(x) > width:
            x = x[:width - 1] + "~"
        rows.append(("  %-*s  %s" % (width, x.replace(listings.OUT_OF_LINE.strip(), "... out of line:"), y)).rstrip())
    return "\n".join(rows) + "\n"
