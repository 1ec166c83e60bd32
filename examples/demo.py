"""A short look at quorvantis from Python: presets, their fingerprints, and seeded draws."""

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
