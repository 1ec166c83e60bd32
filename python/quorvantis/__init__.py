"""quorvantis: a deterministic stock-market simulator.

The simulation lives in the native module ``quorvantis._core``; this package re-exports it.
"""

from ._core import *  # noqa: F401,F403
from ._core import __version__  # noqa: F401
from .ledger import RunLedger  # noqa: F401
from .population import Population  # noqa: F401
