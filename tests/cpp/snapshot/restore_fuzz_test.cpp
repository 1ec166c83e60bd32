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
//
// The boundary sweep writes each boundary value (0, -0, the least subnormal, 1e-300, 1e300, the
// largest double, 2^53, inf, -inf, a NaN with a payload, -1) and the edges of each slot's domain
// with the nearest values outside them into every number a snapshot carries, one at a time:
// every Float and integer field, every item of a list of numbers, every 8-byte slot of every
// packed value. A value outside the slot's domain must be refused; any other is refused with
// nothing changed (state hash and whole snapshot), or accepted, and then 30 minutes, a close
// and a whole day keep every price finite and the engine's own snapshot restores to the same
// state hash. From a domain's edge, where a value the model moves each day starts at its
// bound, the same holds through 5 whole days, the snapshot restoring after the first minute and
// at every close. The records of a list of maps share their fields, so the first stands for
// them all. Runs of several presets check that every snapshot the engine writes lies within its
// domains. CI sweeps every slot of pt-v20 in the middle of a day (the edges at every fourth
// slot) and the first slot of each field pt-v21 carries beyond those (about 30 s of CPU), and
// runs five presets 20 days; the full sweep takes five presets in three states each (fresh, in
// the middle of a day with every optional key, after a close) at every slot, then runs every
// shipped preset a thousand days, about 13 minutes of CPU:
//   build/cpp/tests/cpp/qv_tests --gtest_also_run_disabled_tests
//       --gtest_filter='RestoreBoundarySweep.DISABLED_*'

#include "snapshot/restore.h"

#include "engine/build.h"
#include "engine/columns.h"
#include "engine/engine.h"
#include "engine/population_state.h"
#include "engine/tick.h"
#include "message_format.h"
#include "params.h"
#include "rates.h"
#include "sectors.h"
#include "snapshot/domains.h"
#include "snapshot/snapshot.h"
#include "snapshot/state_hash.h"
#include "snapshot/value.h"
#include "snapshot_support.h"
#include "support.h"
#include "universe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using qv::Engine;
using qv::ModelParams;
using qv::TickCompany;
using qv::snapshot::DayLoop;
using qv::snapshot::SnapshotMap;
using qv::snapshot::SnapshotValue;
namespace snap = qv::snapshot;
using qv::test::Slot;
using qv::test::SlotCollector;
using qv::test::written_at;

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

// ---- Boundary sweep ---------------------------------------------------------------------------
// Every number a snapshot carries, one at a time, at each boundary value: every Float and
// integer field and every 8-byte slot of every packed value, in several models and states.

// The values written, as the doubles a Float or a packed slot holds (a NaN with a payload
// among them, kept as it is).
struct Boundary {
    const char* name;
    double value;
};

const std::vector<Boundary>& boundaries() {
    static const std::vector<Boundary> values = {
        {"0", 0.0},
        {"-0", -0.0},
        {"the least subnormal", std::numeric_limits<double>::denorm_min()},
        {"1e-300", 1e-300},
        {"1e300", 1e300},
        {"the largest double", std::numeric_limits<double>::max()},
        {"2^53", 9007199254740992.0},
        {"inf", std::numeric_limits<double>::infinity()},
        {"-inf", -std::numeric_limits<double>::infinity()},
        {"NaN with a payload", std::bit_cast<double>(std::uint64_t{0x7ff8000000000123})},
        {"-1", -1.0},
    };
    return values;
}

// The whole days an accepted value at a domain's edge runs: a value the model moves each day
// must keep within its domain through them, not just stay finite.
constexpr std::uint32_t EDGE_DAYS = 5;

// One model in one state, with its snapshot and the slots of its numbers.
struct SweepFixture {
    std::string name;
    Engine engine;
    DayLoop loop;
    SnapshotMap snapshot;
    std::vector<Slot> slots;
};

// A sweep engine in three states: fresh; in the middle of the first day, carrying every
// optional key a caller's calls put there (agent orders, fills, flows and impacts, pending lists, the day's news, macro
// pins with a pinned spread, a VIX target premium and floor, moved fundamentals and share
// counts); and after its close.
// Four companies and the three rate indices, built as the binding builds an engine, with a
// population deciding twice a day (the crowd every half hour) and short detector profiles: a
// day of minutes then costs a few milliseconds.
Engine sweep_engine(const ModelParams& params) {
    std::vector<TickCompany> roster;
    for (const qv::GeneratedInstrument& row : qv::random_universe(4, 7))
        roster.push_back(qv::to_tick_company(qv::to_instrument_init(row), roster.size()));
    std::vector<std::string> sectors;
    for (const qv::SectorSpec& sector : qv::SECTORS) sectors.emplace_back(sector.key);
    Engine engine = qv::build_from_opening(11, std::move(roster),
                                           qv::economy::create_initial_economy_state({}),
                                           qv::economy::CentralBankState{}, std::move(sectors),
                                           params, true);
    qv::test::install_test_rates(engine);
    qv::test::install_test_population(engine, 195, 130);
    return engine;
}

std::vector<SweepFixture> sweep_fixtures(const std::string& model, const ModelParams& params) {
    Engine engine = sweep_engine(params);
    qv::patch_draw(engine, qv::DrawStream::news, qv::DrawKind::uniform, 3, 0.25);
    qv::patch_draw(engine, qv::DrawStream::volume_idio, qv::DrawKind::normal, 0, -1.5);
    DayLoop loop;
    std::vector<SweepFixture> out;
    const auto keep = [&](const char* state) {
        SweepFixture f{model + ", " + state, engine, loop, snap::snapshot_with(engine, loop), {}};
        f.slots = SlotCollector().collect(f.snapshot);
        out.push_back(std::move(f));
    };
    keep("fresh");
    qv::test::open_test_day(engine, loop);
    qv::test::tick_test_minutes(engine, 30);
    const double price = engine.roster[0].stock.price;
    qv::test::place_test_order(engine, "alice", 0, qv::Side::buy, 100.0, 0.5 * price);
    qv::test::place_test_order(engine, "bob", 3, qv::Side::sell, 50.0, 2.0 * price,
                               qv::RestMode::range);
    (void)qv::test::trade_as_agent(engine, "carol", 0, qv::Side::buy, 500.0);
    qv::test::tick_test_minutes(engine, 5, 30);
    // Taken after the last minute, so its flow is still waiting.
    (void)qv::test::trade_as_agent(engine, "dave", 3, qv::Side::sell, 300.0);
    loop.pending_jump = qv::test::per_name(engine, 0.001);
    loop.pending_overnight = qv::test::per_name(engine, -0.002);
    loop.pending_fair_value = qv::test::per_name(engine, 0.5);
    if (params.dividend_payout_share != 0.0) loop.pending_dividend = qv::test::per_name(engine, 0.01);
    Engine pinned = engine;
    engine.pending.session_news.push_back({engine.roster[1].id, std::nullopt, -0.01});
    qv::test::pin_test_macro(engine, 0x4005, 1.75);
    qv::test::set_test_vix_target(engine, 4.0, 10.0, 12.5);
    engine.roster[0].eps = 1.5 * engine.roster[0].eps.value_or(1.0);
    engine.roster[0].stock.shares_outstanding *= 0.5;
    keep("mid-day");
    engine = std::move(pinned);
    qv::test::tick_test_minutes(engine, 355, 35);
    qv::test::close_test_day(engine, loop);
    loop.pending_fair_value.clear();
    keep("after a close");
    return out;
}

// What a sweep found.
struct SweepFigures {
    std::atomic<std::uint64_t> cases{0};
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<std::uint64_t> refused{0};
    std::mutex mutex;
    std::vector<std::string> failures;
};

// One value written at one slot: a boundary value, or an edge of the slot's domain or the
// nearest value outside it.
struct SweepCase {
    const SweepFixture* fixture;
    const Slot* slot;
    std::string name;
    double value;
    bool is_outside;  // outside the slot's domain: restore must refuse it
    bool is_edge;     // an edge of the slot's domain, not a boundary value
};

// The edges of `domain`, and the nearest values outside them.
std::vector<Boundary> edges(const snap::Domain& domain) {
    constexpr double largest = std::numeric_limits<double>::max();
    const double low = std::isfinite(domain.low) ? domain.low : -largest;
    const double high = std::isfinite(domain.high) ? domain.high : largest;
    std::vector<Boundary> out = {{"the domain's low edge", low},
                                 {"the domain's high edge", high}};
    if (low > -largest) out.push_back({"just below the domain", std::nextafter(low, -largest)});
    if (domain.above_low)
        out.push_back({"just above the domain's low edge", std::nextafter(low, largest)});
    if (high < largest) out.push_back({"just above the domain", std::nextafter(high, largest)});
    return out;
}

// Every boundary value at every slot of `fixture`, and the edges of each slot's domain at the
// first row of each field (every position of it) and then at every `edge_stride`-th slot. The
// fixture's own snapshot must restore and run cleanly first, or every case would be refused
// for it.
void add_cases(const SweepFixture& fixture, std::size_t edge_stride,
               std::vector<SweepCase>& cases) {
    Engine engine = fixture.engine;
    const qv::Outcome<DayLoop> restored = snap::restore(engine, fixture.snapshot);
    ASSERT_TRUE(restored.ok()) << fixture.name << ": " << restored.refusal().text;
    ASSERT_EQ(qv::test::a_day_later_restores_itself(engine, restored.value(), fixture.engine), "")
        << fixture.name;
    const ModelParams& params = fixture.engine.params;
    for (const Slot& slot : fixture.slots) {
        const snap::FieldDomain* field =
            snap::field_domain(fixture.engine, slot.field, slot.index);
        ASSERT_NE(field, nullptr) << slot.path << " has no domain";
        const snap::Domain domain = snap::domain_on(field->domain, params);
        std::vector<Boundary> values = boundaries();
        const std::size_t boundary_count = values.size();
        const bool has_edges = slot.index < field->row || slot.index % edge_stride == 0;
        if (has_edges && domain.reading == snap::Reading::number) {
            for (const Boundary& edge : edges(domain)) values.push_back(edge);
        }
        for (std::size_t v = 0; v < values.size(); ++v) {
            const Boundary& b = values[v];
            // An integer field refuses every Float by its kind; a number field, every value
            // outside its domain.
            const bool outside = domain.reading == snap::Reading::integer ||
                                 (domain.reading != snap::Reading::patched_draw &&
                                  !snap::is_within(domain, b.value));
            cases.push_back({&fixture, &slot, b.name, b.value, outside, v >= boundary_count});
        }
    }
}

// One case: restore the fixture's snapshot with the value at the slot onto a copy of its
// engine.
void sweep_case(const SweepCase& c, SweepFigures& figures) {
    const SweepFixture& fixture = *c.fixture;
    const SnapshotMap written = written_at(fixture.snapshot, *c.slot, c.value);
    Engine engine = fixture.engine;
    const qv::Outcome<DayLoop> restored = snap::restore(engine, written);
    ++figures.cases;
    std::string failure;
    if (!restored.ok()) {
        ++figures.refused;
        if (qv::test::first_difference(fixture.snapshot,
                                       snap::snapshot_with(engine, fixture.loop)))
            failure = "a refused restore changed the snapshot";
        else if (snap::state_hash_with_pending(engine, fixture.loop) !=
                 snap::state_hash_with_pending(fixture.engine, fixture.loop))
            failure = "a refused restore changed the state hash";
    } else {
        ++figures.accepted;
        if (c.is_outside)
            failure = "a value outside the slot's domain was accepted";
        else if (c.is_edge)
            failure = qv::test::whole_days_restore_themselves(engine, restored.value(),
                                                              fixture.engine, EDGE_DAYS);
        else
            failure = qv::test::a_day_later_restores_itself(engine, restored.value(),
                                                            fixture.engine);
    }
    if (failure.empty()) return;
    const std::lock_guard lock(figures.mutex);
    figures.failures.push_back(fixture.name + ": " + c.slot->path + " = " + c.name + " -> " +
                               failure);
}

// Every case, on up to four threads.
void sweep(const std::vector<SweepCase>& cases, SweepFigures& figures) {
    std::atomic<std::size_t> next{0};
    const unsigned workers = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w) {
        threads.emplace_back([&] {
            for (std::size_t j = next++; j < cases.size(); j = next++) sweep_case(cases[j], figures);
        });
    }
    for (std::thread& t : threads) t.join();
}

void report(const char* label, SweepFigures& figures) {
    for (const std::string& failure : figures.failures) ADD_FAILURE() << failure;
    std::printf("%s: %llu cases, %llu accepted, %llu refused, %zu property failures\n", label,
                static_cast<unsigned long long>(figures.cases.load()),
                static_cast<unsigned long long>(figures.accepted.load()),
                static_cast<unsigned long long>(figures.refused.load()), figures.failures.size());
}

// The ctest run: every slot of pt-v20 in the middle of a day at every boundary value, and at
// its domain's edges at every fourth slot (every slot of a field's first row); then, for each
// field pt-v21 carries beyond those, its first slot.
TEST(RestoreBoundarySweep, EveryNumberOfOneStateAtEachBoundaryIsRefusedWholeOrRunsCleanly) {
    const std::vector<SweepFixture> v20 = sweep_fixtures("pt-v20", *ModelParams::preset("pt-v20"));
    std::vector<SweepFixture> v21 = sweep_fixtures("pt-v21", *ModelParams::preset("pt-v21"));
    // Edge cases run days each: a quarter of the slots beyond the first rows keeps the sweep
    // near its cost when they ran one day each.
    constexpr std::size_t edge_stride = 4;
    std::vector<SweepCase> cases;
    add_cases(v20[1], edge_stride, cases);
    std::set<std::string> fields;
    for (const Slot& slot : v20[1].slots) fields.insert(slot.field);
    SweepFixture& extra = v21[1];
    std::erase_if(extra.slots, [&fields](const Slot& slot) {
        return fields.contains(slot.field) || slot.index != 0;
    });
    add_cases(extra, edge_stride, cases);
    SweepFigures figures;
    sweep(cases, figures);
    report("boundary sweep, pt-v20 mid-day and pt-v21's further fields", figures);
}

// Runs of `days` days of each model: every snapshot taken in the middle of a day or after
// its close lies within its domains (the writer's own check, in a build without asserts), and
// the last restores to the same state hash.
void runs_stay_within_their_domains(std::span<const std::string_view> models, std::uint32_t days) {
    for (const std::string_view model : models) {
        SCOPED_TRACE(model);
        Engine engine = sweep_engine(*ModelParams::preset(model));
        const Engine target = engine;
        DayLoop loop;
        for (std::uint32_t day = 0; day < days; ++day) {
            qv::test::open_test_day(engine, loop);
            qv::test::tick_test_minutes(engine, 195);
            for (int half = 0; half < 2; ++half) {
                if (half == 1) {
                    qv::test::tick_test_minutes(engine, 195, 195);
                    qv::test::close_test_day(engine, loop);
                    // A caller takes the day's impacts (take_impacts): a book left to grow
                    // would make each day's snapshot longer than the last.
                    engine.book.impacts.clear();
                }
                const std::optional<snap::DomainFault> fault =
                    snap::first_domain_fault(snap::snapshot_with(engine, loop), engine);
                ASSERT_FALSE(fault.has_value())
                    << "day " << day << ": " << fault->path << " is "
                    << qv::render_number(fault->value)
                    << (fault->field == nullptr ? ", without a domain" : "");
            }
        }
        Engine again = target;
        const qv::Outcome<DayLoop> restored = snap::restore(again, snap::snapshot_with(engine, loop));
        ASSERT_TRUE(restored.ok()) << restored.refusal().text;
        EXPECT_EQ(snap::state_hash_with_pending(again, restored.value()),
                  snap::state_hash_with_pending(engine, loop));
    }
}

TEST(RestoreBoundarySweep, RunsOfSeveralPresetsWriteOnlySnapshotsWithinTheirDomains) {
    constexpr std::string_view models[] = {"pt-v21", "pt-v20", "pt-v19", "pt-v12", "pt-v3"};
    runs_stay_within_their_domains(models, 20);
}

// The full sweep, then a thousand days of every shipped preset.
TEST(RestoreBoundarySweep, DISABLED_EveryNumberOfEveryModelAndState) {
    SweepFigures figures;
    for (const std::string_view model : {"pt-v21", "pt-v20", "pt-v19", "pt-v12", "pt-v3"}) {
        const std::vector<SweepFixture> all =
            sweep_fixtures(std::string(model), *ModelParams::preset(model));
        std::vector<SweepCase> cases;
        for (const SweepFixture& fixture : all) add_cases(fixture, 1, cases);
        sweep(cases, figures);
    }
    report("boundary sweep, every model and state", figures);
    runs_stay_within_their_domains(qv::PRESET_NAMES, 1000);
}

}  // namespace
