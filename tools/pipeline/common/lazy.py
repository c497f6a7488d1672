"""A module imported on its first use rather than where it is named, so
that a tool checks its command line (and prints its help or a usage error)
without first loading numpy and scipy, which take most of a second to
import on a loaded machine.  A module that is not installed fails on its
first use, with ImportError, as its import would have."""

import importlib
import types


class Deferred(types.ModuleType):
    """Stands for the module name until an attribute of it is asked for;
    then imports what (name itself, or a submodule of it such as
    scipy.stats, which makes it an attribute of name) and hands on the
    attribute of name's real module."""

    def __init__(self, name, what=None):
        super().__init__(name)
        self.__dict__["_what"] = what or name

    def __getattr__(self, attribute):
        importlib.import_module(self.__dict__["_what"])
        real = importlib.import_module(self.__name__)
        return getattr(real, attribute)


def module(name, what=None):
    """name's module, imported at the first use of one of its attributes
    (importing what, a submodule of it, where given)."""
    return Deferred(name, what)


def load(*deferred):
    """Imports the modules behind deferred ones now: a tool whose command
    line is good loads what its work needs before it starts, so that a
    module missing is found then, not after its runs."""
    for module in deferred:
        if isinstance(module, Deferred):
            importlib.import_module(module.__dict__["_what"])
