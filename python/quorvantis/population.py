"""The participant population an Engine may carry, as the package describes it."""


class Population:
    """A named population of simulated participants, passed as ``Engine(population=...)``.

    ``fingerprint`` names the population: an engine stores it unchanged, returns it and compares
    it when a snapshot is restored, so give two different populations two different names.
    ``participants`` is any iterable of dicts, one per participant. The engine checks them when
    it is built, one refusal at a time; this class only holds them. A participant reads the keys
    below for every kind and those of its own kind, and ignores any other key.
    ``Population(**engine.population_spec())`` rebuilds an engine's population.

    Each participant trades every listed, solvent company by market orders on the engine's
    book, in whole shares, during the session's open minutes (numbered 0 to 389 from the open).
    At each of its decisions it sets a target position per name and trades towards it. The
    units: a name's base size is its daily volume as the book reads it (the instrument's
    ``avg_volume``, else the day's volume, else 0.5% of its shares outstanding); its daily sd is
    the standard deviation of its daily return in the price model (the market's sd times its
    beta, combined with its own variance).

    Every participant reads:
        "kind"        "trend", "reversion", "liquidity", "detector" or "crowd".
        "name"        no white space, unique in the population; its orders on the book carry
                      the owner "population:" + name.
        "size"        the full position per name, in base sizes; above 0.
        "rate"        the largest trade per name and decision, in base sizes; above 0.
        "interval"    minutes between decisions, 1 to 390. The participant at place i of the
                      list (from 0) decides on the minutes m with m % interval == i %
                      interval; a crowd at its offset instead.
        "band"        a share of the full position, 0 to below 1: no trade in a name while
                      the position is within band x the full position of the target.

    "trend" and "reversion" read (the target is the full position times the move over the
    lookback, in units of scale, within -1 and 1: a trend follower buys what rose, a reversion
    trader sells it):
        "lookback"    sessions, 1 to 60: the move is the log of the price over the close that
                      many sessions ago (none before the population has run that many).
        "scale"       the move, in daily sd x sqrt(lookback), that takes the full position;
                      above 0.

    "liquidity" reads (it sells what rose above its average log price and buys what fell
    below, and withdraws as the VIX rises):
        "half_life"   minutes: the half-life of its moving average of the log price; above 0.
        "scale"       the gap to the average, in daily sd x sqrt(half_life / 390), that takes
                      the full position; above 0.
        "vix_calm"    VIX points at or below which it trades its full size.
        "vix_stress"  VIX points at or above which it has withdrawn; its size falls in a
                      straight line between the two; above vix_calm.

    "detector" reads (it learns, per name and time of day, the net flow of the agents' orders
    (``Engine.submit``) in base sizes, never a participant's, and takes the flow it expects
    around the minute as its target, within the full position, so detectors on an engine no
    agent trades on never trade; detectors with the same memory and bucket learn together):
        "memory"      sessions: the half-life of what it learnt; above 0.
        "bucket"      minutes per bucket of the day it learns in, 1 to 390.
        "lead"        minutes it looks ahead of the current minute.
        "hold"        minutes it looks back; lead + hold below 390 - bucket. Each bucket in
                      that span counts with its mean flow times the square of mean**2 /
                      (mean**2 + variance).
        "max_spread"  the widest spread it opens or adds to a position into, as (ask - bid) /
                      mid over the daily sd; above 0.

    "crowd" reads (at each decision it ranks the names by their return over the lookback and
    holds the top_k first long and the top_k last short, each a full position times its
    exposure):
        "signal"      "momentum" (long the names that rose most) or "reversal" (long those
                      that fell most).
        "lookback"    minutes, a whole number of intervals, at most 23400 (60 sessions). A
                      crowd's interval must divide 390.
        "offset"      the minute within each interval at which it decides; below interval.
        "top_k"       names held long, and as many short; at least 1.
        "buffer"      ranks a held name may slip past top_k before it is let go.
        "stop"        a share of the gross book (the full position of every name it ranks
                      long or short, at its price): when its gain falls that far below its
                      best, its exposure drops to 0; 0 for no stop.
        "recover"     the exposure, a share of the full book, regained at each session's
                      start; above 0, at most 1.

    Every trade a participant makes books a price impact on the engine, which keeps it until
    ``Engine.take_impacts()`` removes it: about 7,500 a day for the example below on 20 names.
    Every ``state_snapshot``, ``fork`` and ``state_hash`` carries the impacts still booked, so a
    run that keeps each day's snapshot (``RunLedger(keeps_snapshots=True)``) grows in memory
    with the square of its days. Run such a run as ``run_days(1, ...)`` in a loop with
    ``take_impacts()`` between days, or give it a ledger that keeps only hashes.

    A trend follower and a liquidity provider on three names; after one day the trend
    follower, with no close 20 sessions back yet, has not traded:

    >>> import quorvantis as qv
    >>> population = qv.Population("trend-and-liquidity", [
    ...     {"kind": "trend", "name": "trend-20", "size": 0.5, "rate": 0.05, "interval": 5,
    ...      "band": 0.1, "lookback": 20, "scale": 2.0},
    ...     {"kind": "liquidity", "name": "maker", "size": 0.2, "rate": 0.02, "interval": 1,
    ...      "band": 0.0, "half_life": 30.0, "scale": 1.0, "vix_calm": 15.0,
    ...      "vix_stress": 35.0},
    ... ])
    >>> engine = qv.Engine(seed=7, universe=qv.random_instruments(3, seed=1),
    ...                    population=population)
    >>> engine.open_market()
    >>> engine.run_session(9, 30, 3, 390, close_at_end=True)
    390
    >>> [(row["name"], row["orders"] > 0) for row in engine.population_report()]
    [('trend-20', False), ('maker', True)]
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
