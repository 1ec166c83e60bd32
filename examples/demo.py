"""A short look at quorvantis from Python: presets, their fingerprints, seeded draws, and an
engine driven through a few trading days."""

import struct

import quorvantis as qv

print(f"quorvantis {qv.version()}\n")

print("Shipped presets and their fingerprints:")
for name in qv.preset_names():
    params = qv.ModelParams.from_preset_unchecked(name)
    print(f"  {name:7} fingerprint {params.fingerprint:7}  market_factor_sigma "
          f"{params.market_factor_sigma:.9g}")

custom = qv.ModelParams.from_preset("pt-v21", market_factor_sigma=0.008)
print(f"\npt-v21 with market_factor_sigma=0.008 fingerprints as {custom.fingerprint}")

try:
    qv.ModelParams.from_preset("pt-v21", fed_growth_cut=6.0)
except qv.ValidationError as refusal:
    print(f"A refused override explains itself:\n  {refusal}")

rng = qv.GameRng(42, 54)
print("\nGameRng(42, 54), the PCG32 reference stream:")
print("  uniforms", [round(rng.next_float(), 6) for _ in range(4)])
print("  normals ", [round(rng.next_normal(), 6) for _ in range(4)])
print("  ints    ", [rng.next_int(1, 6) for _ in range(8)])

print("\nRates cross the boundary as fractions:")
try:
    qv.check_rate("federal_funds_rate", 5.0)
except qv.ValidationError as refusal:
    print(f"  {refusal}")

print("\nAn engine of 20 generated companies and the three rate indices, five trading days:")
universe = qv.random_instruments(20, seed=1) + qv.rate_instruments()
engine = qv.Engine(seed=7, universe=universe)
tickers = engine.tickers
shown = tickers[:3] + tickers[-3:]
print("  day  " + "".join(f"{t:>9}" for t in shown))
for day in range(5):
    engine.open_market()
    engine.run_session(9, 30, 1 + day, 390, close_at_end=True)
    prices = dict(zip(tickers, struct.unpack(f"<{len(engine)}d", engine.prices())))
    print(f"  {engine.day_count:3}  " + "".join(f"{prices[t]:9.2f}" for t in shown))
print(f"  {len(engine.order_log)} entries in the order log; the first: {engine.order_log[0]}")
