// Restore against damaged snapshots: from the engine's own snapshots of many states and
// models, one to three random mutations each, then restore. A refusal must change nothing; an
// acceptance must give an engine that snapshots, restores again to the same hash, still does
// so a day later, and runs a minute and a close cleanly within a time limit.
//
// CI runs a small seeded count. A long run:
//   QV_RESTORE_FUZZ_CASES=100000 QV_RESTORE_FUZZ_SEED=7 build/cpp/tests/cpp/qv_tests
//       --gtest_filter='RestoreFuzz.*'
// A failure prints the seed, the case number and its mutations; QV_RESTORE_FUZZ_FIRST=<case>
// with QV_RESTORE_FUZZ_CASES=1 replays one case alone.

#include "snapshot/restore.h"

#include "engine/columns.h"
#include "engine/engine.h"
#include "params.h"
#include "snapshot/snapshot.h"
#include "snapshot/state_hash.h"
#include "snapshot/value.h"
#include "snapshot_support.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using qv::Engine;
using qv::ModelParams;
using qv::snapshot::DayLoop;
using qv::snapshot::SnapshotMap;
using qv::snapshot::SnapshotValue;
namespace snap = qv::snapshot;

// The value of the first entry named `key`, or null.
SnapshotValue* find(SnapshotMap& map, std::string_view key) {
    for (snap::SnapshotEntry& entry : map.entries)
        if (entry.key == key) return &entry.value;
    return nullptr;
}

std::uint64_t env_u64(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    return text == nullptr ? fallback : std::strtoull(text, nullptr, 10);
}

// One restore target and a snapshot taken from a state of the same build.
struct Fixture {
    std::string name;
    Engine target;
    DayLoop target_loop;
    SnapshotMap snapshot;
};

std::vector<Fixture> fixtures() {
    std::vector<Fixture> out;
    const std::vector<std::pair<std::string, ModelParams>> models = qv::test::snapshot_models();
    for (const auto& [model, params] : models) {
        // Each gated family on and off: the default, every shipped preset's variety through a
        // sample, and the custom models.
        const bool wanted = model == "pt-v21" || model == "pt-v20" || model == "pt-v19" ||
                            model == "pt-v12" || model == "pt-v3" || model.rfind("pt-", 0) != 0;
        if (!wanted) continue;
        std::vector<qv::test::EngineState> states = qv::test::snapshot_states(params, 3);
        for (std::size_t i = 1; i < states.size(); ++i) {
            // Targets are other states of the same build: a restore always crosses states.
            const qv::test::EngineState& target = states[i == 2 ? 5 : 2];
            out.push_back({model + "/" + states[i].name, target.engine, target.loop,
                           snap::snapshot_with(states[i].engine, states[i].loop)});
        }
    }
    return out;
}

// ---- Mutations --------------------------------------------------------------------------------

class Mutator {
public:
    explicit Mutator(std::uint64_t seed) : random_(seed) {}

    // Applies one to three mutations; returns their description.
    std::string mutate(SnapshotMap& root) {
        std::string described;
        const std::uint64_t count = 1 + below(3);
        for (std::uint64_t m = 0; m < count; ++m) described += one(root) + "; ";
        return described;
    }

private:
    std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : random_() % n; }

    // Every map and every value in the tree, with their paths.
    struct Node {
        std::string path;
        SnapshotValue* value;  // null for the root map
        SnapshotMap* map;      // the map this value is, when it is a map
    };

    void collect(SnapshotMap& map, const std::string& path, std::vector<Node>& nodes) {
        for (snap::SnapshotEntry& entry : map.entries)
            collect_value(entry.value, path + "/" + entry.key, nodes);
    }

    void collect_value(SnapshotValue& value, const std::string& path, std::vector<Node>& nodes) {
        SnapshotMap* map = nullptr;
        if (auto* dict = std::get_if<SnapshotValue::Dict>(&value.data)) map = &dict->map;
        nodes.push_back({path, &value, map});
        if (map != nullptr) collect(*map, path, nodes);
        if (auto* list = std::get_if<SnapshotValue::List>(&value.data)) {
            for (std::size_t i = 0; i < list->items.size(); ++i)
                collect_value(list->items[i], path + "[" + std::to_string(i) + "]", nodes);
        } else if (auto* tuple = std::get_if<SnapshotValue::Tuple>(&value.data)) {
            for (std::size_t i = 0; i < tuple->items.size(); ++i)
                collect_value(tuple->items[i], path + "[" + std::to_string(i) + "]", nodes);
        }
    }

    SnapshotValue boundary() {
        const double nan_payload = std::bit_cast<double>(std::uint64_t{0x7ff8000000000123});
        switch (below(14)) {
        case 0: return snap::float_value(nan_payload);
        case 1: return snap::float_value(std::numeric_limits<double>::infinity());
        case 2: return snap::float_value(-std::numeric_limits<double>::infinity());
        case 3: return snap::float_value(-0.0);
        case 4: return snap::float_value(9007199254740992.0);
        case 5: return snap::int_or_uint_value(std::uint64_t{1} << 63);
        case 6: return snap::int_value(-1);
        case 7: return snap::int_value(std::numeric_limits<std::int64_t>::max());
        case 8: return snap::int_value(std::numeric_limits<std::int64_t>::min());
        case 9: return snap::float_value(1.5);
        case 10: return snap::float_value(-0.5);
        case 11: return snap::int_value(0);
        case 12: return snap::float_value(std::numeric_limits<double>::denorm_min());
        default: return snap::float_value(1e308);
        }
    }

    SnapshotValue any_kind() {
        switch (below(10)) {
        case 0: return snap::none_value();
        case 1: return snap::bool_value(below(2) == 1);
        case 2: return snap::int_value(static_cast<std::int64_t>(below(20)) - 5);
        case 3: return snap::int_or_uint_value(std::numeric_limits<std::uint64_t>::max());
        case 4: return snap::float_value(0.5);
        case 5: return snap::str_value(below(2) == 0 ? "expansion" : "zz");
        case 6: return snap::packed_value(std::vector<double>(below(5), 0.25));
        case 7: return snap::list_value({snap::float_value(1.0)});
        case 8: return snap::tuple_value({});
        default: return snap::dict_value({});
        }
    }

    // An overlay entry with a value no generator delivers, on any stream.
    std::string bad_overlay(SnapshotMap& root) {
        static constexpr double uniforms[] = {std::numeric_limits<double>::quiet_NaN(),
                                              std::numeric_limits<double>::infinity(),
                                              -std::numeric_limits<double>::infinity(), 1.5,
                                              -0.5};
        static constexpr double normals[] = {std::numeric_limits<double>::infinity(),
                                             -std::numeric_limits<double>::infinity(),
                                             std::numeric_limits<double>::quiet_NaN()};
        SnapshotValue* overlay = find(root, "draw_overlay");
        auto* list = overlay == nullptr ? nullptr : std::get_if<SnapshotValue::List>(&overlay->data);
        if (list == nullptr) return "overlay: none to patch";
        std::vector<SnapshotValue>& items = list->items;
        const std::int64_t stream = static_cast<std::int64_t>(below(10));
        const bool normal = below(2) == 1;
        const double value = normal ? normals[below(3)] : uniforms[below(5)];
        // A run of early draws, so the patched values are read at once.
        for (std::int64_t index = 0; index < 40; ++index) {
            items.push_back(snap::tuple_value({snap::int_value(stream),
                                               snap::int_value(normal ? 1 : 0),
                                               snap::int_value(index), snap::float_value(value)}));
        }
        return "overlay stream " + std::to_string(stream) + (normal ? " normals " : " uniforms ") +
               std::to_string(value);
    }

    // A counter at the largest value a restore accepts.
    std::string counter_at_max(SnapshotMap& root) {
        struct Counter {
            const char* key;
            SnapshotValue value;
        };
        const std::int64_t int_max = std::numeric_limits<std::int64_t>::max();
        const std::vector<Counter> counters = {
            {"day_count", snap::int_value(4294967295)},
            {"crisis_sessions_under", snap::int_value(int_max)},
            {"current_day", snap::int_value(int_max)},
            {"elapsed_days", snap::int_value(int_max)},
            {"session_tick", snap::int_value(4294967295)},
        };
        if (below(4) == 0) {
            SnapshotValue* book = find(root, "book");
            if (auto* dict = book == nullptr ? nullptr : std::get_if<SnapshotValue::Dict>(&book->data)) {
                for (snap::SnapshotEntry& entry : dict->map.entries) {
                    if (entry.key == "sequence" || entry.key == "fill_sequence")
                        entry.value = snap::int_value(int_max);
                }
                return "book sequences at their largest";
            }
        }
        const Counter& c = counters[below(counters.size())];
        if (SnapshotValue* slot = find(root, c.key)) {
            *slot = c.value;
            return std::string(c.key) + " at its largest";
        }
        root.put(c.key, c.value);
        return std::string(c.key) + " added at its largest";
    }

    std::string one(SnapshotMap& root) {
        const std::uint64_t kind = below(12);
        if (kind == 0) return bad_overlay(root);
        if (kind == 1) return counter_at_max(root);
        std::vector<Node> nodes;
        collect(root, "", nodes);
        // Maps, the root included, for the key mutations.
        std::vector<std::pair<std::string, SnapshotMap*>> maps = {{"/", &root}};
        for (const Node& node : nodes)
            if (node.map != nullptr) maps.push_back({node.path, node.map});
        switch (kind) {
        case 2: {  // remove a key
            auto& [path, map] = maps[below(maps.size())];
            if (map->entries.empty()) return "remove: empty map " + path;
            const std::size_t i = below(map->entries.size());
            const std::string key = map->entries[i].key;
            map->entries.erase(map->entries.begin() + static_cast<std::ptrdiff_t>(i));
            return "remove " + path + "/" + key;
        }
        case 3: {  // duplicate a key
            auto& [path, map] = maps[below(maps.size())];
            if (map->entries.empty()) return "duplicate: empty map " + path;
            const snap::SnapshotEntry entry = map->entries[below(map->entries.size())];
            map->entries.push_back(entry);
            return "duplicate " + path + "/" + entry.key;
        }
        case 4: {  // add a key
            static constexpr const char* names[] = {"zz", "vix_anchor", "book", "transient",
                                                    "memory", "pending_dividend",
                                                    "market_vol_cycle_log", "idio_jump_memory",
                                                    "fundamentals", "state_schema"};
            auto& [path, map] = maps[below(maps.size())];
            const char* key = names[below(std::size(names))];
            map->put(key, below(2) == 0 ? boundary() : any_kind());
            return "add " + path + "/" + key;
        }
        default: break;
        }
        Node& node = nodes[below(nodes.size())];
        SnapshotValue& value = *node.value;
        switch (kind) {
        case 5: value = any_kind(); return "kind of " + node.path;
        case 6:
        case 7: value = boundary(); return "boundary at " + node.path;
        case 8: {  // bytes cut or grown
            auto* bytes = std::get_if<SnapshotValue::Bytes>(&value.data);
            if (bytes == nullptr) { value = boundary(); return "boundary at " + node.path; }
            const std::size_t by = 1 + below(9);
            if (below(2) == 0 && bytes->value.size() >= by) {
                bytes->value.resize(bytes->value.size() - by);
                return "cut " + std::to_string(by) + " bytes of " + node.path;
            }
            bytes->value.insert(bytes->value.end(), by, static_cast<std::uint8_t>(below(256)));
            return "grow " + std::to_string(by) + " bytes of " + node.path;
        }
        case 9: {  // items dropped, duplicated or swapped
            std::vector<SnapshotValue>* items = nullptr;
            if (auto* list = std::get_if<SnapshotValue::List>(&value.data)) items = &list->items;
            if (auto* tuple = std::get_if<SnapshotValue::Tuple>(&value.data)) items = &tuple->items;
            if (items == nullptr || items->empty()) {
                value = any_kind();
                return "kind of " + node.path;
            }
            const std::size_t i = below(items->size());
            switch (below(3)) {
            case 0:
                items->erase(items->begin() + static_cast<std::ptrdiff_t>(i));
                return "drop item " + std::to_string(i) + " of " + node.path;
            case 1:
                items->push_back((*items)[i]);
                return "duplicate item " + std::to_string(i) + " of " + node.path;
            default:
                std::swap((*items)[i], (*items)[below(items->size())]);
                return "swap items of " + node.path;
            }
        }
        case 10: {  // list <-> tuple
            if (auto* list = std::get_if<SnapshotValue::List>(&value.data)) {
                value = snap::tuple_value(std::move(list->items));
                return "list to tuple at " + node.path;
            }
            if (auto* tuple = std::get_if<SnapshotValue::Tuple>(&value.data)) {
                value = snap::list_value(std::move(tuple->items));
                return "tuple to list at " + node.path;
            }
            value = boundary();
            return "boundary at " + node.path;
        }
        default: {  // a number nudged to a neighbour boundary
            if (auto* real = std::get_if<SnapshotValue::Float>(&value.data)) {
                real->value = -real->value;
                return "negate " + node.path;
            }
            value = boundary();
            return "boundary at " + node.path;
        }
        }
    }

    std::mt19937_64 random_;
};

// ---- Checking one case ------------------------------------------------------------------------

// Open (when closed), one minute and a close, with the day counter saturating as the binding's.
void minute_and_close(Engine& engine, DayLoop& loop) {
    if (!loop.market_open) qv::test::open_test_day(engine, loop);
    qv::test::tick_test_minutes(engine, 1, 100);
    qv::test::close_test_day(engine, loop);
}

// The failures of one case, empty when it passed.
std::string check_case(const Fixture& fixture, const SnapshotMap& mutated, bool& accepted) {
    Engine engine = fixture.target;
    const qv::Outcome<DayLoop> restored = snap::restore(engine, mutated);
    accepted = restored.ok();
    if (!accepted) {
        if (qv::test::first_difference(snap::snapshot_with(fixture.target, fixture.target_loop),
                                       snap::snapshot_with(engine, fixture.target_loop)))
            return "a refused restore changed the snapshot";
        if (snap::state_hash_with_pending(engine, fixture.target_loop) !=
            snap::state_hash_with_pending(fixture.target, fixture.target_loop))
            return "a refused restore changed the state hash";
        for (std::size_t s = 0; s < qv::DRAW_STREAM_COUNT; ++s) {
            const qv::DrawLog* a = engine.generators.streams[s].log();
            const qv::DrawLog* b = fixture.target.generators.streams[s].log();
            if ((a == nullptr) != (b == nullptr) || (a != nullptr && !(*a == *b)))
                return "a refused restore changed a draw log";
        }
        if (engine.days.day_marks.size() != fixture.target.days.day_marks.size() ||
            engine.days.distributions.size() != fixture.target.days.distributions.size())
            return "a refused restore changed the day records";
        Engine untouched = fixture.target;
        DayLoop la = fixture.target_loop;
        DayLoop lb = fixture.target_loop;
        minute_and_close(untouched, la);
        minute_and_close(engine, lb);
        if (snap::state_hash_with_pending(untouched, la) != snap::state_hash_with_pending(engine, lb))
            return "a refused restore changed the next minute";
        return "";
    }
    DayLoop loop = restored.value();
    const SnapshotMap again = snap::snapshot_with(engine, loop);
    Engine second = fixture.target;
    const qv::Outcome<DayLoop> second_loop = snap::restore(second, again);
    if (!second_loop.ok())
        return "the accepted engine's own snapshot is refused: " + second_loop.refusal().text;
    if (snap::state_hash_with_pending(second, second_loop.value()) !=
        snap::state_hash_with_pending(engine, loop))
        return "restoring the accepted engine's snapshot gives another hash";
    const std::string later = qv::test::a_day_later_restores_itself(engine, loop, fixture.target);
    if (!later.empty()) return later;
    minute_and_close(engine, loop);
    (void)snap::snapshot_with(engine, loop);
    return "";
}

TEST(RestoreFuzz, DamagedSnapshotsAreRefusedWholeOrRunCleanly) {
    const std::uint64_t seed = env_u64("QV_RESTORE_FUZZ_SEED", 20261212);
    const std::uint64_t first = env_u64("QV_RESTORE_FUZZ_FIRST", 0);
    const std::uint64_t cases = env_u64("QV_RESTORE_FUZZ_CASES", 200);
    const std::uint64_t limit_seconds = env_u64("QV_RESTORE_FUZZ_LIMIT_SECONDS", 60);
    const std::vector<Fixture> all = fixtures();
    const unsigned workers = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));

    std::atomic<std::uint64_t> next{first};
    std::atomic<std::uint64_t> accepted{0};
    std::mutex failures_mutex;
    std::vector<std::string> failures;
    // Each worker's current case and when it began, for the watchdog.
    struct Slot {
        std::atomic<std::uint64_t> number{0};
        std::atomic<std::int64_t> started{0};  // steady-clock seconds, 0 when idle
    };
    std::vector<Slot> slots(workers);
    std::atomic<bool> done{false};
    const auto now_seconds = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };

    std::thread watchdog([&] {
        while (!done.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            for (const Slot& slot : slots) {
                const std::int64_t started = slot.started.load();
                if (started != 0 && now_seconds() - started > static_cast<std::int64_t>(limit_seconds)) {
                    std::fprintf(stderr,
                                 "restore fuzz: case %llu of seed %llu ran past %llu s (a hang)\n",
                                 static_cast<unsigned long long>(slot.number.load()),
                                 static_cast<unsigned long long>(seed),
                                 static_cast<unsigned long long>(limit_seconds));
                    std::fflush(stderr);
                    std::_Exit(1);
                }
            }
        }
    });

    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
            for (std::uint64_t n = next++; n < first + cases; n = next++) {
                Mutator mutator(seed ^ (n * 0x9E3779B97F4A7C15u));
                const Fixture& fixture = all[n % all.size()];
                SnapshotMap mutated = fixture.snapshot;
                const std::string mutations = mutator.mutate(mutated);
                slots[w].number = n;
                slots[w].started = now_seconds();
                bool was_accepted = false;
                const std::string failure = check_case(fixture, mutated, was_accepted);
                slots[w].started = 0;
                if (was_accepted) ++accepted;
                if (!failure.empty()) {
                    const std::lock_guard lock(failures_mutex);
                    failures.push_back("seed " + std::to_string(seed) + ", case " +
                                       std::to_string(n) + " (" + fixture.name + "): " +
                                       mutations + "-> " + failure);
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    done = true;
    watchdog.join();
    for (const std::string& failure : failures) ADD_FAILURE() << failure;
    // Mutations that leave a snapshot acceptable are the ones that reach the simulation.
    std::printf("restore fuzz: seed %llu, %llu cases, %llu accepted\n",
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(cases),
                static_cast<unsigned long long>(accepted.load()));
    EXPECT_GT(accepted.load(), 0u);
}

}  // namespace
