"""The layouts of a build, as tools/build --layouts leaves them
(layouts.json), the stack positions its runs are crossed with, and the
environment of a run at one of them.

The same machine code at other addresses runs at another speed, so a
build is one sample of where its code and stack lie.  Layout K links the
same objects behind K * 16 bytes of padding code, in one of two link
orders; every run goes at one of STACKS stack positions, set by the size
of an environment variable (stack_env).  A cycle of a build's runs takes
every code layout at every stack position once (a full crossing), the
stack moved apart from the code, so that a build whose code lies some
multiple of 16 bytes further on meets the same combinations.

Why, and what it changes: docs/honest-figures.md ("Where the linker put the code")."""

import os

from common import readback
from common import records

# The variable whose size moves the stack.
ENV_VARIABLE = "ZANDREL_PAD"
# Stack position S is S * STACK_STEP bytes of environment: a step of 528
# bytes (33 times 16) puts the eight positions at every multiple of 16
# modulo 128 once, spread over a page (0 to 3696 bytes), so that the stack
# does not sit in one part of a page either.
STACK_STEP = 528
STACKS = 8
# The most stack positions a saved run can name (records.MOST_STACKS).
MOST_STACKS = records.MOST_STACKS
ORDERS = ("bench f3", "f3 bench")
# tools/build puts layout K behind 16 * (K % 8) + 128 * (K // 8) bytes of
# padding, in link order ORDERS[K // 8 % 2]: each group of eight layouts
# puts the code at every multiple of 16 bytes modulo 128 once.
POSITIONS = 8


class LayoutError(Exception):
    """A build folder whose layouts cannot be used; the message names it."""


def position(index):
    """Where layout index puts the code, as tools/build links it: (the index
    of its link order in ORDERS, its position modulo 128 in steps of 16)."""
    return index // POSITIONS % len(ORDERS), index % POSITIONS


def stack_env(stack):
    """The bytes of ENV_VARIABLE's value at stack position stack (0 at
    position 0)."""
    return stack * STACK_STEP


def cells(count):
    """The cells of the crossing of count code layouts with the stack
    positions: [(layout, stack)], every layout at every position once.  A
    build of one layout has one cell, (0, None): the program as built, in
    the tool's own environment."""
    if count <= 1:
        return [(0, None)]
    return [(layout, stack) for layout in range(count) for stack in range(STACKS)]


def environment(stack, base):
    """A copy of the environment base for a run at stack position stack:
    with ENV_VARIABLE of stack_env(stack) bytes, or without it where that
    is 0 or stack is None (the run then goes in base as it is, less an
    inherited ENV_VARIABLE)."""
    env = dict(base)
    env.pop(ENV_VARIABLE, None)
    size = stack_env(stack) if stack is not None else 0
    if size:
        env[ENV_VARIABLE] = "x" * size
    return env


def read(folder):
    """The layouts of the build in folder, from its layouts.json, in index
    order, each with the program's absolute path.  Raises LayoutError
    when the file is missing or malformed, or a program it names is not
    there."""
    path = os.path.join(folder, "layouts.json")
    try:
        entries = readback.read(path)
    except OSError as e:
        raise LayoutError("%s: cannot read it: %s" % (path, e.strerror))
    except ValueError as e:
        raise LayoutError("%s: not JSON: %s" % (path, e))
    if not isinstance(entries, list) or not entries:
        raise LayoutError("%s: not a list of layouts" % path)
    found = []
    for k, entry in enumerate(entries):
        where = "%s: layout %d" % (path, k)
        if not isinstance(entry, dict) or set(entry) != {"index", "padding", "order", "program"}:
            raise LayoutError("%s: wants exactly index, padding, order and program" % where)
        padding, program = entry["padding"], entry["program"]
        if entry["index"] != k or type(entry["index"]) is not int:
            raise LayoutError("%s: has the index %r" % (where, entry["index"]))
        if type(padding) is not int or padding < 0:
            raise LayoutError("%s: padding %r is not a number of bytes" % (where, padding))
        if entry["order"] not in ORDERS:
            raise LayoutError("%s: order %r is none of %s" % (where, entry["order"], ", ".join(ORDERS)))
        if not isinstance(program, str) or not program or os.path.isabs(program):
            raise LayoutError("%s: program %r is not a path inside the build folder" % (where, program))
        program = os.path.join(os.path.abspath(folder), program)
        if not os.path.isfile(program):
            raise LayoutError("%s: no program %s" % (where, program))
        found.append({"index": k, "padding": padding, "order": entry["order"],
                      "program": program})
    return found
