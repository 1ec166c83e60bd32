"""A refusal crosses a process boundary as itself: ValidationError and OrderError pickle and
unpickle to the same class with the same message, in this process, in one that has not imported
quorvantis yet, and from a multiprocessing pool's worker to its caller."""

import copy
import multiprocessing
import pickle
import subprocess
import sys

import pytest

import quorvantis as qv


def refuse_a_seed():
    qv.check_seed(-1)


def refuse_an_order():
    model = qv.ModelParams.from_preset("pt-v21", macro_burn_in_days=40,
                                       market_prehistory_sessions=2)
    engine = qv.Engine(seed=1, universe=qv.random_instruments(1, seed=1), model=model)
    engine.submit("mm", engine.tickers[0], 1.0)


# (the class, a call in which the module raises it).
REFUSALS = [(qv.ValidationError, refuse_a_seed), (qv.OrderError, refuse_an_order)]
CLASSES = [error for error, _ in REFUSALS]


def raised_by(call):
    try:
        call()
    except (qv.ValidationError, qv.OrderError) as error:
        return error
    raise AssertionError(f"{call.__name__} raised nothing")


class CallersRefusal(qv.ValidationError):
    """A caller's own subclass: it pickles by its own name, as before."""


def assert_same(rebuilt, error):
    assert type(rebuilt) is type(error)
    assert isinstance(rebuilt, ValueError)
    assert rebuilt.args == error.args
    assert str(rebuilt) == str(error)
    assert vars(rebuilt) == vars(error)


def with_attribute(error):
    error.seed = 7
    return error


# (id, the exception to carry): the module's own refusals, the classes raised by hand with no,
# one and several arguments, one carrying an attribute of its own, and a caller's subclass.
EXCEPTIONS = [
    *[(f"{error.__name__} raised", lambda call=call: raised_by(call)) for error, call in REFUSALS],
    *[(f"{error.__name__}{args}", lambda error=error, args=args: error(*args))
      for error in CLASSES for args in [(), ("x",), ("x", 2, None)]],
    *[(f"{error.__name__} with an attribute", lambda error=error: with_attribute(error("x")))
      for error in CLASSES],
    ("a caller's subclass", lambda: CallersRefusal("x")),
]


@pytest.mark.parametrize("make", [make for _, make in EXCEPTIONS],
                         ids=[name for name, _ in EXCEPTIONS])
def test_pickle_and_copy_rebuild_the_same_class_with_the_same_message(make):
    error = make()
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert_same(pickle.loads(pickle.dumps(error, protocol)), error)
    assert_same(copy.copy(error), error)
    assert_same(copy.deepcopy(error), error)


# Unpickles what it reads and prints the class's place and the message; it imports nothing of
# quorvantis itself.
UNPICKLE = """
import pickle, sys
error = pickle.load(sys.stdin.buffer)
import quorvantis
print(type(error).__name__, type(error) is getattr(quorvantis, type(error).__name__),
      type(error).__module__, issubclass(type(error), ValueError), error.args)
"""


@pytest.mark.parametrize("error, call", REFUSALS, ids=[e.__name__ for e in CLASSES])
def test_a_process_that_has_not_imported_the_package_unpickles_a_refusal(error, call):
    refusal = raised_by(call)
    ran = subprocess.run([sys.executable, "-c", UNPICKLE], input=pickle.dumps(refusal),
                         capture_output=True, timeout=120)
    assert ran.returncode == 0, ran.stderr.decode()
    assert ran.stdout.decode().split(" ", 4) == [
        error.__name__, "True", "_core", "True", f"{refusal.args}\n"]


@pytest.mark.parametrize("method", ["fork", "spawn"])
@pytest.mark.parametrize("error, call", REFUSALS, ids=[e.__name__ for e in CLASSES])
def test_a_refusal_in_a_pool_worker_reaches_the_caller_as_itself(error, call, method):
    expected = raised_by(call)
    with multiprocessing.get_context(method).Pool(1) as pool:
        with pytest.raises(error) as raised:
            pool.apply(call)
    assert type(raised.value) is error
    assert raised.value.args == expected.args
