"""Running out of memory: every MemoryError the module raises says what could not be allocated,
for which call and argument. The cases run in one child process under an address-space limit,
so that an allocation too large for it fails at once instead of filling the machine."""

import json
import re
import subprocess
import sys

LIMIT = 2 << 30  # bytes of address space: the interpreter, the module and an engine need ~0.3 GB

# (name, statement run in the child, the MemoryError's text as a regular expression). The fork
# runs last: the heap its copies grew stays with the allocator once they are freed, and would
# leave a later case too little memory for its own arguments.
CASES = [
    ("run_session", "engine.run_session(9, 30, 3, 10**8)",
     r"Engine\.run_session\(ticks=100000000\) could not allocate a tape of 100000000 ticks x 3 "
     r"instruments: memory ran out"),
    ("run_until", "engine.run_until(ticker=engine.tickers[0], max_ticks=10**8, above=1e9)",
     r"Engine\.run_until\(max_ticks=100000000\) could not allocate a tape of 100000000 ticks x "
     r"3 instruments: memory ran out"),
    ("run_days", "engine.run_days(1, ticks_per_day=10**8)",
     r"Engine\.run_days\(ticks_per_day=100000000\) could not allocate a tape of 100000000 ticks "
     r"x 3 instruments: memory ran out"),
    ("batch run_session", "batch.run_session(9, 30, 3, 10**8)",
     r"EngineBatch\.run_session\(ticks=100000000\) could not allocate the tapes of its 2 "
     r"members, 100000000 ticks x 3 instruments each: memory ran out"),
    ("impulse_response 10**8", "_core.impulse_response(10**8)",
     r"impulse_response\(horizon_days=100000000\) could not allocate 100000001 responses: at 48 "
     rf"bytes each they need more than the {LIMIT} bytes of memory this process can hold"),
    ("impulse_response 10**12", "_core.impulse_response(10**12)",
     r"impulse_response\(horizon_days=1000000000000\) could not allocate 1000000000001 "
     rf"responses: at 48 bytes each they need more than the {LIMIT} bytes of memory this "
     r"process can hold"),
    ("digest size", "_core.fixed_simulation_digest(size=10**7, universe_seed=1, seed=7, days=1, "
                    "ticks=390, preset='pt-v21')",
     r"fixed_simulation_digest\(size=10000000, ticks=390\) could not allocate a market of "
     r"10000000 instruments and a tape of 390 ticks: memory ran out"),
    ("digest ticks", "_core.fixed_simulation_digest(size=3, universe_seed=1, seed=7, days=1, "
                     "ticks=10**9, preset='pt-v21')",
     r"fixed_simulation_digest\(size=3, ticks=1000000000\) could not allocate a market of 3 "
     r"instruments and a tape of 1000000000 ticks: memory ran out"),
    # Never sized by the length a sequence claims: it is read until the memory runs out.
    ("snapshot length", "engine.restore_state(dict(snapshot, session_news=range(2**62)))",
     r"Engine\.restore_state\(snapshot\) could not allocate snapshot field session_news: "
     r"memory ran out"),
    ("snapshot items", "engine.restore_state(dict(snapshot, session_news=range(10**8)))",
     r"Engine\.restore_state\(snapshot\) could not allocate snapshot field session_news: "
     r"memory ran out"),
    ("snapshot bytes", "engine.restore_state(dict(snapshot, columns=dict(snapshot['columns'], "
                       "price=bytes(1200 << 20))))",
     r"Engine\.restore_state\(snapshot\) could not allocate snapshot field columns\.price: "
     r"memory ran out"),
    ("fork", "engine.fork(10**6)",
     r"Engine\.fork\(count=1000000\) could not allocate copy \d+ of this engine: "
     r"memory ran out"),
]

# The limit is set once everything the cases touch is loaded and has run once: a library that
# sets up its thread-local data on first use (OpenSSL's, the loader's) aborts the process when
# that allocation fails, instead of raising. The C++ runtime sets up a thread's exception state
# at the thread's first throw, which may come from a case that has filled the memory (the fork):
# the child takes it before the limit, from the runtime the module links.
CHILD = """
import ctypes, json, resource, sys
from quorvantis import _core
universe = _core.random_instruments(3, seed=5)
engine = _core.Engine(seed=7, universe=universe)
batch = _core.EngineBatch(seeds=[1, 2], universe=universe)
snapshot = engine.state_snapshot()
before = engine.state_hash()
_core.impulse_response(2)
_core.fixed_simulation_digest(size=2, universe_seed=1, seed=7, days=0, ticks=1, preset='pt-v21')
ctypes.CDLL(_core.__file__).__cxa_get_globals()
resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
texts = {{}}
for name, statement in json.loads(sys.argv[1]):
    try:
        exec(statement)
        texts[name] = "no MemoryError"
    except MemoryError as error:
        texts[name] = str(error)
    assert engine.state_hash() == before, name
print(json.dumps(texts))
"""


def test_every_memory_error_names_the_call_the_argument_and_what_did_not_fit():
    statements = [(name, statement) for name, statement, _ in CASES]
    ran = subprocess.run(
        [sys.executable, "-c", CHILD.format(limit=LIMIT), json.dumps(statements)],
        capture_output=True, text=True, timeout=600)
    assert ran.returncode == 0, ran.stderr
    texts = json.loads(ran.stdout)
    for name, _, pattern in CASES:
        assert re.fullmatch(pattern, texts[name]), (name, texts[name])
