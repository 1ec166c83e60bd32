// Every vector the parameter checks accept drives an engine that prices finitely, restores its
// own snapshot at every close and holds no number past 1e50 that its shipped preset does not
// reach: each settable dial moved alone off a preset, at 0, negative, scaled up and down, at
// the chain's edges and at the values other presets ship.

#include "engine/build.h"
#include "engine/engine.h"
#include "message_format.h"
#include "params.h"
#include "params_invariants.h"
#include "params_soundness.h"
#include "presets.h"
#include "sectors.h"
#include "snapshot/snapshot.h"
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
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using qv::Engine;
using qv::ModelParams;
using qv::snapshot::DayLoop;
using qv::snapshot::SnapshotMap;
using qv::snapshot::SnapshotValue;
namespace snap = qv::snapshot;

constexpr std::uint32_t DAYS = 5;
// A state number past this that the shipped preset never holds is a state on its way out.
constexpr double LARGE_STATE = 1e50;
// Fields whose domain reaches past it by design: the minute's fair value (any size, inf
// included, while the price is held within its cap) and the nominal output base (a product of
// two levels of up to 1e50 each).
const std::set<std::string> WIDE_FIELDS = {"tick_fundamental", "nominal_output_base"};

// The short warm-up: a few macro days and prehistory sessions instead of the shipped years.
ModelParams with_short_warm_up(ModelParams params) {
    params.macro_burn_in_days = 40.0;
    params.market_prehistory_sessions = 2.0;
    return params;
}

// Five names of a generated universe.
std::vector<qv::InstrumentInit> generated_universe() {
    std::vector<qv::InstrumentInit> universe;
    for (const qv::GeneratedInstrument& row : qv::random_universe(5, 3))
        universe.push_back(qv::to_instrument_init(row));
    return universe;
}

// An engine of `universe` and the three rate indices, built as the binding builds one
// (prehistory and warm-up played).
Engine sweep_engine(const ModelParams& params,
                    const std::vector<qv::InstrumentInit>& universe = generated_universe(),
                    std::uint64_t seed = 11) {
    std::vector<qv::TickCompany> roster;
    for (const qv::InstrumentInit& listed : universe)
        roster.push_back(qv::to_tick_company(listed, roster.size()));
    std::vector<std::string> sectors;
    for (const qv::SectorSpec& sector : qv::SECTORS) sectors.emplace_back(sector.key);
    Engine engine = qv::build_from_opening(seed, std::move(roster),
                                           qv::economy::create_initial_economy_state({}),
                                           qv::economy::CentralBankState{}, std::move(sectors),
                                           params, true);
    qv::test::install_test_rates(engine);
    return engine;
}

// The fields (paths without their indices) holding a number past LARGE_STATE.
class LargeFields {
public:
    std::set<std::string> of(const SnapshotMap& snapshot) {
        map(snapshot, "");
        return std::move(out_);
    }

private:
    void map(const SnapshotMap& map, const std::string& prefix) {
        for (const snap::SnapshotEntry& entry : map.entries) value(entry.value, prefix + entry.key);
    }

    void value(const SnapshotValue& v, const std::string& field) {
        // A generator's words travel as doubles holding their bits: no number.
        if (field.ends_with("rng") || WIDE_FIELDS.contains(field)) return;
        if (const auto* f = std::get_if<SnapshotValue::Float>(&v.data)) {
            if (std::fabs(f->value) > LARGE_STATE) out_.insert(field);
        } else if (const auto* d = std::get_if<SnapshotValue::Dict>(&v.data)) {
            map(d->map, field + ".");
        } else if (const std::vector<SnapshotValue>* items = v.items()) {
            for (const SnapshotValue& item : *items) value(item, field);
        } else if (const auto* b = std::get_if<SnapshotValue::Bytes>(&v.data)) {
            for (std::size_t k = 0; k + 8 <= b->value.size(); k += 8) {
                double x = 0.0;
                std::memcpy(&x, b->value.data() + k, 8);
                if (std::fabs(x) > LARGE_STATE) out_.insert(field);
            }
        }
    }

    std::set<std::string> out_;
};

// What `days` days of `params` break, or empty: a price that is not finite, an own snapshot
// refused or restoring to another hash, or a field past LARGE_STATE outside `allowed`. The
// fields past it are added to `seen`.
std::string days_break(const ModelParams& params, const std::set<std::string>& allowed,
                       std::set<std::string>& seen, std::uint32_t days = DAYS,
                       const std::vector<qv::InstrumentInit>& universe = generated_universe(),
                       std::uint64_t seed = 11) {
    Engine engine = sweep_engine(params, universe, seed);
    const Engine target = engine;
    DayLoop loop;
    const auto large = [&](std::string_view when) -> std::string {
        for (const std::string& field : LargeFields().of(snap::snapshot_with(engine, loop))) {
            seen.insert(field);
            if (!allowed.contains(field)) return std::string(when) + " " + field + " is past 1e50";
        }
        return "";
    };
    if (std::string failed = qv::test::non_finite_price(engine, "after the build");
        !failed.empty())
        return failed;
    if (std::string failed = large("after the build"); !failed.empty()) return failed;
    for (std::uint32_t day = 1; day <= days; ++day) {
        const std::string when = "on day " + std::to_string(day);
        qv::test::open_test_day(engine, loop);
        if (std::string failed = qv::test::minutes_and_close_keep_prices_finite(engine, loop,
                                                                                 390, when);
            !failed.empty())
            return failed;
        if (std::string failed = qv::test::own_snapshot_restores(engine, loop, target, when);
            !failed.empty())
            return failed;
        if (std::string failed = large(when); !failed.empty()) return failed;
    }
    return "";
}

// The parameter checks' refusal of a vector, or nothing.
std::optional<std::string> refusal(const ModelParams& params) {
    if (auto failure = qv::params_invariants(params)) return failure;
    return qv::params_soundness(params);
}

struct SweepCase {
    std::string label;
    ModelParams params;
    const std::set<std::string>* allowed;
};

struct SweepFigures {
    std::atomic<std::uint64_t> cases{0};
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<std::uint64_t> refused{0};
    std::mutex mutex;
    std::vector<std::string> failures;
};

void sweep(const std::vector<SweepCase>& cases, SweepFigures& figures, unsigned workers) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w) {
        threads.emplace_back([&] {
            for (std::size_t i = next++; i < cases.size(); i = next++) {
                const SweepCase& c = cases[i];
                ++figures.cases;
                if (refusal(c.params)) {
                    ++figures.refused;
                    continue;
                }
                ++figures.accepted;
                std::set<std::string> seen;
                const std::string failed = days_break(c.params, *c.allowed, seen);
                if (failed.empty()) continue;
                const std::lock_guard lock(figures.mutex);
                figures.failures.push_back(c.label + ": " + failed);
            }
        });
    }
    for (std::thread& t : threads) t.join();
}

// How far a sweep reaches: the multiples of the preset value, and whether the chain's edges
// and the other presets' values are probed.
struct Reach {
    std::vector<double> factors;
    bool edges = true;
    bool others = true;
};

// The values dial `name` takes off `base`.
std::vector<double> probe_values(std::string_view name, const ModelParams& base,
                                 const Reach& reach,
                                 const std::vector<qv::DialRange>& ranges) {
    const double shipped = *base.get(name);
    std::vector<double> values = {0.0, shipped == 0.0 ? -1.0 : -shipped};
    for (const double k : reach.factors) {
        values.push_back(shipped * k);
        values.push_back(shipped / k);
    }
    bool is_off_everywhere = true;
    for (const std::string_view preset : qv::PRESET_NAMES) {
        const double value = *qv::ModelParams::preset(preset)->get(name);
        if (value != 0.0) is_off_everywhere = false;
        if (reach.others) values.push_back(value);
    }
    // A mechanism no preset switches on: plausible settings of it.
    if (is_off_everywhere && reach.others) {
        for (const double v : {1.0, 0.5, 0.1, 0.01, 2.0, 10.0}) values.push_back(v);
    }
    if (reach.edges) {
        for (const qv::DialRange& range : ranges) {
            if (range.name != name) continue;
            for (const double edge : {range.low, range.high})
                if (std::isfinite(edge)) values.push_back(edge);
        }
    }
    std::vector<double> out;
    for (const double v : values) {
        const bool is_new = std::none_of(out.begin(), out.end(), [v](double o) {
            return std::bit_cast<std::uint64_t>(o) == std::bit_cast<std::uint64_t>(v);
        });
        if (is_new && std::isfinite(v) && v != shipped) out.push_back(v);
    }
    return out;
}

// One model's cases: every settable dial at every probe value, as with_override sets it.
void add_cases(const std::string& label, const ModelParams& base,
               const std::set<std::string>& allowed, const Reach& reach,
               std::vector<SweepCase>& cases) {
    const std::vector<qv::DialRange> ranges = qv::invariant_dial_ranges();
    for (const std::string_view name : qv::SETTABLE_NAMES) {
        for (const double value : probe_values(name, base, reach, ranges)) {
            qv::Outcome<ModelParams> moved = base.with_override(name, value);
            if (!moved.ok()) continue;
            cases.push_back({label + " " + std::string(name) + "=" + qv::render_number(value),
                             std::move(moved.value()), &allowed});
        }
    }
}

struct SweepModel {
    std::string label;
    ModelParams params;
    std::set<std::string> allowed;
};

// A preset, with the short warm-up or its own, and the large fields its own run holds.
SweepModel sweep_model(std::string_view preset, bool is_short) {
    ModelParams params = *ModelParams::preset(preset);
    if (is_short) params = with_short_warm_up(params);
    SweepModel model{std::string(preset) + (is_short ? " (short warm-up)" : ""), params, {}};
    std::set<std::string> none;
    const std::string failed = days_break(params, none, model.allowed);
    EXPECT_EQ(failed.find("past 1e50") == std::string::npos ? failed : "", "") << model.label;
    return model;
}

void run_sweep(const std::vector<std::pair<std::string_view, bool>>& models, const Reach& reach,
               unsigned workers, const char* title) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<SweepModel> built;
    built.reserve(models.size());
    for (const auto& [preset, is_short] : models) built.push_back(sweep_model(preset, is_short));
    std::vector<SweepCase> cases;
    for (const SweepModel& model : built)
        add_cases(model.label, model.params, model.allowed, reach, cases);
    SweepFigures figures;
    sweep(cases, figures, workers);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s: %llu cases, %llu accepted, %llu refused, %zu failures, %.0f s\n", title,
                static_cast<unsigned long long>(figures.cases.load()),
                static_cast<unsigned long long>(figures.accepted.load()),
                static_cast<unsigned long long>(figures.refused.load()), figures.failures.size(),
                seconds);
    std::fflush(stdout);
    std::sort(figures.failures.begin(), figures.failures.end());
    for (const std::string& failure : figures.failures) ADD_FAILURE() << failure;
}

// A thinned sweep: every dial of the default preset with the short warm-up at 0, negative,
// and ten times and a tenth of its value.
TEST(ModelVectorSweep, EveryDialMovedAloneKeepsTheDefaultModelSound) {
    run_sweep({{"pt-v21", true}}, Reach{{10.0}, false, false}, 2, "thinned sweep");
}

// The whole sweep, run by hand.
TEST(ModelVectorSweep, DISABLED_EveryDialOfThreePresetsAtEveryProbe) {
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency() / 2);
    const Reach reach{{2.0, 10.0, 100.0, 1e3, 1e6}, true, true};
    run_sweep({{"pt-v21", true}}, reach, workers, "pt-v21, short warm-up");
    run_sweep({{"pt-v12", true}}, reach, workers, "pt-v12, short warm-up");
    run_sweep({{"pt-v1", true}}, reach, workers, "pt-v1, short warm-up");
    run_sweep({{"pt-v21", false}}, reach, workers, "pt-v21, shipped warm-up");
}

// One name of price and earnings 1e50 over one share.
std::vector<qv::InstrumentInit> big_universe() {
    qv::InstrumentInit big;
    big.ticker = "BIG";
    big.sector = "technology";
    big.initial_price = 1e50;
    big.shares_outstanding = 1.0;
    big.eps = 1e50;
    return {big};
}

// Vectors the invariants pass whose formulas had no value: each prices finitely and restores
// its own snapshot for five days with the shipped warm-up (or the short one where marked), or
// is refused by the soundness check with its message.
TEST(ModelVectorSweep, VectorsTheChainPassesPriceOrAreRefused) {
    struct Case {
        const char* preset;
        std::vector<std::pair<const char*, double>> overrides;
        const char* refused;  // the soundness check's message, or null where it runs
        bool is_big = false;
        bool is_short = false;  // the short warm-up
    };
    const std::vector<Case> cases = {
        {"pt-v21", {{"market_factor_sigma", 0.0}}, nullptr},
        {"pt-v21", {{"sector_vix_coupling", 1.5}}, nullptr},
        {"pt-v21", {{"sector_vix_coupling", -1.0}}, nullptr},
        {"pt-v21", {{"jump_vix_coupling", 18.8}}, nullptr},
        {"pt-v21", {{"jump_vix_coupling", 2.6}}, nullptr},
        {"pt-v21", {{"garch_vix_coupling", 10.4}}, nullptr},
        {"pt-v21", {{"volume_move_floor", -0.267}}, nullptr},
        {"pt-v21", {{"volume_move_cap", -1.17}}, nullptr},
        {"pt-v21", {{"volume_move_response", -0.6}}, nullptr},
        {"pt-v12", {{"volume_move_response", -0.5}}, nullptr},
        {"pt-v1", {{"volume_move_response", -0.5}}, nullptr},
        {"pt-v21", {{"vix_level_sigma", 9.21}}, nullptr},
        {"pt-v21", {{"price_hard_cap", 1e60}}, nullptr, true},
        {"pt-v21", {{"price_hard_cap", 1e-51}}, nullptr, true},
        {"pt-v21", {{"price_hard_cap", 1e-51}}, nullptr},
        // Found by the whole sweep, each with the short warm-up.
        {"pt-v21", {{"crash_amplifier_slope", 200000.0}}, nullptr, false, true},
        {"pt-v21", {{"endogenous_news_sigma", 17510.04376}}, nullptr, false, true},
        {"pt-v12", {{"endogenous_news_sigma", 25000.0}}, nullptr, false, true},
        {"pt-v21", {{"garch_floor_multiple", 250000.0}}, nullptr, false, true},
        {"pt-v21", {{"jump_sigma_idio", 31800.0}}, nullptr, false, true},
        {"pt-v1", {{"market_factor_sigma", 16000.0}}, nullptr, false, true},
        {"pt-v21", {{"market_factor_sigma", 7099.478}}, nullptr, false, true},
        {"pt-v21", {{"crisis_blend_source", 1e6}},
         "crisis_blend_source is 1000000. It is a blend weight, in [0, 1].", false, true},
        {"pt-v21", {{"vix_ceiling", -1.0}},
         "vix_ceiling is -1. It is the highest VIX level in points, in [0, inf)."},
        {"pt-v21", {{"market_vol_vix_smooth", -1.0}},
         "market_vol_vix_smooth is -1. It is a smoothing length in sessions, in [1, inf); 0 is "
         "off."},
        {"pt-v21", {{"market_vol_vix_smooth", 0.003}},
         "market_vol_vix_smooth is 0.003. It is a smoothing length in sessions, in [1, inf); 0 "
         "is off."},
        {"pt-v21", {{"jump_intensity_idio", -0.001}},
         "jump_intensity_idio is -0.001. It is a daily jump intensity, in [0, inf)."},
        {"pt-v21", {{"volume_persistence", 4.11}},
         "volume_persistence is 4.11. It is a daily persistence, in [-1, 1]."},
        {"pt-v21", {{"volume_persistence", 1.4}},
         "volume_persistence is 1.4. It is a daily persistence, in [-1, 1]."},
        {"pt-v12", {{"volume_persistence", 1.4}},
         "volume_persistence is 1.4. It is a daily persistence, in [-1, 1]."},
        {"pt-v21", {{"phase_target_range_draw", 261.0}},
         "phase_target_range_draw is 261. It is a multiple of a phase's growth range, in [-65, "
         "65]."},
        {"pt-v12", {{"market_vol_vix_anchor", 0.0}},
         "market_vol_vix_anchor is 0. It is a VIX level in points, in [0.01, inf)."},
        {"pt-v12", {{"market_vol_vix_anchor", -20.0}},
         "market_vol_vix_anchor is -20. It is a VIX level in points, in [0.01, inf)."},
    };
    for (const Case& c : cases) {
        ModelParams params = *ModelParams::preset(c.preset);
        std::string label = c.preset;
        for (const auto& [name, value] : c.overrides) {
            params = params.with_override(name, value).value();
            label += std::string(" ") + name + "=" + qv::render_number(value);
        }
        if (c.is_big) label += " (BIG)";
        if (c.is_short) {
            params = with_short_warm_up(params);
            label += " (short warm-up)";
        }
        SCOPED_TRACE(label);
        ASSERT_EQ(qv::params_invariants(params), std::nullopt);
        if (c.refused != nullptr) {
            EXPECT_EQ(qv::params_soundness(params), std::optional<std::string>(c.refused));
            continue;
        }
        ASSERT_EQ(qv::params_soundness(params), std::nullopt);
        const std::vector<qv::InstrumentInit> universe =
            c.is_big ? big_universe() : generated_universe();
        const std::uint64_t seed = c.is_big ? 3 : 11;
        // A name of 1e50 holds numbers past 1e50 under the shipped preset too.
        std::set<std::string> shipped;
        if (c.is_big) {
            (void)days_break(*ModelParams::preset(c.preset), {}, shipped, DAYS, universe, seed);
        }
        std::set<std::string> seen;
        EXPECT_EQ(days_break(params, shipped, seen, DAYS, universe, seed), "");
    }
}

}  // namespace
