"""Whether two builds' kernels run the same machine code (common/code_keys.py
compares their timed loops, the addresses left out).

The manual's page: docs/explaining.md ("The search")."""

from common.code_keys import code_key, listing_key, loop_key  # noqa: F401 (read here as code.*)


def same(a, b):
    return loop_key(a) == loop_key(b)
