"""The layouts of a build, as tools/build --layouts leaves them, and the
environment of a run in each.

    found = layouts.read(folder)    # [{"index", "padding", "order", "program", "env"}]
    layouts.environment(2, os.environ)   # a copy of the environment for layout 2

A build is one sample of where its code and stack lie, and the same machine
code at other addresses calls and returns at another speed.  tools/build
links layout K of a build from the same objects behind K * 16 bytes of
padding code, in one of two link orders, and lists them in layouts.json;
the program of layout K runs with an environment variable of env_size(K)
bytes, which moves the stack (the environment lies at its top)."""

import json
import os

# The variable whose size moves the stack.
ENV_VARIABLE = "ZANDREL_PAD"
# The environment's padding in layout K is K * ENV_STEP modulo ENV_SPAN
# bytes: over a page, distinct for the first 512 layouts (ENV_STEP / 8 is
# odd), and stepping otherwise than the code's padding, so that stack and
# code do not move in step.
ENV_STEP = 2520
ENV_SPAN = 4096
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


def env_size(index):
    """The bytes of ENV_VARIABLE's value in layout index (0 in layout 0)."""
    return index * ENV_STEP % ENV_SPAN


def environment(index, base):
    """A copy of the environment base for a run in layout index: with
    ENV_VARIABLE of env_size(index) bytes, or without it where that is 0
    (layout 0 runs in base as it is, less an inherited ENV_VARIABLE)."""
    env = dict(base)
    env.pop(ENV_VARIABLE, None)
    size = env_size(index)
    if size:
        env[ENV_VARIABLE] = "x" * size
    return env


def read(folder):
    """The layouts of the build in folder, from its layouts.json, in index
    order, each with the program's absolute path and the environment's
    padding ("env", bytes).  Raises LayoutError when the file is missing or
    malformed, or a program it names is not there."""
    path = os.path.join(folder, "layouts.json")
    try:
        with open(path, encoding="utf-8") as f:
            entries = json.load(f)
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
                      "program": program, "env": env_size(k)})
    return found
