// The domain of every number a snapshot carries: the engine writes only numbers within them,
// restore refuses one outside with its rule, and the writer asserts them where asserts are on.

#include "snapshot/domains.h"

#include "engine/engine.h"
#include "invariant.h"
#include "message_format.h"
#include "params.h"
#include "snapshot/restore.h"
#include "snapshot/snapshot.h"
#include "snapshot/state_hash.h"
#include "snapshot/value.h"
#include "snapshot_support.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using qv::Engine;
using qv::ModelParams;
using qv::snapshot::DayLoop;
using qv::snapshot::SnapshotMap;
using qv::snapshot::SnapshotValue;
namespace snap = qv::snapshot;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

ModelParams preset(std::string_view name) { return *ModelParams::preset(name); }

// The value at the dotted `path` of `map`.
SnapshotValue& at(SnapshotMap& map, std::string_view path) {
    if (SnapshotValue* found = qv::test::value_at(map, path)) return *found;
    ADD_FAILURE() << "no " << path;
    return map.entries.front().value;
}

// Writes `value` into slot `slot` of the packed doubles at `path`, its bits as they are.
void set_slot(SnapshotMap& map, std::string_view path, std::size_t slot, double value) {
    qv::test::write_slot(std::get<SnapshotValue::Bytes>(at(map, path).data).value, slot, value);
}

// The first record's map of the list of maps at `path`.
SnapshotMap& first_record(SnapshotMap& map, std::string_view path) {
    auto& items = std::get<SnapshotValue::List>(at(map, path).data).items;
    return std::get<SnapshotValue::Dict>(items.front().data).map;
}

// The refusal the domain walk gives `snapshot` on `engine`, or empty when every number lies
// in its domain.
std::string refusal_of(const SnapshotMap& snapshot, const Engine& engine) {
    const std::optional<snap::DomainFault> fault = snap::first_domain_fault(snapshot, engine);
    if (!fault) return "";
    if (fault->field == nullptr) return fault->path + " has no domain";
    return snap::domain_refusal(*fault, engine.params).text;
}

// The model's own snapshots, in every state a snapshot covers, of every model a gate
// distinguishes: the table has a domain for each number and each lies in it.
TEST(SnapshotDomains, EveryNumberOfEveryModelsSnapshotsHasADomainItLiesIn) {
    for (const auto& [model, params] : qv::test::snapshot_models()) {
        for (const qv::test::EngineState& state : qv::test::snapshot_states(params, 4)) {
            SCOPED_TRACE(model + ", " + state.name);
            EXPECT_EQ(refusal_of(snap::snapshot_with(state.engine, state.loop), state.engine), "");
        }
    }
}

TEST(SnapshotDomains, ANumberOutsideItsDomainIsNamedWithItsRule) {
    const std::vector<qv::test::EngineState> states = qv::test::snapshot_states(preset("pt-v21"), 4);
    const qv::test::EngineState& mid_day = states[2];  // a book, a population and the rates
    const std::string price_rule = " must be from 10**-50 to 10**50 (dollars), got ";
    struct Case {
        const char* name;
        std::function<void(SnapshotMap&)> edit;
        std::string text;  // empty: within its domain
    };
    const std::vector<Case> cases = {
        {"a packed price of NaN", [](SnapshotMap& s) { set_slot(s, "columns.price", 1, NaN); },
         "snapshot field columns.price[1] is NaN, and it must be finite"},
        {"a packed price of -inf", [](SnapshotMap& s) { set_slot(s, "columns.price", 3, -inf); },
         "snapshot field columns.price[3] is -inf, and it must be finite"},
        {"a packed price of 0", [](SnapshotMap& s) { set_slot(s, "columns.price", 0, 0.0); },
         "snapshot field columns.price[0]" + price_rule + "0"},
        {"a packed price of 1e51", [](SnapshotMap& s) { set_slot(s, "columns.price", 2, 1e51); },
         "snapshot field columns.price[2]" + price_rule + qv::render_number(1e51)},
        {"a price at the top of its domain",
         [](SnapshotMap& s) { set_slot(s, "columns.price", 2, 1e50); }, ""},
        {"an absent beta", [](SnapshotMap& s) { set_slot(s, "columns.beta", 0, NaN); }, ""},
        {"a beta of inf", [](SnapshotMap& s) { set_slot(s, "columns.beta", 0, inf); },
         "snapshot field columns.beta[0] must be from -100 to 100 (a market beta), or NaN for "
         "none, got inf"},
        {"a garch variance of -1",
         [](SnapshotMap& s) { set_slot(s, "columns.garch_variance", 1, -1.0); },
         "snapshot field columns.garch_variance[1] must be from 0 to 10000 (a daily variance), "
         "got -1"},
        {"a dividend amount of 1e300",
         [](SnapshotMap& s) { set_slot(s, "dividend", 10, 1e300); },
         "snapshot field dividend[10] must be from 0 to 10**50 (dollars), or NaN for none, got " +
             qv::render_number(1e300)},
        {"a company without a dividend state",
         [](SnapshotMap& s) {
             for (std::size_t k = 0; k < 7; ++k) set_slot(s, "dividend", 7 + k, NaN);
         },
         ""},
        {"a limit price of -1",
         [](SnapshotMap& s) {
             at(first_record(s, "book.orders"), "limit_price") = snap::float_value(-1.0);
         },
         "snapshot field book.orders[].limit_price" + price_rule + "-1"},
        {"a rate index level of 0",
         [](SnapshotMap& s) {
             at(first_record(s, "rates.instruments"), "level") = snap::float_value(0.0);
         },
         "snapshot field rates.instruments[].level" + price_rule + "0"},
        {"a generator state whose bits form a NaN",
         [](SnapshotMap& s) {
             std::get<SnapshotValue::List>(at(s, "rng").data).items[0] =
                 snap::exact_float_value(std::bit_cast<double>(std::uint64_t{0x7ff0000000000001}));
         },
         ""},
        {"a hawkish score of 2",
         [](SnapshotMap& s) { at(s, "central_bank.hawkish_dovish_score") = snap::float_value(2.0); },
         "snapshot field central_bank.hawkish_dovish_score must be from -1 to 1, got 2"},
        {"a price level of 0",
         [](SnapshotMap& s) { at(s, "economy.cpi") = snap::float_value(0.0); },
         "snapshot field economy.cpi must be above 0 and at most 10**50, got 0"},
        {"a participant's state of 1e300",
         [](SnapshotMap& s) { set_slot(s, "population.state", 5, 1e300); },
         "snapshot field population.state[5] must be from -10**150 to 10**150, or NaN where it "
         "is not known yet, got " +
             qv::render_number(1e300)},
        // Slots 17 to 24 with four names and two sessions of history: (spread, slot key) per
        // name, the spread inf where no two-sided book was measured.
        {"a detector spread of inf",
         [](SnapshotMap& s) { set_slot(s, "population.state", 17, inf); }, ""},
        {"a detector spread's slot key of inf",
         [](SnapshotMap& s) { set_slot(s, "population.state", 18, inf); },
         "snapshot field population.state[18] must be from -10**150 to 10**150, or NaN where "
         "it is not known yet, got inf"},
    };
    const SnapshotMap snapshot = snap::snapshot_with(mid_day.engine, mid_day.loop);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SnapshotMap edited = snapshot;
        c.edit(edited);
        EXPECT_EQ(refusal_of(edited, mid_day.engine), c.text);
    }
}

// The entry the table gives item or slot `slot` of the field at `path`, read from the top of
// the table: the walk's own lookup is checked against it.
const snap::FieldDomain* table_entry(std::string_view path, std::size_t slot) {
    for (const snap::FieldDomain& entry : snap::field_domains()) {
        if (entry.path == path && entry.at == slot % entry.row) return &entry;
    }
    return nullptr;
}

// A double outside `domain`, or nothing where every double lies in it (a generator word).
std::optional<double> outside(const snap::Domain& domain) {
    for (const double x : {NaN, -inf, inf, std::nextafter(domain.low, -inf),
                           std::nextafter(domain.high, inf)}) {
        if (!snap::is_within(domain, x)) return x;
    }
    return std::nullopt;
}

// The value the table's `path` names in `snapshot`: "a.b" itself, "a[].b" in the first record
// of list a, "a[]" the first record (a tuple); null where the snapshot holds none.
SnapshotValue* place_of(SnapshotMap& snapshot, std::string_view path) {
    const std::size_t record = path.find("[]");
    if (record == std::string_view::npos) return qv::test::value_at(snapshot, path);
    SnapshotValue* list = qv::test::value_at(snapshot, path.substr(0, record));
    auto* items = list == nullptr ? nullptr : std::get_if<SnapshotValue::List>(&list->data);
    if (items == nullptr || items->items.empty()) return nullptr;
    SnapshotValue& first = items->items.front();
    const std::string_view key = path.substr(record + 2);
    if (key.empty()) return &first;
    auto* dict = std::get_if<SnapshotValue::Dict>(&first.data);
    return dict == nullptr ? nullptr : qv::test::value_at(dict->map, key.substr(1));
}

// The walk looks each field up once for all its numbers: every entry of the table, at the
// first two rows of its field (or the field's only value), judges the number planted there,
// as reading the table from the top finds it.
TEST(SnapshotDomains, TheWalkJudgesEachNumberByItsOwnEntry) {
    const std::vector<qv::test::EngineState> states =
        qv::test::snapshot_states(preset("pt-v21"), 4);
    const qv::test::EngineState& mid_day = states[2];
    const SnapshotMap snapshot = snap::snapshot_with(mid_day.engine, mid_day.loop);
    std::set<const snap::FieldDomain*> carried;
    std::set<const snap::FieldDomain*> judged;
    for (const snap::FieldDomain& entry : snap::field_domains()) {
        SnapshotMap probe = snapshot;
        SnapshotValue* place = place_of(probe, entry.path);
        if (place == nullptr) continue;
        carried.insert(&entry);
        const auto* bytes = std::get_if<SnapshotValue::Bytes>(&place->data);
        const std::vector<SnapshotValue>* items = place->items();
        const std::size_t count = bytes != nullptr   ? bytes->value.size() / 8
                                  : items != nullptr ? items->size()
                                                     : 1;
        for (std::size_t k = entry.at; k < std::min<std::size_t>(count, 2 * entry.row);
             k += entry.row) {
            const snap::FieldDomain* expected = table_entry(entry.path, k);
            ASSERT_EQ(expected, &entry);
            const std::optional<double> x =
                outside(snap::domain_on(expected->domain, mid_day.engine.params));
            if (!x) continue;
            SnapshotMap planted = snapshot;
            SnapshotValue& at_place = *place_of(planted, entry.path);
            std::string shown(entry.path);
            if (bytes != nullptr) {
                qv::test::write_slot(std::get<SnapshotValue::Bytes>(at_place.data).value, k, *x);
            } else if (items != nullptr) {
                if (!(*items)[k].number()) continue;
                auto& list = at_place.kind() == snap::SnapshotKind::list
                                 ? std::get<SnapshotValue::List>(at_place.data).items
                                 : std::get<SnapshotValue::Tuple>(at_place.data).items;
                list[k] = snap::exact_float_value(*x);
            } else {
                if (!place->number()) continue;
                at_place = snap::exact_float_value(*x);
            }
            if (bytes != nullptr || items != nullptr) shown += "[" + std::to_string(k) + "]";
            SCOPED_TRACE(shown);
            const std::optional<snap::DomainFault> fault =
                snap::first_domain_fault(planted, mid_day.engine);
            ASSERT_TRUE(fault.has_value());
            EXPECT_EQ(fault->path, shown);
            EXPECT_EQ(fault->field, expected)
                << "judged by " << (fault->field == nullptr ? "no entry" : fault->field->path);
            judged.insert(expected);
        }
    }
    // Every position of a field with rows that this state carries, and most fields, were
    // judged.
    for (const snap::FieldDomain& entry : snap::field_domains()) {
        if (entry.row > 1 && carried.contains(&entry) && outside(entry.domain)) {
            EXPECT_TRUE(judged.contains(&entry)) << entry.path << " position " << int{entry.at};
        }
    }
    EXPECT_GT(judged.size(), snap::field_domains().size() / 2);
}

// A domain some dials widen: the VIX up to the model's ceiling, the inflation rate to its
// clamp, and a market variance of 0 under a model without a market factor.
TEST(SnapshotDomains, AModelsDialsWidenTheDomainsThatFollowThem) {
    struct Case {
        const char* name;
        std::function<void(ModelParams&)> model;
        std::function<void(SnapshotMap&)> edit;
        std::string text;  // empty: within its domain
    };
    const std::vector<Case> cases = {
        {"a VIX of 2e6", [](ModelParams&) {},
         [](SnapshotMap& s) { at(s, "economy.vix") = snap::float_value(2e6); },
         "snapshot field economy.vix must be from 0 to " + qv::render_number(1e6) +
             " (VIX points: a million, or this model's vix_ceiling where higher), got " +
             qv::render_number(2e6)},
        {"a VIX of 2e6 under a ceiling of 3e6", [](ModelParams& p) { p.vix_ceiling = 3e6; },
         [](SnapshotMap& s) { at(s, "economy.vix") = snap::float_value(2e6); }, ""},
        {"an inflation rate of 150 under a ceiling of 200",
         [](ModelParams& p) { p.inflation_ceiling = 200.0; },
         [](SnapshotMap& s) { at(s, "economy.inflation_rate") = snap::float_value(150.0); }, ""},
        {"an inflation rate of 250 under a ceiling of 200",
         [](ModelParams& p) { p.inflation_ceiling = 200.0; },
         [](SnapshotMap& s) { at(s, "economy.inflation_rate") = snap::float_value(250.0); },
         "snapshot field economy.inflation_rate must be from " +
             qv::render_number(preset("pt-v21").inflation_floor < -100.0
                                   ? preset("pt-v21").inflation_floor
                                   : -100.0) +
             " to 200 (percent: -100 to 100, or this model's inflation_floor and "
             "inflation_ceiling where wider), got 250"},
        {"a market variance of 0", [](ModelParams&) {},
         [](SnapshotMap& s) {
             std::get<SnapshotValue::List>(at(s, "market_variance").data).items[0] =
                 snap::float_value(0.0);
         },
         "snapshot field market_variance[0] must be above 0 and at most 10000 (the market "
         "factor's daily variance; 0 only under a market_factor_sigma of 0), got 0"},
        {"a market variance of 0 without a market factor",
         [](ModelParams& p) { p.market_factor_sigma = 0.0; },
         [](SnapshotMap& s) {
             std::get<SnapshotValue::List>(at(s, "market_variance").data).items[0] =
                 snap::float_value(0.0);
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelParams params = preset("pt-v21");
        c.model(params);
        const Engine engine = qv::test::assembled_engine(2, params);
        SnapshotMap snapshot = snap::snapshot_with(engine, DayLoop{});
        c.edit(snapshot);
        EXPECT_EQ(refusal_of(snapshot, engine), c.text);
    }
}

// Restore walks the domains last, with every field read: the refusal changes nothing. The GDP
// publication's figures, which no reader tests, are walked too.
TEST(SnapshotDomains, RestoreRefusesANumberOutsideItsDomainAndChangesNothing) {
    ModelParams params = preset("pt-v21");
    params.gdp_publication_lag = 5.0;
    const std::vector<qv::test::EngineState> states = qv::test::snapshot_states(params, 4);
    const qv::test::EngineState& target = states[2];
    const SnapshotMap snapshot = snap::snapshot_with(states[3].engine, states[3].loop);
    struct Case {
        const char* name;
        std::function<void(SnapshotMap&)> edit;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"a packed column", [](SnapshotMap& s) { set_slot(s, "columns.avg_volume", 2, 1e300); },
         "snapshot field columns.avg_volume[2] must be 0 (none) or from 10**-50 to 10**50 "
         "(shares), got " +
             qv::render_number(1e300)},
        {"a published GDP growth of 1e6",
         [](SnapshotMap& s) {
             at(s, "economy.gdp_publication.published") = snap::float_value(1e6);
         },
         "snapshot field economy.gdp_publication.published must be from -100 to 100 (percent), "
         "got " +
             qv::render_number(1e6)},
        {"a book's memory of inf", [](SnapshotMap& s) { set_slot(s, "book.memory", 0, inf); },
         "snapshot field book.memory[0] is inf, and it must be finite"},
    };
    const SnapshotMap before = snap::snapshot_with(target.engine, target.loop);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SnapshotMap edited = snapshot;
        c.edit(edited);
        Engine engine = target.engine;
        const qv::Outcome<DayLoop> refused = snap::restore(engine, edited);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.refusal().text, c.text);
        EXPECT_FALSE(qv::test::first_difference(before, snap::snapshot_with(engine, target.loop)));
        EXPECT_EQ(snap::state_hash_with_pending(engine, target.loop),
                  snap::state_hash_with_pending(target.engine, target.loop));
    }
}

// Only where asserts are on: an engine holding a number outside its domain is a broken
// invariant, never a snapshot.
TEST(SnapshotDomains, TheWriterAssertsThatEveryNumberLiesInItsDomain) {
    if (!qv::test::writer_asserts_domains())
        GTEST_SKIP() << "the writer's check is compiled only where asserts are on";
    Engine engine = qv::test::assembled_engine(2, preset("pt-v21"));
    engine.roster[1].stock.garch_variance = -1.0;
    EXPECT_THROW((void)snap::snapshot_with(engine, DayLoop{}), qv::InternalFailure);
}

}  // namespace
