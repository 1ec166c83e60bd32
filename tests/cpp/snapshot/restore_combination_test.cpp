// Restore with many numbers at their domains' edges together: from snapshots of three presets
// in several states, a random half of the numbers read as plain model numbers is set to
// exactly the low or the high edge of its domain, and the snapshot restored. A refusal must
// change nothing; an accepted restore must run whole days with every price finite, the
// engine's own snapshot restoring to the same state hash after the first minute and at every
// close. A sweep of one edge at a time (RestoreBoundarySweep) cannot see a number that only
// overflows beside another's edge.
//
// A failure prints the seed, the trial, the state and the edits that still fail with the same
// kind of failure once every edit that can be dropped is dropped. CI runs 90 seeded trials
// with 5 days (a few seconds); the long run takes 1000 trials with 5 days and 1000 with 30
// (about 3 minutes of CPU when none fails; shrinking a failure costs more):
//   build/cpp/tests/cpp/qv_tests --gtest_also_run_disabled_tests
//       --gtest_filter='RestoreCombination.DISABLED_*'
// QV_COMBINATION_SEED, QV_COMBINATION_TRIALS, QV_COMBINATION_FIRST and QV_COMBINATION_DAYS set
// the long run's seed, trial count, first trial and days (one count of days when given):
// QV_COMBINATION_FIRST=<trial> with QV_COMBINATION_TRIALS=1 replays one trial alone.

#include "snapshot/restore.h"

#include "binding/roster.h"
#include "binding/state.h"
#include "economy/state.h"
#include "engine/engine.h"
#include "engine/opening_cache.h"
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
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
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
using qv::test::Slot;
namespace snap = qv::snapshot;

std::uint64_t env_u64(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    return text == nullptr ? fallback : std::strtoull(text, nullptr, 10);
}

// A number read as a plain model number, and the two edges of its domain on the engine's
// model: the bound itself, or the nearest value inside it where the bound is excluded, or the
// largest double where there is none.
struct EdgeSlot {
    Slot slot;
    double low;
    double high;
    bool joint;  // read with others under a rule of their own
};

// One state to restore onto a copy of itself, with its snapshot and its numbers' edges.
struct Fixture {
    std::string name;
    Engine engine;
    DayLoop loop;
    SnapshotMap snapshot;
    std::vector<EdgeSlot> edges;
};

// The numbers of `snapshot` read as plain model numbers, with their edges on `engine`.
std::vector<EdgeSlot> edge_slots(const Engine& engine, const SnapshotMap& snapshot) {
    constexpr double largest = std::numeric_limits<double>::max();
    std::vector<EdgeSlot> out;
    for (Slot& slot : qv::test::SlotCollector(true).collect(snapshot)) {
        const snap::FieldDomain* field = snap::field_domain(engine, slot.field, slot.index);
        if (field == nullptr || field->domain.reading != snap::Reading::number) continue;
        const snap::Domain domain = snap::domain_on(field->domain, engine.params);
        double low = std::isfinite(domain.low) ? domain.low : -largest;
        const double high = std::isfinite(domain.high) ? domain.high : largest;
        if (domain.above_low) low = std::nextafter(low, largest);
        // The cycle nowcast's weights sum to one; the population's flat state holds its
        // layout, its names' positions and its cache's keys among its numbers.
        const bool joint =
            slot.field == "economy.cycle_nowcast" || slot.field == "population.state";
        out.push_back({std::move(slot), low, high, joint});
    }
    return out;
}

// Three equities of the generated universe of seed 5 and the three rate indices, built with
// seed 7 as the binding builds an engine.
Engine u3_engine(const ModelParams& params) {
    std::vector<qv::TickCompany> roster;
    for (const qv::GeneratedInstrument& row : qv::random_universe(3, 5))
        roster.push_back(qv::to_tick_company(qv::to_instrument_init(row), roster.size()));
    std::vector<std::string> sectors;
    for (const qv::SectorSpec& sector : qv::SECTORS) sectors.emplace_back(sector.key);
    Engine engine = qv::with_params_from_opening(
        7, std::move(roster), qv::economy::create_initial_economy_state({}),
        qv::economy::CentralBankState{}, std::move(sectors), params, true, false);
    qv::test::install_test_rates(engine);
    return engine;
}

// The engine's share counts with the second equity's halved, set as a caller sets them.
void halve_a_share_count(Engine& engine) {
    std::vector<std::string> tickers;
    for (const qv::TickCompany& company : engine.roster) tickers.push_back(company.ticker);
    qv::binding::BindingState state = qv::binding::new_state(engine, std::move(tickers));
    std::vector<double> shares = qv::binding::shares_outstanding(engine);
    shares[1] *= 0.5;
    ASSERT_FALSE(qv::binding::set_shares_outstanding(state, shares).has_value());
    engine = std::move(state.engine);
}

// A model's engine in six states: after three whole days; with a book (a market order taken
// and a share count changed); in the middle of the next session with waiting limit orders, a
// market order and another share count; after that day's close; three days later; and in the
// middle of a day with a population of every kind of participant trading.
std::vector<Fixture> fixtures_of(const std::string& model) {
    Engine engine = u3_engine(*ModelParams::preset(model));
    DayLoop loop;
    std::vector<Fixture> out;
    const auto keep = [&](const char* state) {
        SnapshotMap snapshot = snap::snapshot_with(engine, loop);
        std::vector<EdgeSlot> edges = edge_slots(engine, snapshot);
        out.push_back({model + ", " + state, engine, loop, std::move(snapshot), std::move(edges)});
    };
    for (int day = 0; day < 3; ++day) qv::test::run_test_day(engine, loop);
    keep("after 3 days");
    (void)qv::test::trade_as_agent(engine, "ann", 0, qv::Side::buy, 1000.0);
    halve_a_share_count(engine);
    keep("with a book");
    qv::test::open_test_day(engine, loop);
    qv::test::tick_test_minutes(engine, 30);
    const double price = engine.roster[2].stock.price;
    qv::test::place_test_order(engine, "bo", 2, qv::Side::buy, 100.0, 0.5 * price);
    qv::test::place_test_order(engine, "cy", 2, qv::Side::sell, 50.0, 2.0 * price,
                               qv::RestMode::range);
    (void)qv::test::trade_as_agent(engine, "di", 1, qv::Side::sell, 300.0);
    halve_a_share_count(engine);
    keep("mid-session");
    qv::test::tick_test_minutes(engine, 360, 30);
    qv::test::close_test_day(engine, loop);
    keep("after its close");
    for (int day = 0; day < 3; ++day) qv::test::run_test_day(engine, loop);
    keep("3 days later");
    qv::test::install_test_population(engine, 30, 30);
    qv::test::open_test_day(engine, loop);
    qv::test::tick_test_minutes(engine, 200);
    keep("with a population, mid-session");
    return out;
}

// pt-v21 (the default), pt-v1 and pt-v18.
const std::vector<Fixture>& fixtures() {
    static const std::vector<Fixture> all = [] {
        std::vector<Fixture> out;
        for (const char* model : {"pt-v21", "pt-v1", "pt-v18"}) {
            for (Fixture& fixture : fixtures_of(model)) out.push_back(std::move(fixture));
        }
        return out;
    }();
    return all;
}

// One number set to an edge.
struct Edit {
    const EdgeSlot* at;
    double value;
};

std::string describe(const std::vector<Edit>& edits) {
    std::string out;
    for (const Edit& edit : edits) {
        if (!out.empty()) out += ", ";
        out += edit.at->slot.path + " = " + qv::render_number(edit.value);
    }
    return out;
}

// What a trial gave: refused, passed, or a failure with its kind (the snapshot field a
// refusal names, or what else broke) and its text.
struct Result {
    bool refused = false;
    std::string refusal;  // the field a refusal names, or its text
    std::string kind;
    std::string failure;
};

// The kind of a failure: a price that is not finite, an own snapshot refused at a field the
// refusal names (whichever item of it), a hash that moved, or a refused restore that changed
// something. A restore's refusal gives its kind the same way: the field it names.
std::string kind_of(const std::string& text) {
    if (text.find("the price of") != std::string::npos) return "a price not finite";
    const std::string own = text.find("own snapshot is refused") != std::string::npos
                                ? "own snapshot refused at "
                                : "refused at ";
    static constexpr std::string_view field = "snapshot field ";
    const std::size_t at = text.find(field);
    if (at == std::string::npos) {
        // A rule over several numbers: its words, without the values.
        const std::string rule = text.substr(0, text.find(", got"));
        return own == "refused at " ? rule : own + rule;
    }
    const std::size_t from = at + field.size();
    std::string path = text.substr(from, text.find(' ', from) - from);
    for (std::size_t open = path.find('['); open != std::string::npos;
         open = path.find('[', open + 1)) {
        const std::size_t close = path.find(']', open);
        if (close != std::string::npos) path.erase(open + 1, close - open - 1);
    }
    return own + path;
}

// Restores the fixture's snapshot with `edits` onto a copy of its engine; a refusal must
// change nothing, an acceptance must run `days` whole days cleanly.
Result run_trial(const Fixture& fixture, const std::vector<Edit>& edits, std::uint32_t days) {
    SnapshotMap written = fixture.snapshot;
    for (const Edit& edit : edits) qv::test::write_at(written, edit.at->slot, edit.value);
    Engine engine = fixture.engine;
    const qv::Outcome<DayLoop> restored = snap::restore(engine, written);
    Result result;
    if (!restored.ok()) {
        result.refused = true;
        result.refusal = kind_of(restored.refusal().text);
        if (qv::test::first_difference(fixture.snapshot, snap::snapshot_with(engine, fixture.loop)))
            result.failure = "a refused restore changed the snapshot";
        else if (snap::state_hash_with_pending(engine, fixture.loop) !=
                 snap::state_hash_with_pending(fixture.engine, fixture.loop))
            result.failure = "a refused restore changed the state hash";
    } else {
        result.failure = qv::test::whole_days_restore_themselves(engine, restored.value(),
                                                                 fixture.engine, days);
    }
    if (!result.failure.empty()) result.kind = kind_of(result.failure);
    return result;
}

// `edits` with every edit dropped that the failure of `kind` does not need: runs of edits
// halving in length, down to one at a time.
std::vector<Edit> shrunk(const Fixture& fixture, std::vector<Edit> edits, std::uint32_t days,
                         const std::string& kind) {
    for (std::size_t run = std::max<std::size_t>(edits.size() / 2, 1);; run /= 2) {
        for (std::size_t i = 0; i < edits.size();) {
            std::vector<Edit> fewer = edits;
            fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(i),
                        fewer.begin() + static_cast<std::ptrdiff_t>(std::min(i + run, edits.size())));
            if (run_trial(fixture, fewer, days).kind == kind) edits = std::move(fewer);
            else i += run;
        }
        if (run == 1) return edits;
    }
}

// The edits of trial `trial`: each plain number of its fixture at an edge with one chance in
// two, the low or the high edge alike. Edges of numbers read under a joint rule are almost
// always refused, and would hide the rest: only every eighth trial takes them, which keeps
// refusals to check that they change nothing.
std::vector<Edit> edits_of(const Fixture& fixture, std::uint64_t seed, std::uint64_t trial) {
    std::mt19937_64 random(seed ^ (trial * 0x9E3779B97F4A7C15u));
    std::vector<Edit> edits;
    for (const EdgeSlot& edge : fixture.edges) {
        const std::uint64_t draw = random();
        if ((draw & 1) == 0 || (edge.joint && trial % 8 != 7)) continue;
        edits.push_back({&edge, (draw & 2) == 0 ? edge.low : edge.high});
    }
    return edits;
}

// What a run of trials found.
struct Figures {
    std::atomic<std::uint64_t> trials{0};
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<std::uint64_t> refused{0};
    std::mutex mutex;
    std::map<std::string, std::uint64_t> kinds;
    std::map<std::string, std::uint64_t> refusals;
    std::vector<std::string> failures;
};

// Trials `first` to `first + count - 1` of `seed`, each running `days` days, on up to four
// threads; trial n takes fixture n modulo their count.
void run_trials(std::uint64_t seed, std::uint64_t first, std::uint64_t count, std::uint32_t days,
                Figures& figures) {
    const std::vector<Fixture>& all = fixtures();
    std::atomic<std::uint64_t> next{first};
    const unsigned workers = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w) {
        threads.emplace_back([&] {
            for (std::uint64_t n = next++; n < first + count; n = next++) {
                const Fixture& fixture = all[n % all.size()];
                const std::vector<Edit> edits = edits_of(fixture, seed, n);
                const Result result = run_trial(fixture, edits, days);
                ++figures.trials;
                ++(result.refused ? figures.refused : figures.accepted);
                if (result.refused) {
                    const std::lock_guard lock(figures.mutex);
                    ++figures.refusals[result.refusal];
                }
                if (result.failure.empty()) continue;
                const std::vector<Edit> fewest = shrunk(fixture, edits, days, result.kind);
                const Result again = run_trial(fixture, fewest, days);
                const std::lock_guard lock(figures.mutex);
                ++figures.kinds[result.kind];
                figures.failures.push_back(
                    "seed " + std::to_string(seed) + ", trial " + std::to_string(n) + " (" +
                    fixture.name + ", " + std::to_string(days) + " days, " +
                    std::to_string(edits.size()) + " edits): " + result.failure +
                    "\n  fails with " + std::to_string(fewest.size()) + " of them: " +
                    describe(fewest) + "\n  -> " + again.failure);
            }
        });
    }
    for (std::thread& t : threads) t.join();
}

void report(const std::string& label, Figures& figures) {
    std::sort(figures.failures.begin(), figures.failures.end());
    for (const std::string& failure : figures.failures) ADD_FAILURE() << failure;
    std::printf("%s: %llu trials, %llu accepted, %llu refused, %zu failures\n", label.c_str(),
                static_cast<unsigned long long>(figures.trials.load()),
                static_cast<unsigned long long>(figures.accepted.load()),
                static_cast<unsigned long long>(figures.refused.load()), figures.failures.size());
    for (const auto& [kind, count] : figures.kinds)
        std::printf("  failed, %llu: %s\n", static_cast<unsigned long long>(count), kind.c_str());
    for (const auto& [refusal, count] : figures.refusals)
        std::printf("  refused, %llu: %s\n", static_cast<unsigned long long>(count),
                    refusal.c_str());
}

// Every fixture's own snapshot restores and runs its days cleanly, and holds many numbers to
// edit: else every trial would fail, or pass, for the fixture alone.
TEST(RestoreCombination, EveryStateRunsCleanlyUnedited) {
    for (const Fixture& fixture : fixtures()) {
        EXPECT_EQ(run_trial(fixture, {}, 5).failure, "") << fixture.name;
        EXPECT_GT(fixture.edges.size(), 200u) << fixture.name;
    }
}

// CI: 90 trials, five in each state of each preset, 5 days each.
TEST(RestoreCombination, HalfTheNumbersAtTheirEdgesAreRefusedWholeOrRunFiveDaysCleanly) {
    Figures figures;
    run_trials(20261213, 0, 90, 5, figures);
    report("restore combinations, 5 days", figures);
}

TEST(RestoreCombination, DISABLED_ManyTrialsOfFiveAndThirtyDays) {
    const std::uint64_t seed = env_u64("QV_COMBINATION_SEED", 20261213);
    const std::uint64_t first = env_u64("QV_COMBINATION_FIRST", 0);
    const std::uint64_t count = env_u64("QV_COMBINATION_TRIALS", 1000);
    std::vector<std::uint32_t> day_counts = {5, 30};
    if (std::getenv("QV_COMBINATION_DAYS") != nullptr)
        day_counts = {static_cast<std::uint32_t>(env_u64("QV_COMBINATION_DAYS", 5))};
    for (const std::uint32_t days : day_counts) {
        Figures figures;
        run_trials(seed, first, count, days, figures);
        report("restore combinations, seed " + std::to_string(seed) + ", " +
                   std::to_string(days) + " days",
               figures);
    }
}

}  // namespace
