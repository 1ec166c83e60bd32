"""quorvantis: a deterministic stock-market simulator.

The simulation lives in the native module ``quorvantis._core``; this package re-exports it and
adds ``Population`` and ``RunLedger``.
"""

from . import _core
from . import _refusals  # noqa: F401  (the exceptions pickle through it)
from ._core import *  # noqa: F401,F403
from ._core import __version__  # noqa: F401
from .ledger import RunLedger
from .population import Population

# The public surface: the module's public names in its registration order, then the package's
# own classes. help(quorvantis) documents exactly these and `from quorvantis import *` binds them.
__all__ = [name for name in vars(_core) if not name.startswith("_")] + [
    Population.__name__,
    RunLedger.__name__,
]
