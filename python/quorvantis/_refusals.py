"""Pickling for the module's exceptions, ``ValidationError`` and ``OrderError``.

Their class names the module ``_core``, which no import finds (it is ``quorvantis._core``), so
pickle cannot name the class, and a refusal raised in a worker process would not reach its
parent. They pickle instead as a call to ``_refusal`` below, which a process that unpickles one
finds by importing this package, whether or not it has imported it before.
"""

from . import _core

_REFUSALS = {error.__name__: error for error in (_core.ValidationError, _core.OrderError)}


def _refusal(name, args):
    """The module's exception ``name`` with ``args``: what a pickled refusal is rebuilt as."""
    return _REFUSALS[name](*args)


def _reduce(error):
    # What any exception pickles (its args, and its attributes when it has any), with the class
    # named through this module. A caller's subclass keeps its own name, which import finds.
    reduced = BaseException.__reduce__(error)
    if type(error) in _REFUSALS.values():
        reduced = (_refusal, (type(error).__name__, reduced[1]), *reduced[2:])
    return reduced


for _error in _REFUSALS.values():
    _error.__reduce__ = _reduce
