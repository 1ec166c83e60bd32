"""Sequences whose __len__ does not say what they hold, for the readers of a caller's
sequences: a reader must go by the items that arrive, never size itself by __len__."""


class ReportsTooMany:
    """A sequence that holds a few items and reports 10**15."""

    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return 10**15

    def __getitem__(self, i):
        return self.items[i]


class LyingEndless:
    """A sequence whose __len__ says 10**8 and whose items never end; counts the items read."""

    def __init__(self, item):
        self.item, self.read = item, 0

    def __len__(self):
        return 10**8

    def __getitem__(self, index):
        self.read += 1
        return self.item
