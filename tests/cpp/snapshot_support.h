#pragma once
// Comparing snapshot trees and engines bit for bit, for the restore tests.

#include "engine/columns.h"
#include "engine/engine.h"
#include "snapshot/restore.h"
#include "snapshot/snapshot.h"
#include "snapshot/state_hash.h"
#include "snapshot/value.h"
#include "support.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace qv::test {

/// The path of the first difference between two values (doubles by bit pattern), or nothing
/// when they are identical, kinds and order included.
inline std::optional<std::string> first_difference(const snapshot::SnapshotValue& a,
                                                   const snapshot::SnapshotValue& b,
                                                   const std::string& path);

/// The path of the first difference between two maps, or nothing.
inline std::optional<std::string> first_difference(const snapshot::SnapshotMap& a,
                                                   const snapshot::SnapshotMap& b,
                                                   const std::string& path = "") {
    if (a.entries.size() != b.entries.size()) return path + " (key count)";
    for (std::size_t i = 0; i < a.entries.size(); ++i) {
        const std::string at = path + "/" + a.entries[i].key;
        if (a.entries[i].key != b.entries[i].key) return at + " (key " + b.entries[i].key + ")";
        if (auto d = first_difference(a.entries[i].value, b.entries[i].value, at)) return d;
    }
    return std::nullopt;
}

inline std::optional<std::string> first_difference(const snapshot::SnapshotValue& a,
                                                   const snapshot::SnapshotValue& b,
                                                   const std::string& path) {
    using V = snapshot::SnapshotValue;
    if (a.data.index() != b.data.index()) return path + " (kind)";
    if (const auto* x = std::get_if<V::Float>(&a.data)) {
        const auto& y = std::get<V::Float>(b.data);
        if (std::bit_cast<std::uint64_t>(x->value) != std::bit_cast<std::uint64_t>(y.value))
            return path;
        return std::nullopt;
    }
    if (const auto* x = std::get_if<V::Dict>(&a.data))
        return first_difference(x->map, std::get<V::Dict>(b.data).map, path);
    if (const std::vector<V>* x = a.items()) {
        const std::vector<V>& y = *b.items();
        if (x->size() != y.size()) return path + " (length)";
        for (std::size_t i = 0; i < x->size(); ++i) {
            if (auto d = first_difference((*x)[i], y[i], path + "[" + std::to_string(i) + "]"))
                return d;
        }
        return std::nullopt;
    }
    // Bytes compare as bytes, so packed doubles compare by bit pattern too.
    const bool same = std::visit(
        [&b](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            const T& y = std::get<T>(b.data);
            // None compares equal; lists, tuples and maps were compared above.
            if constexpr (requires { x.value == y.value; }) return x.value == y.value;
            else return true;
        },
        a.data);
    return same ? std::nullopt : std::optional<std::string>(path);
}

/// Writes `nan` into one value of each kind the snapshot and the state hash write: a column
/// value, a Float, a list of Floats, a packed per-name array, a book figure and a day-loop list.
/// Precondition: the engine has at least one company.
inline void plant_nan(Engine& engine, snapshot::DayLoop& loop, double nan) {
    engine.roster[0].stock.price = nan;
    engine.economy.vix = nan;
    engine.volatility.market_variance.variance = nan;
    engine.volatility.sector_variance[0] = nan;
    engine.book.add_flow("nan", engine.roster[0].ticker, Side::buy, 1.0);
    engine.book.flows.back().sold = nan;
    loop.pending_jump.assign(engine.roster.size(), nan);
}

/// Every stream's position, the cycle nowcast's included.
inline std::vector<RngParts> draw_positions(const Engine& engine) {
    std::vector<RngParts> positions;
    for (const GameRng& rng : engine.generators.streams) positions.push_back(rng.parts());
    positions.push_back(engine.generators.cycle_nowcast_rng.parts());
    return positions;
}

/// The property every accepted restore keeps: from `engine` as restored, 30 minutes and a
/// close, then a whole day; the engine's own snapshot must then restore onto a copy of
/// `target` to the same state hash. Empty when it holds, else what failed.
inline std::string a_day_later_restores_itself(Engine engine, snapshot::DayLoop loop,
                                               const Engine& target) {
    if (!loop.market_open) open_test_day(engine, loop);
    tick_test_minutes(engine, 30);
    close_test_day(engine, loop);
    run_test_day(engine, loop);
    Engine again = target;
    const Outcome<snapshot::DayLoop> restored =
        snapshot::restore(again, snapshot::snapshot_with(engine, loop));
    if (!restored.ok())
        return "a day later the engine's own snapshot is refused: " + restored.refusal().text;
    if (snapshot::state_hash_with_pending(again, restored.value()) !=
        snapshot::state_hash_with_pending(engine, loop))
        return "a day later the engine's own snapshot restores to another hash";
    return "";
}

}  // namespace qv::test
