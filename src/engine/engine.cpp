/*
 * Builds a market's engine from one root seed and serves the state that book, population,
 * volatility and rate code work on. Assembly derives separate generators and keys from the root,
 * copies the roster's opening figures, sets the macro and volatility starting points and sizes the
 * per-name columns, then moves it all into one record. After that the members gather current state
 * into a book context and forward to the free book functions, while the column services turn the
 * day's noise and the live rate marks into plain vectors. Per-name arrays line up by roster
 * position alone, so a roster change and its column change must go together. The cached
 * fingerprint text is the one piece of state guarded by a lock.
 */
#include "engine/engine.h"

#include "fair_value.h"
#include "hash.h"
#include "invariant.h"
#include "params_digest.h"
#include "portable_math.h"
#include "sectors.h"

#include <cmath>
#include <utility>

namespace qv {

namespace {

// The index pack expands in ascending order, so array slot K holds the generator derived from key
// K. A stream's id is therefore part of its seed: renumbering the ids changes the numbers each
// stream yields for the same root.
template <std::size_t... K>
std::array<GameRng, sizeof...(K)> seeded_streams(std::uint64_t root, std::index_sequence<K...>) {
    return {GameRng::seeded(derive(root, static_cast<std::uint32_t>(K)))...};
}

// How many of a column's entries belong to companies.
template <class Column>
std::size_t company_entries(const Column& column, ColumnExtent extent) {
    // The market entry sits last, so a column of 4 entries here covers 3 companies. An empty
    // column must skip the subtraction, which would wrap round to a huge count.
    if (extent == ColumnExtent::roster_and_market && !column.empty()) return column.size() - 1;
    return column.size();
}

}  // namespace

// ---- Generators -----------------------------------------------------------------------------

EngineGenerators seed_generators(std::uint64_t root) {
    return EngineGenerators{
        .streams = seeded_streams(root, std::make_index_sequence<DRAW_STREAM_COUNT>{}),
        .cycle_nowcast_rng = GameRng::seeded(derive(root, CYCLE_NOWCAST_GENERATOR)),
        .root_seed = root,
        .earnings_key = earnings_key_for(root),
        .publication_key = publication_key_for(root),
    };
}

std::vector<double> draw_opening_z(std::uint64_t root, std::size_t company_count,
                                   const ModelParams& params) {
    std::vector<double> draws;
    // With both sigmas at 0 the result is empty rather than a row of zeros, and an empty column is
    // what resize and erase_at take as holding nothing.
    if (params.opening_mispricing_sigma == 0.0 && params.opening_market_sigma == 0.0)
        return draws;
    GameRng opening = GameRng::seeded(derive(root, OPENING_GENERATOR));
    // Draw order is the contract: the companies in roster order, the market draw last.
    draws.reserve(company_count + 1);
    // The bound is inclusive to fit the market draw: 3 companies give 4 normals, and an empty
    // roster still gives 1.
    for (std::size_t i = 0; i <= company_count; ++i) draws.push_back(opening.next_normal());
    return draws;
}

std::uint64_t earnings_key_for(std::uint64_t root) {
    GameRng rng = GameRng::seeded(derive(root, EARNINGS_KEY_GENERATOR));
    // Two statements fix which output becomes the high word; within a single expression the order
    // of the two calls would be unspecified. Holding them in 64 bits keeps the shift by 32
    // defined: outputs 1 and 2 give 0x0000000100000002.
    const std::uint64_t high = rng.next_u32_raw();
    const std::uint64_t low = rng.next_u32_raw();
    return (high << 32) | low;
}

std::uint64_t publication_key_for(std::uint64_t root) { return mix(root ^ PUBLICATION_KEY_SALT); }

// ---- Per-name columns -----------------------------------------------------------------------

void NameColumns::resize(std::size_t company_count) {
    for_each_column([company_count](auto& column, const auto& fill, ColumnExtent extent) {
        if (extent == ColumnExtent::roster) {
            column.resize(company_count, fill);
        } else if (extent == ColumnExtent::roster_or_empty) {
            // An empty column stays empty, so resizing never switches a mechanism on. Whoever
            // turns one on must fill the column itself, as assemble_engine does for
            // innovation_day.
            if (!column.empty()) column.resize(company_count, fill);
        } else if (!column.empty()) {
            // The market entry is lifted out first because growing in place would leave it as a
            // company's value. Going from 3 to 4 companies, [a, b, c, m] becomes [a, b, c, 0, m].
            const auto market = column.back();
            column.pop_back();
            column.resize(company_count, fill);
            column.push_back(market);
        }
    });
}

void NameColumns::erase_at(std::size_t index) {
    for_each_column([index](auto& column, const auto&, ColumnExtent extent) {
        // The bound is checked per column because lengths differ: empty columns are passed over,
        // and with 3 companies index 3 matches nothing, so the market entry cannot be erased. The
        // roster and the opening baseline are separate arrays, and the caller has to drop the same
        // position from them.
        if (index < company_entries(column, extent))
            column.erase(column.begin() + static_cast<std::ptrdiff_t>(index));
    });
}

// ---- Model fingerprint ----------------------------------------------------------------------

ModelFingerprint::ModelFingerprint(const ModelFingerprint& other) : text_(other.kept()) {}

ModelFingerprint& ModelFingerprint::operator=(const ModelFingerprint& other) {
    if (this == &other) return *this;
    // The source is read under its own lock, which is released before this object's lock is taken.
    // Holding both at once could deadlock two threads assigning a pair of fingerprints to each
    // other.
    std::optional<std::string> text = other.kept();
    const std::lock_guard<std::mutex> guard(mutex_);
    text_ = std::move(text);
    return *this;
}

// A mutex cannot be moved, so each object keeps its own and only the text changes hands.
ModelFingerprint& ModelFingerprint::operator=(ModelFingerprint&& other) noexcept {
    text_ = std::move(other.text_);
    return *this;
}

// The lock is held through the computation, so concurrent first readers wait and then share one
// result. If the computation throws, nothing is kept and the next call tries again. The returned
// reference outlives the lock, which works because a kept text is replaced only by assigning to
// the whole object; such an assignment must not overlap with use of the reference.
const std::string& ModelFingerprint::get(const ModelParams& params) const {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (!text_) text_ = params_fingerprint(params);
    return *text_;
}

bool ModelFingerprint::is_kept() const {
    const std::lock_guard<std::mutex> guard(mutex_);
    return text_.has_value();
}

std::optional<std::string> ModelFingerprint::kept() const {
    const std::lock_guard<std::mutex> guard(mutex_);
    return text_;
}

// ---- Engine ---------------------------------------------------------------------------------

std::vector<std::string_view> Engine::tickers() const {
    std::vector<std::string_view> out;
    out.reserve(roster.size());
    for (const TickCompany& company : roster) out.push_back(company.ticker);
    return out;
}

std::uint32_t Engine::tick_of_day() const {
    // An opened day counts its minutes on its mark; before any open the session counter does.
    if (!days.day_marks.empty()) return days.day_marks.back().ticks;
    return days.session_tick.value_or(0);
}

// The tick is worked out at the moment of the call, so a context describes one instant. The
// members below build a new one for each operation instead of holding one across minutes.
BookContext Engine::book_context() {
    return BookContext{
        .params = params,
        .roster = roster,
        .book = book,
        .vix = economy.vix,
        .market_variance = volatility.market_variance.variance,
        .day = days.current_day,
        .elapsed_days = days.elapsed_days,
        .tick = tick_of_day(),
    };
}

std::optional<OrderBook> Engine::agent_book_at(std::size_t index,
                                               std::optional<std::string_view> excluded) {
    // The qualification is needed here and in the forwarding members below: an unqualified name
    // would find the member itself before the free function.
    return qv::agent_book_at(book_context(), index, excluded);
}

BookMeeting Engine::meet_book_as(std::size_t index, const MeetOrder& order) {
    return qv::meet_book_as(book_context(), index, order);
}

void Engine::cross_resting(std::size_t index, bool at_open) {
    qv::cross_resting(book_context(), index, at_open);
}

void Engine::reduce_order(std::string_view order_id, double quantity) {
    qv::reduce_order(book, order_id, quantity);
}

double Engine::refill_memory(std::size_t index, Side side, double quantity) {
    return qv::refill_memory(book_context(), index, side, quantity);
}

std::optional<OrderBook> Engine::book_for(std::size_t index) {
    if (index < roster.size()) return equity_book_for(book_context(), index);
    // Cannot wrap, since the index is at or past the roster's end here. With 100 companies, index
    // 102 is rate instrument 2.
    const std::size_t rate_index = index - roster.size();
    if (rate_index >= rates.instruments.size()) return std::nullopt;
    const std::vector<RateMark> marks = rate_marks();
    return rates.instruments[rate_index].book_at(marks[rate_index].level, economy.vix);
}

std::vector<RateMark> Engine::rate_marks() const {
    return qv::rate_marks(rates, live_rate_changes_pct(*this));
}

// ---- Building -------------------------------------------------------------------------------

Engine assemble_engine(std::uint64_t seed, std::vector<TickCompany> roster,
                       const economy::EconomyState& economy,
                       const economy::CentralBankState& central_bank,
                       std::vector<std::string> sectors, const ModelParams& params) {
    // Everything that reads the roster, from the baseline to the closing prices, has to come
    // before the return, which moves it into the engine.
    const std::size_t n = roster.size();

    // Opening copies: what the snapshot later compares the roster against.
    OpeningBaseline opening;
    opening.eps.reserve(n);
    opening.book_value_per_share.reserve(n);
    opening.revenue_growth.reserve(n);
    opening.shares_outstanding.reserve(n);
    for (const TickCompany& company : roster) {
        opening.eps.push_back(company.eps);
        opening.book_value_per_share.push_back(company.book_value_per_share);
        opening.revenue_growth.push_back(company.revenue_growth);
        opening.shares_outstanding.push_back(company.stock.shares_outstanding);
    }

    // Seeding, in the table's order: streams, cycle nowcast, opening draws, earnings key,
    // publication key. Each generator is its own, so none of them moves another.
    EngineGenerators generators = seed_generators(seed);
    std::vector<double> opening_z = draw_opening_z(seed, n, params);

    std::vector<std::size_t> sector_rows;
    sector_rows.reserve(sectors.size());
    // An unknown key still gets a row, marked NO_SECTOR, so that entry i of sector_rows always
    // belongs to entry i of sectors.
    for (const std::string& key : sectors)
        sector_rows.push_back(sectors::index_of(key).value_or(market::NO_SECTOR));

    // The cycle starts known: the nowcast is sure of the opening phase, and the publications
    // show the opening phase and growth until their first releases.
    CycleMemory cycle;
    cycle.nowcast_weights[economy::phase_index(economy.cycle_phase)] = 1.0;
    cycle.gdp_publication.published = economy.gdp_growth;
    // The opening growth is the current quarter's first reading: a quarter always holds one.
    cycle.gdp_publication.count = 1;
    cycle.gdp_publication.sum = economy.gdp_growth;
    cycle.cycle_publication.published = economy.cycle_phase;
    cycle.cycle_publication.last_true = economy.cycle_phase;

    PolicyMemory policy;
    policy.nominal_output_base = nominal_output_base_of(economy);
    // No stress episode has happened: the hold clock starts long expired, as a restore without
    // the value assumes, so a new engine holds no hike.
    policy.fed_stress_hold_age = 1e9;

    // The market variance starts at its unconditional level and the VIX anchor at the model's;
    // the build's volatility step and warm-up move both from there.
    const double base_variance = market::market_base_variance(params);
    VolatilityStates volatility;
    volatility.market_variance.variance = base_variance;
    volatility.market_variance.fast = base_variance;
    volatility.market_variance.slow = base_variance;
    volatility.vix_anchor = params.market_vol_vix_anchor;
    volatility.vix_anchor_slow = 0.0;  // a log deviation from the anchor: none yet
    // These two are indexed by position in the sector list, not by roster position, so NameColumns
    // does not resize them.
    volatility.sector_variance.assign(sectors.size(), 0.0);
    volatility.sector_day_factor.assign(sectors.size(), 0.0);

    NameColumns names;
    // Must precede the loop below, which writes closing prices by index and replaces their NaN
    // fill.
    names.resize(n);
    // The resize above left this column empty, so it is filled here explicitly. Either share being
    // non-zero is enough, and day_noise_column_into then reads its noise from here instead of from
    // the attribution.
    if (params.overnight_market_share != 0.0 || params.overnight_idio_share != 0.0)
        names.tick.innovation_day.assign(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        names.day.closing_prices[i] = roster[i].stock.price;
        names.day.open_closing_prices[i] = roster[i].stock.price;
    }
    // Already n + 1 long or empty, so it needs no sizing of its own.
    names.day.opening_z = std::move(opening_z);

    // Designators must follow Engine's member order. Groups not named here take their defaults, so
    // a new engine has no population, no live rate marks and no day marks.
    return Engine{
        .generators = std::move(generators),
        .roster = std::move(roster),
        .opening = std::move(opening),
        .sectors = std::move(sectors),
        .sector_rows = std::move(sector_rows),
        .economy = economy,
        .central_bank = central_bank,
        .cycle = std::move(cycle),
        .policy = std::move(policy),
        .volatility = std::move(volatility),
        .names = std::move(names),
        .params = params,
    };
}

// ---- Engine-state services ------------------------------------------------------------------

void population_step(Engine& engine, market::MarketStatus phase) {
    if (!engine.population) return;
    // The step reads the engine and writes its agent book, never its population, so the run
    // is worked on in place rather than moved out and back.
    population_step(*engine.population, engine.book_context(), phase);
}

// Only the roster is handed on, so the minute's prices must already be written there when this is
// called.
void population_end_of_minute(Engine& engine, market::MarketStatus phase) {
    if (!engine.population) return;
    population_end_of_minute(*engine.population, engine.roster, phase);
}

void set_rate_instruments(Engine& engine, std::vector<RateInstrument> instruments) {
    // The new book is marked from the economy as it stands now, so the economy must be set first.
    // Held live marks can stay, because they are stored by curve point and not by instrument.
    engine.rates = RateBook::install(engine.economy, std::move(instruments));
}

std::vector<double> sector_base_variances(const Engine& engine) {
    std::vector<double> variances;
    variances.reserve(engine.roster.size());
    for (const TickCompany& company : engine.roster) {
        // Looked up through the company's own sector, because sector_rows has one entry per listed
        // sector, not per company.
        variances.push_back(sectors::base_variance(company.sector));
    }
    return variances;
}

// The source is chosen once for the whole column, by whether innovation_day holds entries and not
// by the parameters. Zeroing first means a name past the end of the chosen source reads 0; the two
// sources are never mixed.
void day_noise_column_into(const Engine& engine, std::vector<double>& noise) {
    const std::size_t n = engine.roster.size();
    const std::vector<double>& innovation = engine.names.tick.innovation_day;
    const std::vector<FactorRow>& attribution = engine.names.tick.attribution;
    noise.assign(n, 0.0);
    if (!innovation.empty()) {
        for (std::size_t i = 0; i < n && i < innovation.size(); ++i) noise[i] = innovation[i];
    } else {
        constexpr std::size_t slot = factor_slot(Factor::random_noise);
        for (std::size_t i = 0; i < n && i < attribution.size(); ++i)
            noise[i] = attribution[i][slot];
    }
}

std::vector<double> day_noise_column(const Engine& engine) {
    std::vector<double> noise;
    day_noise_column_into(engine, noise);
    return noise;
}

// Starts from the day noise and overwrites name by name, so a name without usable own noise keeps
// its day noise unblended. For example, a summed own noise of 0.03 with scale 4 gives 0.03 / 2 =
// 0.015; at w = 0.5 and a day noise of 0.01 the result is 0.005 + 0.0075 = 0.0125.
void daily_innovation_column_into(const Engine& engine, std::vector<double>& innovations) {
    day_noise_column_into(engine, innovations);
    const double w = engine.params.garch_innovation_commensurate;
    if (w == 0.0) return;
    const std::vector<NoiseRow>& parts = engine.names.tick.noise_parts;
    const std::vector<double>& scale2 = engine.names.tick.noise_own_scale2;
    for (std::size_t i = 0; i < innovations.size(); ++i) {
        if (i >= scale2.size() || i >= parts.size()) continue;
        const double c = parts[i][2];
        const double e = scale2[i];
        // Written as a negated comparison so that a NaN scale is rejected too; a test for e <= 0
        // would let it through to the square root.
        if (!std::isfinite(c) || !(e > 0.0)) continue;
        const double own = c / math::sqrt(e);
        // At w = 1 the own noise stands alone: a non-finite day noise must not leak in as
        // 0 × inf.
        innovations[i] = w == 1.0 ? own : (1.0 - w) * innovations[i] + w * own;
    }
}

std::vector<double> daily_innovation_column(const Engine& engine) {
    std::vector<double> innovations;
    daily_innovation_column_into(engine, innovations);
    return innovations;
}

// Active sectors and sector variances go in as parallel arrays: entry i of each describes the same
// entry of the engine's sector list.
market::VolatilityView volatility_view(const Engine& engine) {
    return market::VolatilityView{
        .params = engine.params,
        .roster = engine.roster,
        .active_sectors = engine.sector_rows,
        .sector_variances = engine.volatility.sector_variance,
        .vix = engine.economy.vix,
        .vix_anchor = engine.volatility.vix_anchor,
        .universe_stress = engine.volatility.universe_stress,
        .jump_excitation = engine.names.day.jump_excitation,
        .idio_variance_factor = engine.names.tick.idio_variance,
    };
}

void live_rate_changes_pct_into(const Engine& engine, std::vector<double>& changes) {
    // Clearing before the early return matters: a reused buffer would otherwise still show the
    // previous minute's changes once live marks are off.
    changes.clear();
    if (engine.params.rate_intraday_live == 0.0 || !engine.rate_live_marks) return;
    const RateLiveMarks& marks = *engine.rate_live_marks;
    for (const RateInstrument& instrument : engine.rates.instruments) {
        // The curve point's code is used directly as an index into arrays of three, so it must be
        // 0, 1 or 2. A flat yield of 4.20 and a projected 4.27 give a change of 0.07, and
        // instruments on the same point get the same change.
        const auto point = static_cast<std::size_t>(instrument.spec.curve_point);
        changes.push_back(marks.projected[point] - marks.flat[point]);
    }
}

std::vector<double> live_rate_changes_pct(const Engine& engine) {
    std::vector<double> changes;
    changes.reserve(engine.rates.instruments.size());
    live_rate_changes_pct_into(engine, changes);
    return changes;
}

}  // namespace qv
