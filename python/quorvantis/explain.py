"""The explanation module that ``Engine.explain`` hands a kept day to.

This is the least layer the hook expects: it checks that the day was kept and returns what it
was given, by name, all but the engine itself. No explanation (a tree, replays, caveats) is
built here.
"""

from ._core import ValidationError

_KEYS = (
    "engine_at_open",
    "ticker",
    "day",
    "sector",
    "window",
    "kept_days",
    "log",
    "tickers_before",
    "roster_changes",
)


def _explain(engine, ticker, day, sector, window, kept_days, engine_at_open, log,
             tickers_before, roster_changes):
    """Return the values ``Engine.explain`` gathered for a kept day, keyed by name, without
    ``engine``.

    A day that was not kept has no opening copy to explain from, so it is refused.
    """
    if engine_at_open is None:
        kept = ", ".join(str(d) for d in kept_days) if kept_days else "none"
        raise ValidationError(
            f"day {day} was not kept for explanations; the kept days are {kept}. Call "
            "keep_explanations(from_day, to_day) before running the days to explain."
        )
    values = (engine_at_open, ticker, day, sector, window, kept_days, log, tickers_before,
              roster_changes)
    return dict(zip(_KEYS, values))
