"""The binding's safety helpers under hostile input: containers changed by their own items'
conversion code, a C++ exception thrown while the interpreter lock is released, and class
attributes of an immutable class. Each is reached through a hook of the test-only module
_core_testing."""

import threading
from collections import UserList

import pytest

from quorvantis import Population, _core, _core_testing
from leaks import assert_flat, fresh
from lying_sequences import LyingEndless, ReportsTooMany

read_numbers = _core_testing.read_numbers

DICT_CHANGED = "dictionary changed size during iteration"


class Index:
    """A number only through __index__, running `action` first."""

    def __init__(self, value, action):
        self.value, self.action = value, action

    def __index__(self):
        self.action()
        return self.value


class Float:
    """A number only through __float__, running `action` first."""

    def __init__(self, value, action):
        self.value, self.action = value, action

    def __float__(self):
        self.action()
        return self.value


class TestDictionaries:
    def test_a_plain_dict_reads_in_order(self):
        assert read_numbers({"a": 1, "b": 2.5, "c": True}) == [("a", 1.0), ("b", 2.5), ("c", 1.0)]

    def test_index_that_pops_its_own_entry(self):
        d = {}
        # The value's only reference is the dict's: popping it would free the object the
        # binding is still reading were it not held.
        d["a"] = Index(3, lambda: d.pop("a"))
        d["b"] = 1.0
        with pytest.raises(RuntimeError) as error:
            read_numbers(d)
        assert str(error.value) == DICT_CHANGED
        assert list(d) == ["b"]

    def test_index_that_clears_the_dict(self):
        d = {}
        d[object()] = Index(1, lambda: d.clear())
        with pytest.raises(RuntimeError) as error:
            read_numbers(d)
        assert str(error.value) == DICT_CHANGED

    def test_float_that_adds_a_key(self):
        d = {}
        d["a"] = Float(1.0, lambda: d.setdefault(len(d), 0.0))
        with pytest.raises(RuntimeError) as error:
            read_numbers(d)
        assert str(error.value) == DICT_CHANGED

    def test_a_swap_of_keys_keeps_the_size_and_stays_safe(self):
        d = {}

        def swap():
            d.pop("b", None)
            d["c"] = 3.0

        d["a"] = Float(1.0, swap)
        d["b"] = 2.0
        result = read_numbers(d)
        assert result[0] == ("a", 1.0)
        assert all(isinstance(value, float) for _, value in result)

    def test_a_key_that_drops_itself_is_held(self):
        d = {}

        class Key(str):
            pass

        key = Key("k")
        d[key] = Index(2, lambda: d.clear())
        del key
        with pytest.raises(RuntimeError):
            read_numbers(d)

    def test_a_conversion_error_comes_first(self):
        with pytest.raises(TypeError) as error:
            read_numbers({"a": "1"})
        assert str(error.value) == (
            "read_numbers() argument 'container' must be a number, not str"
        )


class TestSequences:
    def test_a_list_cleared_by_an_item_is_read_as_it_was(self):
        items = []
        items.extend([1.0, Float(2.0, items.clear), Index(3, items.clear), 4])
        assert read_numbers(items) == [1.0, 2.0, 3.0, 4.0]
        assert items == []

    def test_an_item_that_removes_itself(self):
        items = []
        items.extend([Index(7, lambda: items.pop()), 8.0])
        items.reverse()
        assert read_numbers(items) == [8.0, 7.0]

    def test_an_item_that_grows_the_list(self):
        items = []
        items.append(Float(1.0, lambda: items.extend([9.0] * 1000)))
        assert read_numbers(items) == [1.0]

    def test_a_tuple_and_a_sequence_class(self):
        class Numbers:
            def __len__(self):
                return 3

            def __getitem__(self, i):
                if i >= 3:
                    raise IndexError(i)
                return i * 1.5

        assert read_numbers((1, 2)) == [1.0, 2.0]
        assert read_numbers(Numbers()) == [0.0, 1.5, 3.0]

    @pytest.mark.parametrize("container", ["12", b"12", 5, None])
    def test_text_and_non_sequences_are_refused(self, container):
        with pytest.raises(TypeError) as error:
            read_numbers(container)
        assert str(error.value).startswith(
            "read_numbers() argument 'container' must be a sequence or a dict, not "
        )


# No warm-up: the engines here are built at once.
QUICK = _core.ModelParams.from_preset("pt-v21", macro_burn_in_days=40.0,
                                      market_prehistory_sessions=0.0,
                                      market_prehistory_valuation=0.0)


def three_names():
    return _core.Engine(seed=5, universe=_core.random_instruments(3, seed=5), model=QUICK)


# (a call given the lying sequence, the refusal's text, the items it may be read for: its
# field's length plus one). The roster or the snapshot's layout fixes each field's length.
LYING_FIELDS = [
    pytest.param(lambda e, lie: e.set_avg_volume(lie),
                 "set_avg_volume needs one value per instrument: this engine holds 3, got 4. The "
                 "column is positional, so a short or long list would attach volumes to the wrong "
                 "names.", 4, id="set_avg_volume"),
    pytest.param(lambda e, lie: e.set_shares_outstanding(lie),
                 "shares_outstanding has 4 values for 3 companies", 4,
                 id="set_shares_outstanding"),
    pytest.param(lambda e, lie: e.set_fundamentals(lie, [1.0] * 3, [0.0] * 3),
                 "eps has 4 values for 3 companies", 4, id="set_fundamentals"),
    pytest.param(lambda e, lie: e.restore_state(dict(e.state_snapshot(), tickers=lie)),
                 "snapshot field tickers must be a list of tickers, and it holds a float", 4,
                 id="snapshot tickers"),
    pytest.param(lambda e, lie: e.restore_state(dict(e.state_snapshot(), rng=lie)),
                 "snapshot field rng carries 31 numbers and version 1 carries 30: 10 generator "
                 "streams, each as (state, increment, spare).", 31,
                 id="snapshot rng"),
    pytest.param(lambda e, lie: e.restore_state(dict(e.state_snapshot(), draw_counts=lie)),
                 "snapshot field draw_counts carries 21 numbers and version 1 carries 20, two per "
                 "stream.", 21,
                 id="snapshot draw_counts"),
]


UNIVERSE2 = _core.random_instruments(2, seed=5)
TICKERS = [instrument.ticker for instrument in _core.random_instruments(3, seed=5)]
TREND = {"kind": "trend", "name": "trend-20", "size": 0.5, "rate": 0.05, "interval": 5,
         "band": 0.1, "lookback": 20, "scale": 2.0}
SEQUENCES = [("tuple", tuple), ("UserList", UserList),
             ("claims 10**18", lambda items: ReportsTooMany(items, 10**18))]
ITERABLES = SEQUENCES + [("generator", lambda items: (item for item in items))]


class TestLyingSequences:
    @pytest.mark.parametrize("call, text, most", LYING_FIELDS)
    def test_a_field_of_fixed_length_is_read_one_item_past_it(self, call, text, most):
        engine = three_names()
        before = engine.state_hash()
        lie = LyingEndless(1.0)
        with pytest.raises(_core.ValidationError) as error:
            call(engine, lie)
        assert str(error.value) == text
        assert lie.read == most
        assert engine.state_hash() == before

    def test_elsewhere_the_items_held_are_read_whatever_len_says(self):
        # Reserving what __len__ claims would fail for 10**15 items.
        assert read_numbers(ReportsTooMany([1.0, 2.5])) == [1.0, 2.5]
        batch = _core.EngineBatch(seeds=ReportsTooMany([1, 2]),
                                  universe=_core.random_instruments(2, seed=5), model=QUICK)
        assert batch.seeds == [1, 2]
        engine = three_names()
        snapshot = engine.state_snapshot()
        engine.restore_state(dict(snapshot, session_news=ReportsTooMany(snapshot["session_news"])))
        assert engine.state_hash() == three_names().state_hash()

    # (a call given a sequence, the items it takes): each kind of sequence gets the answer a
    # list of its items gets, for the call's own count and one fewer and one more. Only a
    # population's participants may be any iterable, a generator among them.
    @pytest.mark.parametrize("call, items, kinds", [
        pytest.param(lambda e, s: e.set_avg_volume(s), [1e5, 2e5, 3e5], SEQUENCES,
                     id="set_avg_volume"),
        pytest.param(lambda e, s: e.set_shares_outstanding(s), [1e6, 2e6, 3e6], SEQUENCES,
                     id="set_shares_outstanding"),
        pytest.param(lambda e, s: _core.EngineBatch(seeds=s, universe=UNIVERSE2,
                                                     model=QUICK).seeds,
                     [1, 2], SEQUENCES, id="EngineBatch seeds"),
        pytest.param(lambda e, s: _core.Engine(seed=1, universe=s, model=QUICK).tickers,
                     list(UNIVERSE2), SEQUENCES, id="Engine universe"),
        pytest.param(lambda e, s: e.submit_many(s),
                     [{"agent": "ann", "ticker": ticker, "quantity": 5.0} for ticker in TICKERS],
                     SEQUENCES, id="submit_many"),
        pytest.param(lambda e, s: Population("p", s).participants, [TREND, TREND], ITERABLES,
                     id="Population participants"),
    ])
    def test_any_sequence_gets_the_answer_a_list_of_its_items_gets(self, call, items, kinds):
        def answer(argument):
            engine = three_names()
            try:
                result = call(engine, argument)
            except (TypeError, ValueError, _core.ValidationError, MemoryError) as refusal:
                return type(refusal).__name__, str(refusal)
            return "taken", result, engine.state_hash()

        for count in (len(items) - 1, len(items), len(items) + 1):
            given = [items[i % len(items)] for i in range(count)]
            expected = answer(list(given))
            for name, kind in kinds:
                assert answer(kind(given)) == expected, (count, name)


def test_hostile_reads_leak_nothing():
    def hostile_round():
        d = {}
        d["a"] = Index(3, lambda: d.pop("a"))
        with pytest.raises(RuntimeError):
            read_numbers(d)
        items = []
        items.extend([Float(2.0, items.clear), 1.0])
        read_numbers(items)

    kept = fresh(1.5)

    def round_():
        hostile_round()
        read_numbers({"k": kept})
        read_numbers([kept, kept])

    assert_flat(round_, [kept], warm=200, rounds=2000, blocks=100)


class TestReleasedLock:
    def test_bad_alloc_becomes_memory_error(self):
        for _ in range(1000):
            with pytest.raises(MemoryError):
                _core_testing.throw_released()
        # The lock is held again: the interpreter goes on working.
        assert _core.version() == "0.10.2"

    def test_from_many_threads(self):
        failures = []

        def work():
            for _ in range(300):
                try:
                    _core_testing.throw_released()
                except MemoryError:
                    continue
                failures.append("no MemoryError")

        threads = [threading.Thread(target=work) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert failures == []


class TestClassAttribute:
    def test_reads_the_same_from_class_and_instance(self):
        cls = _core_testing.class_attribute()
        assert cls.VALUE == ("kept", 1)
        assert cls().VALUE is cls.VALUE
        assert "VALUE" in vars(cls)

    def test_cannot_be_reassigned_or_deleted(self):
        cls = _core_testing.class_attribute()
        message = (
            "cannot set 'VALUE' attribute of immutable type 'quorvantis._core_testing._Frozen'"
        )
        with pytest.raises(TypeError) as error:
            cls.VALUE = ("changed", 2)
        assert str(error.value) == message
        with pytest.raises(TypeError):
            del cls.VALUE
        with pytest.raises(TypeError):
            cls.OTHER = 1
        with pytest.raises(AttributeError):
            cls().VALUE = 2
        assert cls.VALUE == ("kept", 1)
