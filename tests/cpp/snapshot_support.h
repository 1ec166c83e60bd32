#pragma once
// Comparing snapshot trees and engines bit for bit, for the restore tests.

#include "engine/columns.h"
#include "engine/engine.h"
#include "snapshot/packed_doubles.h"
#include "snapshot/restore.h"
#include "snapshot/snapshot.h"
#include "snapshot/state_hash.h"
#include "snapshot/value.h"
#include "support.h"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv::test {

/// The value at a dotted path of `map` ("economy.cycle_phase"), or null.
inline snapshot::SnapshotValue* value_at(snapshot::SnapshotMap& map, std::string_view path) {
    const std::size_t dot = path.find('.');
    for (snapshot::SnapshotEntry& entry : map.entries) {
        if (entry.key != path.substr(0, dot)) continue;
        if (dot == std::string_view::npos) return &entry.value;
        auto* dict = std::get_if<snapshot::SnapshotValue::Dict>(&entry.value.data);
        return dict == nullptr ? nullptr : value_at(dict->map, path.substr(dot + 1));
    }
    return nullptr;
}

/// Writes `value` into slot `slot` of packed doubles, its bits as they are.
inline void write_slot(std::vector<std::uint8_t>& bytes, std::size_t slot, double value) {
    pack_f64_le(std::span(&value, 1), std::span(bytes).subspan(8 * slot, 8));
}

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

/// Whether the snapshot writer asserts that every number lies in its domain (builds with
/// asserts on): a test that crafts an engine outside the domains cannot snapshot it there.
constexpr bool writer_asserts_domains() {
#ifdef NDEBUG
    return false;
#else
    return true;
#endif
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

/// The first company or rate index whose price is not finite, named with `when`, or empty.
inline std::string non_finite_price(const Engine& engine, std::string_view when) {
    for (const TickCompany& company : engine.roster) {
        if (!std::isfinite(company.stock.price))
            return std::string(when) + " the price of " + company.ticker + " is not finite";
    }
    for (const RateInstrument& index : engine.rates.instruments) {
        if (!std::isfinite(index.price)) {
            return std::string(when) + " the price of " + std::string(index.spec.ticker) +
                   " is not finite";
        }
    }
    return "";
}

/// `count` session minutes from minute `first` after 9:30, every price finite after each;
/// empty when they stay so, else the first that did not.
inline std::string minutes_keep_prices_finite(Engine& engine, std::uint32_t first,
                                              std::uint32_t count, std::string_view when) {
    for (std::uint32_t m = first; m < first + count; ++m) {
        (void)tick(engine, session_minute(m));
        if (std::string failed = non_finite_price(engine, when); !failed.empty()) return failed;
    }
    return "";
}

/// `count` session minutes from minute `first` after 9:30 and a close, every price finite
/// after each; empty when they stay so, else the first that did not.
inline std::string minutes_and_close_keep_prices_finite(Engine& engine, snapshot::DayLoop& loop,
                                                       std::uint32_t count,
                                                       std::string_view when,
                                                       std::uint32_t first = 0) {
    if (std::string failed = minutes_keep_prices_finite(engine, first, count, when);
        !failed.empty())
        return failed;
    close_test_day(engine, loop);
    return non_finite_price(engine, "after the close of that day");
}

/// From `engine` as restored, 30 minutes and a close, then a whole day, every price finite
/// throughout. Empty when it holds, else what failed.
inline std::string a_day_keeps_prices_finite(Engine& engine, snapshot::DayLoop& loop) {
    if (!loop.market_open) open_test_day(engine, loop);
    if (std::string failed =
            minutes_and_close_keep_prices_finite(engine, loop, 30, "in the first minutes");
        !failed.empty())
        return failed;
    open_test_day(engine, loop);
    return minutes_and_close_keep_prices_finite(engine, loop, 390, "in the whole day");
}

/// Whether the engine's own snapshot restores onto a copy of `target` to the same state hash.
/// Empty when it does, else what failed, named with `when`.
inline std::string own_snapshot_restores(const Engine& engine, const snapshot::DayLoop& loop,
                                         const Engine& target, std::string_view when) {
    Engine again = target;
    const Outcome<snapshot::DayLoop> restored =
        snapshot::restore(again, snapshot::snapshot_with(engine, loop));
    if (!restored.ok()) {
        return std::string(when) + " the engine's own snapshot is refused: " +
               restored.refusal().text;
    }
    if (snapshot::state_hash_with_pending(again, restored.value()) !=
        snapshot::state_hash_with_pending(engine, loop))
        return std::string(when) + " the engine's own snapshot restores to another hash";
    return "";
}

/// The property every accepted restore keeps: a_day_keeps_prices_finite, and then the engine's
/// own snapshot restores onto a copy of `target` to the same state hash. Empty when it holds,
/// else what failed.
inline std::string a_day_later_restores_itself(Engine engine, snapshot::DayLoop loop,
                                               const Engine& target) {
    if (std::string failed = a_day_keeps_prices_finite(engine, loop); !failed.empty())
        return failed;
    return own_snapshot_restores(engine, loop, target, "a day later");
}

/// The property from a domain's edge, where a value the model moves each day starts at its
/// bound: 30 minutes and a close, then `days` whole days, every price finite throughout and the
/// engine's own snapshot restoring onto a copy of `target` to the same state hash after the
/// first minute and at every close. Empty when it holds, else what failed.
inline std::string whole_days_restore_themselves(Engine engine, snapshot::DayLoop loop,
                                                 const Engine& target, std::uint32_t days) {
    if (!loop.market_open) open_test_day(engine, loop);
    // Mid-session too: a minute's step past a bound would otherwise go unseen until the close
    // moves or resets the number it carried there.
    if (std::string failed = minutes_keep_prices_finite(engine, 0, 1, "in the first minutes");
        !failed.empty())
        return failed;
    if (std::string failed =
            own_snapshot_restores(engine, loop, target, "after the first minute");
        !failed.empty())
        return failed;
    if (std::string failed =
            minutes_and_close_keep_prices_finite(engine, loop, 29, "in the first minutes", 1);
        !failed.empty())
        return failed;
    if (std::string failed = own_snapshot_restores(engine, loop, target, "at the first close");
        !failed.empty())
        return failed;
    for (std::uint32_t day = 1; day <= days; ++day) {
        const std::string count = std::to_string(day);
        open_test_day(engine, loop);
        if (std::string failed =
                minutes_and_close_keep_prices_finite(engine, loop, 390, "on whole day " + count);
            !failed.empty())
            return failed;
        if (std::string failed =
                own_snapshot_restores(engine, loop, target, "at the close of whole day " + count);
            !failed.empty())
            return failed;
    }
    return "";
}

// ---- The numbers a snapshot carries, one by one ---------------------------------------------

/// Where one number sits: the steps from the root (entry indexes of maps, item indexes of
/// lists and tuples) and, inside a Bytes value, the slot.
struct Slot {
    std::string path;   // "columns.price[2]"
    std::string field;  // the domain table's path: "columns.price"
    std::size_t index;  // the item or slot within the field
    std::vector<std::size_t> steps;
    std::optional<std::size_t> slot;
};

/// The numbers under a snapshot, at `path` as shown and `field` as the domain table names it.
/// The records of a list of maps share their fields, so by default the first stands for them
/// all (but for the rate indices, each of its own kind); `every_record` takes them all.
class SlotCollector {
public:
    explicit SlotCollector(bool every_record = false) : every_record_(every_record) {}

    std::vector<Slot> collect(const snapshot::SnapshotMap& root) {
        map(root, "", "");
        return std::move(out_);
    }

private:
    void map(const snapshot::SnapshotMap& map, const std::string& prefix,
             const std::string& field) {
        for (std::size_t i = 0; i < map.entries.size(); ++i) {
            steps_.push_back(i);
            const std::string& key = map.entries[i].key;
            value(map.entries[i].value, prefix + key, field + key, 0);
            steps_.pop_back();
        }
    }

    void value(const snapshot::SnapshotValue& value, const std::string& path,
               const std::string& field, std::size_t index) {
        switch (value.kind()) {
        case snapshot::SnapshotKind::integer:
        case snapshot::SnapshotKind::unsigned_integer:
        case snapshot::SnapshotKind::real:
            out_.push_back({path, field, index, steps_, std::nullopt});
            return;
        case snapshot::SnapshotKind::bytes: {
            const std::size_t count =
                std::get<snapshot::SnapshotValue::Bytes>(value.data).value.size() / 8;
            for (std::size_t k = 0; k < count; ++k)
                out_.push_back({path + "[" + std::to_string(k) + "]", field, k, steps_, k});
            return;
        }
        case snapshot::SnapshotKind::dict:
            map(std::get<snapshot::SnapshotValue::Dict>(value.data).map, path + ".", field + ".");
            return;
        case snapshot::SnapshotKind::list:
        case snapshot::SnapshotKind::tuple: {
            const std::vector<snapshot::SnapshotValue>& items = *value.items();
            const bool maps = !items.empty() && items[0].kind() == snapshot::SnapshotKind::dict;
            const bool first_only = maps && !every_record_ && field != "rates.instruments";
            for (std::size_t k = 0; k < (first_only ? 1 : items.size()); ++k) {
                const bool is_record = items[k].kind() == snapshot::SnapshotKind::dict ||
                                       items[k].items() != nullptr;
                steps_.push_back(k);
                this->value(items[k], path + "[" + std::to_string(k) + "]",
                            is_record ? field + "[]" : field, is_record ? 0 : k);
                steps_.pop_back();
            }
            return;
        }
        default: return;
        }
    }

    bool every_record_;
    std::vector<std::size_t> steps_;
    std::vector<Slot> out_;
};

/// The value at `slot` of `root`, a SnapshotMap or a const one.
template <class Map>
inline auto& node_at(Map& root, const Slot& slot) {
    decltype(&root.entries[0].value) at = nullptr;
    Map* map = &root;
    for (const std::size_t step : slot.steps) {
        if (map != nullptr) {
            at = &map->entries[step].value;
        } else if (auto* list = std::get_if<snapshot::SnapshotValue::List>(&at->data)) {
            at = &list->items[step];
        } else {
            at = &std::get<snapshot::SnapshotValue::Tuple>(at->data).items[step];
        }
        auto* dict = std::get_if<snapshot::SnapshotValue::Dict>(&at->data);
        map = dict == nullptr ? nullptr : &dict->map;
    }
    return *at;
}

/// Writes `value` at `slot` of `root`, its bits as they are.
inline void write_at(snapshot::SnapshotMap& root, const Slot& slot, double value) {
    snapshot::SnapshotValue& node = node_at(root, slot);
    if (slot.slot.has_value()) {
        write_slot(std::get<snapshot::SnapshotValue::Bytes>(node.data).value, *slot.slot, value);
    } else {
        node = snapshot::exact_float_value(value);
    }
}

/// `root` with `value` written at `slot`, its bits as they are.
inline snapshot::SnapshotMap written_at(const snapshot::SnapshotMap& root, const Slot& slot,
                                        double value) {
    snapshot::SnapshotMap out = root;
    write_at(out, slot, value);
    return out;
}

/// whole_days_restore_themselves from `params`'s engine in the snapshot_states state named
/// `state`, edited by `edit` and restored from its snapshot onto the unedited engine. Empty when
/// it holds, else what failed (the restore's refusal included).
inline std::string edited_state_restores_itself(const ModelParams& params, std::string_view state,
                                                const std::function<void(Engine&)>& edit,
                                                std::uint32_t days) {
    const std::vector<EngineState> states = snapshot_states(params);
    for (const EngineState& named : states) {
        if (named.name != state) continue;
        Engine source = named.engine;
        edit(source);
        Engine engine = named.engine;
        const Outcome<snapshot::DayLoop> restored =
            snapshot::restore(engine, snapshot::snapshot_with(source, named.loop));
        if (!restored.ok()) return "the edited snapshot is refused: " + restored.refusal().text;
        return whole_days_restore_themselves(engine, restored.value(), named.engine, days);
    }
    return "no state named " + std::string(state);
}

}  // namespace qv::test
