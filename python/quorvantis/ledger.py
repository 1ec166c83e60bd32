"""The run ledger: what Engine.run_days hands each closed day to."""


class RunLedger:
    """Collects each day that ``Engine.run_days(..., ledger=...)`` closes.

    After every close the engine calls ``_close(state_hash, snapshot)``: the day's state hash
    (64 lower-case hex characters) and, when ``keeps_snapshots`` is true, the day's
    ``state_snapshot()`` dict (else None). The pairs gather in ``days``, in closing order, so
    two runs can be compared day by day, or a day restored from its snapshot into an engine
    built like the run's (see ``Engine.restore_state``).

    Each kept snapshot holds the price impacts a population books until
    ``Engine.take_impacts()`` removes them, which can be hundreds or thousands a day. With a
    population and ``keeps_snapshots=True`` the memory therefore grows with the square of the
    days: run ``run_days(1, ledger=...)`` in a loop with ``take_impacts()`` between days, or
    keep only the hashes.
    """

    __slots__ = ("_keeps_snapshots", "_days")

    def __init__(self, keeps_snapshots=False):
        if not isinstance(keeps_snapshots, bool):
            raise TypeError(
                f"keeps_snapshots must be bool, not {type(keeps_snapshots).__name__}")
        self._keeps_snapshots = keeps_snapshots
        self._days = []

    @property
    def days(self):
        """The (state_hash, snapshot) pair of every closed day, in closing order."""
        return self._days

    @property
    def keeps_snapshots(self):
        """Whether each closed day's snapshot is kept beside its hash; fixed at construction."""
        return self._keeps_snapshots

    def _close(self, state_hash, snapshot):
        self._days.append((state_hash, snapshot))

    def __repr__(self):
        return f"RunLedger(keeps_snapshots={self._keeps_snapshots}, {len(self._days)} days)"
