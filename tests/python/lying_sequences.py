"""Sequences whose __len__ does not say what they hold, for the readers of a caller's
sequences: a reader must go by the items that arrive, never size itself by __len__."""


class ReportsTooMany:
    """A sequence that holds a few items and reports `length` (10**15 unless given)."""

    def __init__(self, items, length=10**15):
        self.items, self.length = list(items), length

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        return self.items[i]


class LyingEndless:
    """A sequence whose __len__ says `length` (10**8 unless given) and whose items never end;
    counts the items read."""

    def __init__(self, item, length=10**8):
        self.item, self.length, self.read = item, length, 0

    def __len__(self):
        return self.length

    def __getitem__(self, index):
        self.read += 1
        return self.item
