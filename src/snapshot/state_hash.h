#pragma once
// The state hash: an engine's market state with the binding's day-loop values, written as one
// byte string in a fixed order and reduced to a SHA-256 digest. The package computes the same
// bytes from the snapshot dictionary alone, so the byte layout is a contract with it; the
// snapshot's state_schema, session_tick, vix_anchor, economy qe_assets_ratio and the tick of
// agent fills and impacts are left out. One addition to the shared layout: on a model with
// idiosyncratic volatility the idio_jump_memory lists follow idio_jump_var_pending.

#include "engine/engine.h"
#include "sha256.h"
#include "snapshot/snapshot.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qv::snapshot {

/// Appends the state's byte string to `out` (the bytes the digest is taken over). Changes
/// nothing but computing the model fingerprint on first use.
void write_state_bytes(const Engine& engine, const DayLoop& loop, std::vector<std::uint8_t>& out);

/// SHA-256 of the state's byte string.
Sha256Digest state_hash_with_pending(const Engine& engine, const DayLoop& loop);

/// Appends an optional text: 00 when absent; else 01, its byte length (4 bytes, big-endian)
/// and its bytes.
void hash_opt_str(std::vector<std::uint8_t>& buffer, std::optional<std::string_view> text);

}  // namespace qv::snapshot
