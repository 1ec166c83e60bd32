"""Order-book replay: the same deterministic operations through `OrderBook` and a pure-Python book.

A seeded workload of limit orders near the mid (about 40% of all operations marketable, about a
quarter cancels, never more than about 20 orders a side) runs through `quorvantis.OrderBook` and
through the small price-time reference book below. Both must end in the same state (fills,
volume, best prices, resting levels); the figures are operations per second for each, their
ratio, and the cost of a bare call of the main methods. Given the C++ replay binary, the same
workload also runs against the core's book alone, so the binding's share of a call shows. The
fills and volume of the default workload are checked against the pinned ones, and the C++
replay's against the Python one's.

Run (from the repository root; the first two steps build the C++ replay):

    cmake -S . -B build/bench -G Ninja -DQV_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release && cmake --build build/bench --target qv_bench_order_book_replay && python3 bench/order_book_replay.py --cpp build/bench/qv_bench_order_book_replay

Without --cpp only the Python figures are printed.
"""

from __future__ import annotations

import argparse
import bisect
import collections
import os
import random
import subprocess
import sys
import tempfile
import time

import quorvantis as qv
from bench_workload import check_workload

MARKET, LIMIT, CANCEL = 0, 1, 2
MAX_RESTING_PER_SIDE = 20
START_MID_TICKS = 10_000  # $100.00 in cents
SEED = 7
OPS = 200_000
# The fills and volume of the default workload (SEED, OPS): the workload the figures measure.
PINS = {"fills": "113428", "volume": "10823549.0"}


class ReferenceBook:
    """Price-time priority with sorted price levels and a FIFO queue per level."""

    def __init__(self) -> None:
        # Per side: its prices in ascending order, and price -> deque of [order_id, owner, left].
        self._prices = {"buy": [], "sell": []}
        self._levels = {"buy": {}, "sell": {}}
        self._where = {}  # order_id -> (side, price)

    @property
    def best_bid(self):
        prices = self._prices["buy"]
        return prices[-1] if prices else None

    @property
    def best_ask(self):
        prices = self._prices["sell"]
        return prices[0] if prices else None

    def resting_ids(self, side: str) -> list:
        """Best level first, each level in arrival order."""
        prices = self._prices[side]
        ordered = reversed(prices) if side == "buy" else prices
        return [order[0] for price in ordered for order in self._levels[side][price]]

    def levels(self, side: str) -> list:
        """(price, quantity, orders) per level, best first."""
        prices = self._prices[side]
        ordered = reversed(prices) if side == "buy" else prices
        queues = self._levels[side]
        return [(p, sum(o[2] for o in queues[p]), len(queues[p])) for p in ordered]

    def submit(self, side, quantity, taker="taker", limit_price=None, post_remainder=False,
               order_id=None):
        """Returns (fills, unfilled, resting order id); a fill is (price, quantity, maker id)."""
        buy = side == "buy"
        levels = self._levels["sell" if buy else "buy"]
        prices = self._prices["sell" if buy else "buy"]
        fills = []
        left = quantity
        while left > 0 and prices:
            price = prices[0] if buy else prices[-1]
            if limit_price is not None and (price > limit_price if buy else price < limit_price):
                break
            queue = levels[price]
            order = queue[0]
            fill = left if left < order[2] else order[2]
            order[2] -= fill
            left -= fill
            fills.append((price, fill, order[0]))
            if order[2] <= 0:
                queue.popleft()
                del self._where[order[0]]
                if not queue:
                    del levels[price]
                    del prices[0 if buy else -1]
        if left > 0 and limit_price is not None and post_remainder:
            own = self._levels[side]
            queue = own.get(limit_price)
            if queue is None:
                queue = own[limit_price] = collections.deque()
                bisect.insort(self._prices[side], limit_price)
            queue.append([order_id, taker, left])
            self._where[order_id] = (side, limit_price)
            return fills, 0.0, order_id
        return fills, left, None

    def cancel_order(self, order_id):
        found = self._where.pop(order_id, None)
        if found is None:
            return False
        side, price = found
        queue = self._levels[side][price]
        for i, order in enumerate(queue):
            if order[0] == order_id:
                del queue[i]
                break
        if not queue:
            del self._levels[side][price]
            prices = self._prices[side]
            del prices[bisect.bisect_left(prices, price)]
        return True


def make_workload(seed: int, count: int) -> list:
    """Operations as tuples (kind, side, quantity, taker, limit_price, order_id).

    Generated against a reference book, so cancels name resting orders and no side grows past
    MAX_RESTING_PER_SIDE; the replays then run the list blind.
    """
    rng = random.Random(seed)
    book = ReferenceBook()
    mid = START_MID_TICKS
    ops = []
    for i in range(count):
        if rng.random() < 0.05:
            mid += rng.choice((-1, 1))
        side = "buy" if rng.random() < 0.5 else "sell"
        other = "sell" if side == "buy" else "buy"
        taker = f"t{rng.randrange(5)}"
        order_id = f"o{i}"
        roll = rng.random()
        if len(book.resting_ids(other)) < 3:
            roll = 0.99  # rest on the thin side first: keep both sides quoted
            side, other = other, side
        if roll < 0.25 and len(ids := book.resting_ids("buy") + book.resting_ids("sell")) > 6:
            op = (CANCEL, side, 0.0, taker, None, rng.choice(ids))
        elif roll < 0.65:
            quantity = float(rng.randint(1, 300))
            if rng.random() < 0.5:
                op = (MARKET, side, quantity, taker, None, None)
            else:
                best = book.best_ask if side == "buy" else book.best_bid
                through = rng.randint(0, 3) if side == "buy" else -rng.randint(0, 3)
                limit_ticks = round(best * 100) + through if best is not None else mid
                op = (LIMIT, side, quantity, taker, limit_ticks / 100, order_id)
        else:
            if len(book.resting_ids(side)) >= MAX_RESTING_PER_SIDE:
                op = (CANCEL, side, 0.0, taker, None, book.resting_ids(side)[-1])
            else:
                depth = rng.randint(1, 10)
                ticks = mid - depth if side == "buy" else mid + depth
                # Never cross: a resting order sits behind the other side's best.
                best_other = book.best_ask if side == "buy" else book.best_bid
                if best_other is not None:
                    edge = round(best_other * 100)
                    ticks = min(ticks, edge - 1) if side == "buy" else max(ticks, edge + 1)
                quantity = float(rng.randint(1, 500))
                op = (LIMIT, side, quantity, taker, ticks / 100, order_id)
        apply(book, op)
        ops.append(op)
    return ops


def apply(book, op):
    kind, side, quantity, taker, limit_price, order_id = op
    if kind == MARKET:
        return book.submit(side, quantity)
    if kind == LIMIT:
        return book.submit(side, quantity, taker=taker, limit_price=limit_price,
                           post_remainder=True, order_id=order_id)
    return book.cancel_order(order_id)


def replay(book, ops) -> float:
    """Runs every operation; the seconds taken. The same loop serves both books."""
    submit = book.submit
    cancel = book.cancel_order
    start = time.perf_counter()
    for kind, side, quantity, taker, limit_price, order_id in ops:
        if kind == MARKET:
            submit(side, quantity)
        elif kind == LIMIT:
            submit(side, quantity, taker=taker, limit_price=limit_price, post_remainder=True,
                   order_id=order_id)
        else:
            cancel(order_id)
    return time.perf_counter() - start


def end_state_native(ops):
    book = qv.OrderBook("BENCH")
    fills = 0
    volume = 0.0
    for op in ops:
        result = apply(book, op)
        if op[0] != CANCEL:
            for fill in result.fills:
                fills += 1
                volume += fill.quantity
    levels = {side: [(lv.price, lv.quantity, lv.orders)
                     for lv in book.price_levels(side, max_levels=64)]
              for side in ("buy", "sell")}
    return fills, volume, book.best_bid, book.best_ask, levels


def end_state_reference(ops):
    book = ReferenceBook()
    fills = 0
    volume = 0.0
    for op in ops:
        result = apply(book, op)
        if op[0] != CANCEL:
            for fill in result[0]:
                fills += 1
                volume += fill[1]
    levels = {side: book.levels(side) for side in ("buy", "sell")}
    return fills, volume, book.best_bid, book.best_ask, levels


def best_of(runs: int, make_book, ops) -> float:
    return min(replay(make_book(), ops) for _ in range(runs))


def best_seconds(code, scope, runs: int = 7) -> float:
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        exec(code, scope)
        best = min(best, time.perf_counter() - start)
    return best


def bare_call_ns(statement: str, setup_book, repeat: int = 200_000) -> float:
    """Nanoseconds per call of `statement`, less the cost of the loop around it."""
    scope = {"book": setup_book(), "loop": range(repeat)}
    call = best_seconds(compile(f"for _ in loop:\n    {statement}", "<bare>", "exec"), scope)
    empty = best_seconds(compile("for _ in loop:\n    pass", "<empty>", "exec"), scope)
    return (call - empty) / repeat * 1e9


def loop_only_ns(ops) -> float:
    """The replay loop with every call left out: the interpreter's own share of an operation."""
    best = float("inf")
    for _ in range(5):
        start = time.perf_counter()
        for kind, side, quantity, taker, limit_price, order_id in ops:
            if kind == MARKET:
                pass
            elif kind == LIMIT:
                pass
            else:
                pass
        best = min(best, time.perf_counter() - start)
    return best / len(ops) * 1e9


def write_workload(ops, path: str) -> None:
    side_code = {"buy": "b", "sell": "s"}
    with open(path, "w", encoding="ascii") as out:
        out.write(f"{len(ops)}\n")
        for kind, side, quantity, taker, limit_price, order_id in ops:
            if kind == MARKET:
                out.write(f"M {side_code[side]} {quantity!r}\n")
            elif kind == LIMIT:
                out.write(f"L {side_code[side]} {quantity!r} {taker} {limit_price!r} {order_id}\n")
            else:
                out.write(f"C {order_id}\n")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seed", type=int, default=SEED)
    parser.add_argument("--ops", type=int, default=OPS)
    parser.add_argument("--runs", type=int, default=5, help="replays per book; the best counts")
    parser.add_argument("--cpp", help="path of the built C++ replay (qv_bench_order_book_replay)")
    args = parser.parse_args()

    ops = make_workload(args.seed, args.ops)
    kinds = collections.Counter(op[0] for op in ops)
    native = end_state_native(ops)
    reference = end_state_reference(ops)
    if native != reference:
        print("end states differ:\n  native:    ", native[:4], "\n  reference: ", reference[:4])
        return 1
    print(f"workload: {len(ops)} operations (seed {args.seed}): "
          f"{kinds[MARKET]} market, {kinds[LIMIT]} limit, {kinds[CANCEL]} cancels; "
          f"{native[0]} fills, volume {native[1]:.0f}; end states agree")
    fills, volume = str(native[0]), repr(native[1])
    pins = PINS if (args.seed, args.ops) == (SEED, OPS) else {}
    check_workload(pins, "fills", fills)
    check_workload(pins, "volume", volume)

    native_s = best_of(args.runs, lambda: qv.OrderBook("BENCH"), ops)
    reference_s = best_of(args.runs, ReferenceBook, ops)
    native_ns = native_s / len(ops) * 1e9
    print(f"OrderBook (Python):   {len(ops) / native_s / 1e6:6.2f} M ops/s  {native_ns:6.0f} ns/op")
    print(f"reference (Python):   {len(ops) / reference_s / 1e6:6.2f} M ops/s  "
          f"{reference_s / len(ops) * 1e9:6.0f} ns/op")
    print(f"ratio OrderBook / reference: {reference_s / native_s:.2f}x")

    if args.cpp:
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "workload.txt")
            write_workload(ops, path)
            out = subprocess.run([args.cpp, path, str(args.runs)], check=True,
                                 capture_output=True, text=True).stdout
        core_ns = float(out.split()[0])
        # The core's own replay of the same operations fills as the binding's did.
        core = dict(line.split()[1:] for line in out.splitlines() if line.startswith("check "))
        check_workload({"core_fills": fills}, "core_fills", core["fills"])
        check_workload({"core_volume": volume}, "core_volume", repr(float(core["volume"])))
        print(f"core (C++ replay):    {1e3 / core_ns:6.2f} M ops/s  {core_ns:6.0f} ns/op")
        print(f"binding share:        {native_ns - core_ns:6.0f} ns/op "
              "(Python loop and call, conversions, result objects)")
        print(f"  of which the loop:  {loop_only_ns(ops):6.0f} ns/op "
              "(the replay loop with the calls left out)")

    empty = lambda: qv.OrderBook("BENCH")  # noqa: E731
    resting = lambda: _book_with_levels()  # noqa: E731
    print("bare calls (ns, loop cost removed):")
    calls = [
        ("submit, no keywords, empty book", 'book.submit("buy", 1.0)', empty),
        ("submit, four keywords, empty book",
         'book.submit("buy", 1.0, taker="t", limit_price=1.0, post_remainder=False, '
         'order_id="x")', empty),
        ("cancel_order, unknown id", 'book.cancel_order("missing")', resting),
        ("depth", 'book.depth("buy")', resting),
        ("best_bid", "book.best_bid", resting),
    ]
    for label, statement, setup in calls:
        print(f"  {label:36s} {bare_call_ns(statement, setup):6.0f}")
    return 0


def _book_with_levels():
    book = qv.OrderBook("BENCH")
    for k in range(10):
        book.post_limit("buy", 99.0 - k * 0.01, 100.0, owner="a")
        book.post_limit("sell", 101.0 + k * 0.01, 100.0, owner="a")
    return book


if __name__ == "__main__":
    sys.exit(main())
