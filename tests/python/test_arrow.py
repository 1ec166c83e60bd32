"""ArrowStream, fills_stream and the Arrow C stream they export, read by real consumers."""

import gc
import importlib
import inspect
import math
import re
import struct

import numpy as np
import polars as pl
import pyarrow as pa
import pytest

from quorvantis import _core
from nan_patterns import CANONICAL_NAN, NAN_PATTERNS, from_bits

U32_MAX = 4294967295
# A NaN with a payload of its own: a Float64 column holds the canonical NaN in its place.
PAYLOAD_NAN = from_bits(NAN_PATTERNS["payload"])

FILLS_SCHEMA = pa.schema(
    [pa.field(name, pa.uint32(), nullable=False) for name in ("day", "step", "tick",
                                                              "instrument_id")]
    + [pa.field(name, pa.float64(), nullable=False) for name in ("quantity", "price",
                                                                 "worst_price", "notional")]
)
COLUMNS = [field.name for field in FILLS_SCHEMA]


def bits(values):
    return [struct.pack("<d", v) for v in values]


def written(values):
    """The bit patterns a Float64 column holds for `values`: each value's own, except that every
    NaN is the canonical quiet NaN."""
    return [CANONICAL_NAN if v != v else struct.pack("<d", v) for v in values]


def contents(table):
    """A table's schema and values, floats as bit patterns (so NaN equals itself)."""
    columns = [table.column(name).to_pylist() for name in table.column_names]
    return table.schema, [bits(c) if t == pa.float64() else c
                          for c, t in zip(columns, table.schema.types)]


def fills_columns():
    return {
        "day": [0, 1, U32_MAX],
        "step": [3, 4, 5],
        "tick": [6, 7, 8],
        "instrument_id": [9, 10, 11],
        "quantity": [1.5, PAYLOAD_NAN, -0.0],
        "price": [math.inf, -math.inf, 2.0],
        "worst_price": [0.1, 0.2, 0.3],
        "notional": [1e308, 5e-324, -1.0],
    }


def fills():
    return _core.fills_stream(**fills_columns())


def two_days_of_bars():
    """A bars stream of two batches, one per recorded day."""
    engine = _core.Engine(seed=7, universe=_core.random_instruments(3, seed=5))
    for day in range(2):
        engine.run_session(9, 30, 3, 4, close_at_end=True)
        engine.record(day)
    return engine.bars()


def live():
    gc.collect()
    return _core.ArrowStream._live_counts()


@pytest.fixture
def no_leak():
    """Everything a test exports is released by its end: live buffers and readers return."""
    start = live()
    yield
    assert live() == start


class TestConsumers:
    def test_pyarrow_table_validates_with_the_fills_schema(self, no_leak):
        table = pa.table(fills())
        table.validate(full=True)
        assert table.schema.equals(FILLS_SCHEMA, check_metadata=True)
        assert table.schema.metadata is None
        assert table.num_rows == 3

    def test_values_round_trip_bit_for_bit_with_the_canonical_nan(self, no_leak):
        given = fills_columns()
        table = pa.table(fills())
        for name in COLUMNS[:4]:
            assert table.column(name).to_pylist() == given[name]
        for name in COLUMNS[4:]:
            assert bits(table.column(name).to_pylist()) == written(given[name])

    def test_record_batch_reader_gives_one_batch(self, no_leak):
        reader = pa.RecordBatchReader.from_stream(fills())
        assert reader.schema.equals(FILLS_SCHEMA)
        batches = list(reader)
        assert len(batches) == 1
        batches[0].validate(full=True)
        assert batches[0].num_rows == 3

    def test_polars_reads_the_protocol(self, no_leak):
        given = fills_columns()
        frame = pl.DataFrame(fills())
        assert frame.columns == COLUMNS
        assert frame.dtypes == [pl.UInt32] * 4 + [pl.Float64] * 4
        for name in COLUMNS[:4]:
            assert frame[name].to_list() == given[name]
        for name in COLUMNS[4:]:
            assert bits(frame[name].to_list()) == written(given[name])
        del frame

    @pytest.mark.parametrize("pattern", NAN_PATTERNS.values(), ids=NAN_PATTERNS.keys())
    def test_every_nan_is_read_as_the_canonical_one(self, pattern, no_leak):
        columns = {**fills_columns(), "price": [from_bits(pattern), 1.0, -0.0]}
        table = pa.table(_core.fills_stream(**columns))
        assert bits(table.column("price").to_pylist()) == [
            CANONICAL_NAN, struct.pack("<d", 1.0), struct.pack("<d", -0.0)
        ]

    def test_no_rows_still_validates(self, no_leak):
        stream = _core.fills_stream([], [], [], [], [], [], [], [])
        assert (stream.num_batches, stream.num_rows) == (1, 0)
        table = pa.table(stream)
        table.validate(full=True)
        assert table.schema.equals(FILLS_SCHEMA)
        assert [b.num_rows for b in pa.RecordBatchReader.from_stream(stream)] == [0]


class TestExport:
    def test_exports_share_the_column_memory(self, no_leak):
        stream = fills()
        first, second = pa.table(stream), pa.table(stream)
        assert contents(first) == contents(second)
        for name in ("day", "price"):
            a = first.column(name).chunks[0].buffers()[1]
            b = second.column(name).chunks[0].buffers()[1]
            assert a.address == b.address
            assert a.address % 8 == 0

    def test_capsule_is_named_for_the_protocol(self, no_leak):
        capsule = fills().__arrow_c_stream__()
        assert '"arrow_array_stream"' in repr(capsule)

    def test_capsule_outlives_its_stream(self, no_leak):
        stream = fills()
        capsule = stream.__arrow_c_stream__()
        del stream
        gc.collect()
        table = pa.RecordBatchReader._import_from_c_capsule(capsule).read_all()
        assert table.column("day").to_pylist() == [0, 1, U32_MAX]

    def test_table_outlives_stream_and_capsule(self, no_leak):
        table = pa.table(fills())
        gc.collect()
        assert table.column("worst_price").to_pylist() == [0.1, 0.2, 0.3]

    @pytest.mark.parametrize("batches_read", [None, 0, 1])
    def test_dropped_capsule_releases_everything(self, batches_read):
        stream = fills()
        start = live()
        capsule = stream.__arrow_c_stream__()
        assert live()[1] == start[1] + 1  # one reader per export
        if batches_read is not None:
            reader = pa.RecordBatchReader._import_from_c_capsule(capsule)
            for _ in range(batches_read):
                reader.read_next_batch()
            del reader
        del capsule
        assert live() == start

    def test_stream_and_exports_together_release_everything(self, no_leak):
        stream = fills()
        tables = [pa.table(stream) for _ in range(3)]
        capsules = [stream.__arrow_c_stream__() for _ in range(2)]
        del stream, tables, capsules

    def test_each_export_reads_every_batch_in_order(self, no_leak):
        stream = fills()
        one = pa.RecordBatchReader._import_from_c_capsule(stream.__arrow_c_stream__())
        two = pa.RecordBatchReader._import_from_c_capsule(stream.__arrow_c_stream__())
        assert contents(one.read_all()) == contents(two.read_all())

    @pytest.mark.parametrize(
        "requested",
        [
            pytest.param(
                lambda: pa.schema([(n, pa.float32()) for n in COLUMNS]).__arrow_c_schema__(),
                id="narrower types",
            ),
            pytest.param(lambda: None, id="None"),
            pytest.param(lambda: 42, id="anything"),
        ],
    )
    def test_requested_schema_changes_nothing(self, requested, no_leak):
        stream = fills()
        for capsule in (
            stream.__arrow_c_stream__(requested()),
            stream.__arrow_c_stream__(requested_schema=requested()),
        ):
            table = pa.RecordBatchReader._import_from_c_capsule(capsule).read_all()
            assert table.schema.equals(FILLS_SCHEMA)
            assert bits(table.column("quantity").to_pylist()) == written(
                fills_columns()["quantity"]
            )

    def test_export_takes_at_most_one_argument(self):
        with pytest.raises(TypeError) as error:
            fills().__arrow_c_stream__(None, None)
        assert str(error.value) == (
            "ArrowStream.__arrow_c_stream__() takes 1 positional argument but 2 were given"
        )


class TestFillsStream:
    @pytest.mark.parametrize(
        "changes, message",
        [
            ({"price": [1.0, 2.0]}, "price has 2 rows, expected 3"),
            ({"notional": [], "step": [1, 2, 3, 4]}, "step has 4 rows, expected 3"),
            ({"day": [1]}, "step has 3 rows, expected 1"),
        ],
    )
    def test_first_length_that_differs_is_refused(self, changes, message):
        with pytest.raises(_core.ValidationError) as error:
            _core.fills_stream(**{**fills_columns(), **changes})
        assert str(error.value) == message

    @pytest.mark.parametrize(
        "changes, error_type, message",
        [
            (
                {"step": "123"},
                TypeError,
                "fills_stream() argument 'step' must be a sequence of integers, not str",
            ),
            (
                {"price": "1.0"},
                TypeError,
                "fills_stream() argument 'price' must be a sequence of numbers, not str",
            ),
            (
                {"tick": (t for t in range(3))},
                TypeError,
                "fills_stream() argument 'tick' must be a sequence of integers, not generator",
            ),
            (
                {"day": 3},
                TypeError,
                "fills_stream() argument 'day' must be a sequence of integers, not int",
            ),
            (
                {"instrument_id": [1, 2.0, 3]},
                TypeError,
                "fills_stream() argument 'instrument_id' must be int, not float",
            ),
            (
                {"quantity": [1.0, "2", 3.0]},
                TypeError,
                "fills_stream() argument 'quantity' must be a number, not str",
            ),
            (
                {"tick": [0, 2**32, 1]},
                OverflowError,
                "fills_stream() argument 'tick' must be an integer from 0 to 4294967295",
            ),
            (
                {"day": [-1, 0, 1]},
                OverflowError,
                "fills_stream() argument 'day' must be an integer from 0 to 4294967295",
            ),
            # Every argument is converted before any length is compared.
            (
                {"price": [1.0], "notional": [None, 1.0, 2.0]},
                TypeError,
                "fills_stream() argument 'notional' must be a number, not NoneType",
            ),
        ],
    )
    def test_conversion_failures_name_the_argument(self, changes, error_type, message):
        with pytest.raises(error_type) as error:
            _core.fills_stream(**{**fills_columns(), **changes})
        assert type(error.value) is error_type
        assert str(error.value) == message

    def test_eight_empty_lists_give_one_batch_of_no_rows(self):
        stream = _core.fills_stream([], [], [], [], [], [], [], [])
        assert stream.num_batches == 1
        assert stream.num_rows == 0

    def test_any_sequence_is_read(self):
        stream = _core.fills_stream(
            range(3),
            (1, 2, 3),
            np.array([4, 5, 6], dtype=np.uint32),
            [np.uint64(U32_MAX), np.int8(0), True],
            np.array([0.5, -0.0, math.nan]),
            range(3),
            [np.float32(0.25), 1, 2.5],
            (1.0, 2.0, 3.0),
        )
        table = pa.table(stream)
        assert table.column("tick").to_pylist() == [4, 5, 6]
        assert table.column("instrument_id").to_pylist() == [U32_MAX, 0, 1]
        assert table.column("price").to_pylist() == [0.0, 1.0, 2.0]
        assert table.column("worst_price").to_pylist() == [0.25, 1.0, 2.5]

    def test_positional_and_keyword_arguments(self):
        columns = fills_columns()
        positional = pa.table(_core.fills_stream(*columns.values()))
        mixed = pa.table(
            _core.fills_stream(columns["day"], columns["step"], **{
                k: v for k, v in columns.items() if k not in ("day", "step")
            })
        )
        assert contents(positional) == contents(mixed)

    def test_a_conversion_that_empties_its_list_is_survived(self):
        day = []

        class Shrinking:
            def __index__(self):
                day.clear()
                return 7

        day.extend([Shrinking(), 1, 2])
        one = [[0]] * 3 + [[0.0]] * 4
        stream = _core.fills_stream(day, *one)
        assert pa.table(stream).column("day").to_pylist() == [7]

    def test_missing_argument(self):
        with pytest.raises(TypeError) as error:
            _core.fills_stream([], [], [], [], [], [], [])
        assert str(error.value) == "fills_stream() missing required argument 'notional'"


class TestArrowStreamSurface:
    def test_counts_and_columns(self):
        stream = fills()
        assert stream.num_rows == 3
        assert stream.num_batches == 1
        assert stream.columns == COLUMNS

    def test_repr(self):
        assert repr(fills()) == (
            'ArrowStream("fills", 3 rows in 1 batch(es)). Read it with pyarrow.table(stream) or '
            'polars.DataFrame(stream); pip install "quorvantis[arrow]" for pyarrow.'
        )

    @pytest.mark.parametrize("make", [fills, two_days_of_bars], ids=["fills", "bars"])
    def test_the_repr_advice_reads_one_table_both_ways(self, make):
        stream = make()
        advised = re.findall(r"(\w+)\.(\w+)\(stream\)", repr(stream))
        assert advised == [("pyarrow", "table"), ("polars", "DataFrame")]
        table, frame = (getattr(importlib.import_module(module), name)(stream)
                        for module, name in advised)
        assert isinstance(table, pa.Table) and isinstance(frame, pl.DataFrame)
        table.validate(full=True)
        assert table.num_rows == stream.num_rows and table.column_names == stream.columns
        from_polars = frame.to_arrow()
        assert from_polars.column_names == table.column_names
        assert from_polars.schema.types == table.schema.types
        assert contents(from_polars)[1] == contents(table)[1]

    def test_calling_the_class_is_refused(self):
        with pytest.raises(TypeError):
            _core.ArrowStream()

    def test_nothing_can_be_set(self):
        stream = fills()
        with pytest.raises(AttributeError):
            stream.num_rows = 4

    @pytest.mark.parametrize("reader", ["pandas", "duckdb"])
    def test_the_other_readers_its_docstring_names(self, reader):
        # Neither is a dependency; where one is installed, it reads the stream as written.
        module = pytest.importorskip(reader)
        stream = _core.fills_stream([0, 1], [0, 0], [0, 1], [3, 4], [1.0, 2.0], [10.0, 11.0],
                                    [10.0, 11.0], [10.0, 22.0])
        if reader == "pandas":
            frame = module.DataFrame.from_arrow(stream)
            assert list(frame.columns) == COLUMNS
            assert frame["notional"].tolist() == [10.0, 22.0]
        else:
            query = "select sum(notional), max(instrument_id) from stream"
            assert module.sql(query).fetchall() == [(32.0, 4)]

    def test_docstrings(self):
        assert _core.ArrowStream.__doc__.startswith(
            "A stream of record batches, consumable by anything that speaks Arrow."
        )
        assert "__arrow_c_stream__" in _core.ArrowStream.__doc__
        assert _core.ArrowStream.__arrow_c_stream__.__doc__.startswith(
            "The Arrow PyCapsule stream protocol."
        )
        assert _core.ArrowStream.num_rows.__doc__ == "Number of rows across every batch."
        assert _core.ArrowStream.columns.__doc__ == "Column names, in schema order."
        assert _core.fills_stream.__doc__.startswith(
            "Build a `fills` stream from parallel columns."
        )

    @pytest.mark.parametrize(
        "function, signature",
        [
            (
                _core.fills_stream,
                "(day, step, tick, instrument_id, quantity, price, worst_price, notional)",
            ),
            (_core.ArrowStream.__arrow_c_stream__, "(self, /, requested_schema=None)"),
        ],
    )
    def test_text_signatures(self, function, signature):
        assert str(inspect.signature(function)) == signature
