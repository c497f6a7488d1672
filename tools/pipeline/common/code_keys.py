"""Whether two builds' kernels run the same machine code: their timed loops
(machinecode/listings.py's loop_text) compared instruction by instruction,
the addresses left out.  Pure functions over listing texts, read by the
judging of ratios (two builds of the same code have no difference to
show) and by tools/explain's search (explaining/code.py).

A line of a loop is "ADDRESS:  INSTRUCTION"; a jump or a call names the
address it goes to, which is the same code's only difference at another
place: it is written as its distance from the loop's first instruction
(and a target with a symbol, as "<f0>", as the symbol); a PC-relative
operand, "0x16f2(%rip)", by the symbol of objdump's comment after it.  The
register names, the operands and the order are the code: a step whose
loop differs in one of them is new code.

The manual's page: docs/explaining.md ("The search")."""

import re

LINE = re.compile(r"\s*([0-9a-f]+):\s+(.*)\Z")
# A PC-relative operand names its data by distance, which moves with the
# code; objdump's comment after it names the same place by symbol.
RELATIVE = re.compile(r"-?0x[0-9a-f]+\(%rip\)")
COMMENT = re.compile(r"\s+#\s*[0-9a-f]+(\s+<[^>]*>)?\Z")
# objdump writes a direct target "jne 15d8"; ndisasm, the DOS builds'
# disassembler, "jnz short 0x51e" or "jmp 0x5d8".
TRANSFER = re.compile(r"(j\w*|call\w*|loop\w*|b\w*)\s+(?:\*?)(?:(?:short|near)\s+)?(?:0x)?([0-9a-f]+)"
                      r"(\s+<[^>]*>)?\s*\Z")


def loop_key(text):
    if text is None:
        return None
    lines = text.splitlines()
    first = None
    out = []
    for line in lines:
        m = LINE.match(line)
        if not m:
            # The out-of-line marker: where a block stands is code too.
            out.append(line.strip())
            continue
        address, instruction = int(m.group(1), 16), " ".join(m.group(2).split())
        instruction = COMMENT.sub(lambda c: " " + (c.group(1) or "").strip(), RELATIVE.sub("(%rip)", instruction))
        instruction = instruction.rstrip()
        if first is None:
            first = address
        t = TRANSFER.match(instruction)
        if t:
            target = t.group(3).strip() if t.group(3) and "+" not in t.group(3) else \
                "@%+d" % (int(t.group(2), 16) - first)
            instruction = "%s %s" % (t.group(1), target)
        out.append(instruction)
    return tuple(out)


def code_key(loop, calls=None):
    """A kernel's loop and the functions its loop may call (the listings'
    "calls": benchfn's call tree), each as loop_key reads it: the same
    loop calling a function compiled otherwise is other code."""
    return loop_key(loop), tuple((name, loop_key(text)) for name, text in sorted((calls or {}).items()))


def listing_key(listings, kernel):
    """code_key of a build's listings' entry of kernel ({"loop", "calls"});
    the key of no loop where it has none."""
    entry = listings.get(kernel) if isinstance(listings, dict) else None
    entry = entry if isinstance(entry, dict) else {}
    calls = entry.get("calls")
    return code_key(entry.get("loop"), calls if isinstance(calls, dict) else None)
