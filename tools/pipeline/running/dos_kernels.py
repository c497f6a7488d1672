"""A DOS build's kernels run apart, each in a DOSBox of its own, at once.

tools/build leaves beside a DOS program kernels/KERNEL/PROGRAM: the same
source, with a main of its own that times one kernel.  The emulated PC's
timer counts emulated instructions, so a kernel timed alone gives the
figure it gives in the whole program, and five DOSBoxes at once take the
time of the longest kernel instead of the sum.  whole() puts their outputs
together into the text the whole program prints; only the trace's clock
readings are those of each kernel's own program.

Why DOS figures are exact: docs/honest-figures.md ("DOS builds")."""

import os

from common import zandrel_output

KERNELS = zandrel_output.KERNELS
SLOT = zandrel_output.SLOT


def programs(program):
    """The kernels' programs of a DOS build, in the program's order; None
    when any is missing (a build from before they were made)."""
    folder, name = os.path.split(os.path.abspath(program))
    found = [os.path.join(folder, "kernels", k, name) for k in KERNELS]
    return found if all(os.path.isfile(p) for p in found) else None


def whole(texts, label):
    """The whole program's standard output from the five kernels' outputs
    (texts, each one character a byte, CR LF line ends kept) for the
    compiler-id label; raises zandrel_output.OutputError where one does not
    read as its kernel's trials and trace."""
    newline = "\r\n" if any("\r\n" in t for t in texts) else "\n"
    parts, slots, warning = [], [], False
    for kernel, text in zip(KERNELS, texts):
        lines = text.replace("\r\n", "\n").split("\n")
        if lines[-1:] != [""]:
            raise zandrel_output.OutputError("%s: the output does not end with a newline" % kernel)
        lines.pop()
        if lines[:1] == [zandrel_output.WARNING]:
            warning = True
            lines.pop(0)
        slot = next((l[len(SLOT):] for l in lines[-1:] if l.startswith(SLOT)), None)
        if slot is None:
            raise zandrel_output.OutputError("%s: the output does not end with its slot's line" % kernel)
        parts += lines
        slots.append(slot)
    row = zandrel_output.label_field(label) + "".join("%9.9s " % s for s in slots)
    lines = ([zandrel_output.WARNING] if warning else []) + parts + [
        zandrel_output.BANNER, "", zandrel_output.HEADER1, zandrel_output.HEADER2, row]
    return newline.join(lines) + newline

