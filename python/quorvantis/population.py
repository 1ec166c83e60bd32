"""The participant population an Engine may carry, as the package describes it."""


class Population:
    """A named population of simulated participants, passed as ``Engine(population=...)``.

    ``fingerprint`` names the population: an engine stores it unchanged, returns it and compares
    it when a snapshot is restored, so give two different populations two different names.
    ``participants`` is any iterable of dicts, one per participant: "kind" (trend, reversion,
    liquidity, detector or crowd), "name", "size", "rate", "interval", "band" and the kind's own
    parameters. The engine checks them when it is built; this class only holds them.
    ``Population(**engine.population_spec())`` rebuilds an engine's population.
    """

    __slots__ = ("_fingerprint", "_participants")

    def __init__(self, fingerprint, participants):
        if not isinstance(fingerprint, str):
            raise TypeError(f"fingerprint must be str, not {type(fingerprint).__name__}")
        # Copied, so that changing the caller's dicts afterwards changes no population.
        self._fingerprint = fingerprint
        self._participants = tuple(dict(participant) for participant in participants)

    @property
    def fingerprint(self):
        """The population's name."""
        return self._fingerprint

    @property
    def participants(self):
        """The participants, as new dicts."""
        return [dict(participant) for participant in self._participants]

    def _engine_spec(self):
        """The dict an Engine reads: {"fingerprint": str, "participants": [dict, ...]}, new."""
        return {"fingerprint": self._fingerprint, "participants": self.participants}

    def __repr__(self):
        return f"Population({self._fingerprint!r}, {len(self._participants)} participants)"
