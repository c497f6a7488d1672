"""Facts read from a built program beside its times: the size in bytes of
each kernel's machine code, and how long the build's commands took.

A kernel's code is its function's; the call kernel's is that of benchfn
and of the tree it calls, f0, f1 and f2 (f3 is translated apart and the
same in every build of a toolchain); a function expanded in line has no
code of its own.  For an ELF program the sizes come from its symbol table
(Debian's python3-pyelftools), the C++ names matched by the source name
they carry and the parts a compiler splits off a function (f2.part.0,
.cold) counted in; for a DOS program from the linker's map beside it
(zandrel.map).  The seconds are the sum of build.log's "seconds:" lines,
those after a "layout K:" line (the other layouts' links) left out.

The manual's page: docs/comparing.md ("Facts beside the times")."""

import os
import re

from machinecode import machine_code_dos
from common import zandrel_output

KERNELS = zandrel_output.KERNELS
# The functions whose code makes each kernel's.
KERNEL_FUNCTIONS = {
    "benchreg": ("benchreg",),
    "benchsho": ("benchsho",),
    "benchlng": ("benchlng",),
    "benchfn": ("benchfn", "f0", "f1", "f2"),
    "benchdbl": ("benchdbl",),
}
FUNCTIONS = tuple(f for k in KERNELS for f in KERNEL_FUNCTIONS[k])
# A mangled name of a function outside any namespace: _Z, L for one of
# internal linkage, the length of the name and the name.
MANGLED = re.compile(r"_ZL?(\d+)")
SECONDS = re.compile(r"seconds: (\d+(?:\.\d+)?)\s*\Z")
LAYOUT = re.compile(r"layout \d+: ")


class FactsError(Exception):
    """The program's facts cannot be read (no symbol table, no map...)."""


def source_name(symbol):
    """The name a function has in the source: the identifier of an Itanium
    mangled name outside a namespace (_Z2f0v, _ZL2f0v are f0), a plain
    (extern "C") name as it is; the part after a dot (a clone or split-off
    part: .part.0, .cold, .isra.0) left off.  Any other mangled name (in a
    namespace or a class) is given whole."""
    base = symbol.split(".", 1)[0]
    if not base.startswith("_Z"):
        return base
    found = MANGLED.match(base)
    if not found:
        return symbol
    length, start = int(found.group(1)), found.end()
    name = base[start:start + length]
    return name if len(name) == length else symbol


def elf_function_sizes(path):
    """{function: bytes} of the kernels' functions defined in an ELF
    program's symbol table, parts and clones added to their function's."""
    try:
        from elftools.common.exceptions import ELFError
        from elftools.elf.elffile import ELFFile
    except ImportError as e:
        raise FactsError("pyelftools is missing (Debian package python3-pyelftools): %s" % e)
    sizes = {}
    try:
        with open(path, "rb") as f:
            elf = ELFFile(f)
            table = elf.get_section_by_name(".symtab")
            if table is None:
                raise FactsError("%s has no symbol table (stripped?)" % path)
            seen = set()
            for sym in table.iter_symbols():
                if sym["st_info"]["type"] != "STT_FUNC" or sym["st_shndx"] == "SHN_UNDEF":
                    continue
                name = source_name(sym.name)
                # An alias of the same code is counted once.
                where = (name, sym["st_value"])
                if name in FUNCTIONS and where not in seen:
                    seen.add(where)
                    sizes[name] = sizes.get(name, 0) + sym["st_size"]
    except OSError as e:
        raise FactsError("%s: %s" % (path, e.strerror or e))
    except ELFError as e:
        raise FactsError("%s is not an ELF program: %s" % (path, e))
    return sizes


def dos_function_sizes(map_path):
    """{function: bytes} of the kernels' functions in a DOS linker's map."""
    try:
        with open(map_path, encoding="latin-1") as f:
            text = f.read()
    except OSError as e:
        raise FactsError("%s: %s" % (map_path, e.strerror or e))
    try:
        table = machine_code_dos.functions(text)
    except ValueError:
        raise FactsError("%s lists no symbols" % map_path)
    return {name: end - offset for name, (_, offset, end) in table.items() if name in FUNCTIONS}


def kernel_sizes(functions):
    """{kernel: bytes}: the sum of its functions' sizes; None when its own
    function (the first) is not there."""
    sizes = {}
    for k in KERNELS:
        names = KERNEL_FUNCTIONS[k]
        sizes[k] = sum(functions.get(n, 0) for n in names) if names[0] in functions else None
    return sizes


def compile_seconds(log):
    """The seconds of the commands that built the program (translation and
    link, not the other layouts' links) added up, as tools/build logged
    them; None when it logged none."""
    total, found = 0.0, False
    try:
        with open(log, encoding="utf-8", errors="replace") as f:
            for line in f:
                if LAYOUT.match(line):
                    break
                m = SECONDS.match(line)
                if m:
                    total += float(m.group(1))
                    found = True
    except OSError:
        return None
    return round(total, 3) if found else None


def function_sizes(program):
    """{function: bytes} of an ELF program, or of a DOS program from its
    map (zandrel.map beside it)."""
    try:
        with open(program, "rb") as f:
            magic = f.read(4)
    except OSError as e:
        raise FactsError("%s: %s" % (program, e.strerror or e))
    if magic == b"\x7fELF":
        return elf_function_sizes(program)
    if magic[:2] == b"MZ":
        return dos_function_sizes(os.path.join(os.path.dirname(os.path.abspath(program)), "zandrel.map"))
    raise FactsError("%s is neither an ELF nor a DOS program" % program)


def read(program, log=None):
    """The facts of a built program; log is its build.log (default: the
    one beside it).  The compile seconds are read even when the sizes
    cannot be: then sizes and functions are None and error says why."""
    log = log or os.path.join(os.path.dirname(os.path.abspath(program)), "build.log")
    found = {"sizes": None, "functions": None, "compile_seconds": compile_seconds(log)}
    try:
        functions = function_sizes(program)
    except FactsError as e:
        found["error"] = str(e)
        return found
    found["sizes"] = kernel_sizes(functions)
    found["functions"] = {n: functions.get(n) for n in FUNCTIONS}
    return found
