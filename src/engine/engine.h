#pragma once
// The engine record: the whole state of one simulated market, its generators seeded from one
// root seed, and the engine-state services the day loop and the binding read it through.
//
// Layout. The engine owns every array. Macro, volatility and bookkeeping state sit in small
// groups of scalars. Per-name state is struct-of-arrays by roster position in NameColumns, the
// one place that lists every per-name column: what the minute touches (TickColumns) apart from
// what the open and the close touch (DayColumns). The roster's own TickCompany entries hold the
// price state (with fair_value_offset, buyback_log_shares, dividend and garch_cascade); no
// engine column repeats a value a company entry holds.

#include "agent_book.h"
#include "attribution.h"
#include "economy/memory.h"
#include "economy/state.h"
#include "engine/book.h"
#include "engine/population.h"
#include "engine/tick_scratch.h"
#include "market/factor_vol.h"
#include "market/index_var.h"
#include "market/news.h"
#include "market/price_model.h"
#include "microstructure.h"  // completes MarketTickResult's agent fills
#include "order_book.h"
#include "params.h"
#include "rates.h"
#include "rng.h"
#include "universe.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// ---- Day records ----------------------------------------------------------------------------

/// A draw stream's counters at a moment.
struct StreamPosition {
    std::uint64_t uniforms;
    std::uint64_t normals;

    friend bool operator==(const StreamPosition&, const StreamPosition&) = default;
};

/// What the open records of each opened day; kept for the engine's life.
struct DayMark {
    std::vector<std::uint32_t> active;  // roster positions of the public, solvent companies
    std::int64_t day;                   // the engine's current day at the open
    std::array<StreamPosition, DRAW_STREAM_COUNT> positions;  // stream-id order
    std::uint32_t sectors;  // entries in the engine's sector list at the open
    std::uint32_t ticks;    // minutes run since the open, whatever their phase
};

/// One declared cash dividend.
struct Distribution {
    std::string ticker;
    std::uint64_t instrument_index;  // the company's roster position at declaration
    std::int64_t declared_day;       // elapsed days at declaration
    std::int64_t ex_day;
    double amount;  // per share, one quarter's cash
};

// ---- Generators -----------------------------------------------------------------------------

// The derivation keys k of the generators that are not named streams (the streams take their
// DrawStream id).
inline constexpr std::uint32_t OPENING_GENERATOR = 10;
inline constexpr std::uint32_t CYCLE_NOWCAST_GENERATOR = 11;
inline constexpr std::uint32_t EARNINGS_KEY_GENERATOR = 13;

/// The "PUBL" bytes and four 0xFF bytes the publication key is mixed from.
inline constexpr std::uint64_t PUBLICATION_KEY_SALT = 0x5055424cffffffff;

/// The engine's generators and the keys of its private ones. Only draws move them once built.
struct EngineGenerators {
    std::array<GameRng, DRAW_STREAM_COUNT> streams;  // DrawStream id order
    GameRng cycle_nowcast_rng;                        // the eleventh; no stream name
    std::uint64_t root_seed;        // what every generator and key here derives from
    std::uint64_t earnings_key;     // seeds the earnings reactions' private generators
    std::uint64_t publication_key;  // keys the macro step's publication draws
    // Draws taken by the ticks (market), the macro steps (economy) and the external channel;
    // together they are the engine's draws consumed.
    std::uint64_t market_draws = 0;
    std::uint64_t economy_draws = 0;
    std::uint64_t external_draws = 0;

    GameRng& stream(DrawStream id) { return streams[static_cast<std::size_t>(id)]; }
    const GameRng& stream(DrawStream id) const { return streams[static_cast<std::size_t>(id)]; }
    /// Every draw the three counters hold.
    std::uint64_t draws_consumed() const { return market_draws + economy_draws + external_draws; }
};

/// The ten streams, the cycle nowcast and both keys seeded from `root`; counters at 0.
EngineGenerators seed_generators(std::uint64_t root);

/// The opening generator's draws: n + 1 normals (one per company, then one market-wide) when
/// `opening_mispricing_sigma` or `opening_market_sigma` is not 0, else none. The generator is
/// made for these draws only and moves no other.
std::vector<double> draw_opening_z(std::uint64_t root, std::size_t company_count,
                                   const ModelParams& params);

/// The first two raw outputs of generator 13 as one 64-bit key, high word first.
std::uint64_t earnings_key_for(std::uint64_t root);

/// mix(root XOR PUBLICATION_KEY_SALT), one form for every root.
std::uint64_t publication_key_for(std::uint64_t root);

// ---- Roster baseline ------------------------------------------------------------------------

/// Each company's fundamentals and share count as it was built or listed; a delisting removes
/// its entry. The snapshot carries the live figures only once they differ from these.
struct OpeningBaseline {
    std::vector<std::optional<double>> eps;
    std::vector<std::optional<double>> book_value_per_share;
    std::vector<std::optional<double>> revenue_growth;
    std::vector<double> shares_outstanding;
};

// ---- Market state ---------------------------------------------------------------------------

/// The volatility states, market-wide and per sector. Per-name states are NameColumns'.
struct VolatilityStates {
    market::MarketVarianceState market_variance;  // leverage memory included
    std::optional<market::MarketVarianceTargets> market_variance_targets;  // the last close's
    double market_vol_log_level = 0.0;  // exactly 0 until the first close draws it
    double vix_log_level = 0.0;         // exactly 0 until the first close draws it
    // Points: the engine's market_vol_vix_anchor, the opening level the build derives from
    // the roster's index when the model asks for it. Every reader of the anchor reads it here.
    double vix_anchor = 0.0;
    double vix_anchor_slow = 0.0;       // log of the implied VIX over its anchor, smoothed
    double vix_stress_memory = 0.0;
    std::optional<double> market_vol_cycle_log;
    std::vector<double> sector_variance;    // per sector-list entry, a multiplier; 0 = unset
    std::vector<double> sector_day_factor;  // per sector-list entry, today's sector move
    double sector_target_day = 0.0;         // daily variance; 0 = none
    double volume_state = 0.0;              // log market volume state
    double universe_stress = 0.0;           // VIX points
    double night_market_factor = 0.0;       // tonight's market move, read by the lagged asymmetry
    // The index variance terms of the last VIX update, read back by the binding.
    std::optional<market::IndexVarianceTerms> index_variance;
};

/// The crisis episode.
struct CrisisState {
    bool crisis_in_episode = false;
    std::uint64_t crisis_sessions_under = 0;  // sessions the VIX has spent at or below threshold
    std::int32_t crisis_epicentre = -1;       // a SECTORS position, or -1 for none
    std::optional<std::int32_t> crisis_epicentre_pin;
};

/// The live marks of the rate indices: yields in percent by CurvePoint code.
struct RateLiveMarks {
    std::array<double, 3> flat;       // tonight's close with a flat market
    std::array<double, 3> projected;  // tonight's close projected from the market now
};

/// Day counters and the records kept per day.
struct DayCounters {
    std::int64_t current_day = 0;  // the label the caller stamps on the day it opens
    std::int64_t elapsed_days = 0;  // sessions since the start; the earnings calendar's index
    // The day the next close steps the macro calendar with (the caller's day counter after that
    // close, so 1 before the first), which the live rate marks project to; a label never
    // stands in for it.
    std::int64_t closing_day = 1;
    std::optional<std::uint32_t> session_tick;  // minutes run when no day mark exists
    std::vector<DayMark> day_marks;
    std::vector<Distribution> distributions;
};

/// Switches the binding sets.
struct EngineSwitches {
    bool depth_counterfactual = false;  // settle each company again against unbounded depth
};

/// Values set during a day for a later step of it.
struct PendingValues {
    std::vector<market::NewsEvent> session_news;  // the day's drawn events
    double forced_flow_spent = 0.0;              // VIX points drawn from the reservoir
    std::uint16_t macro_pins_today = 0;          // bit set of the series pinned today
    double pinned_vix_jump = 0.0;
    double pinned_corporate_spread = 0.0;  // pct; meaningful while pin bit 14 is set
    bool vix_sets_variance_pending = false;
};

/// The rate indices' live marks' working storage (engine/rate_live.h), rebuilt by every refresh and
/// every open minute into buffers that keep their capacity.
struct LiveMarkScratch {
    market::IndexVarianceScratch index;  // the index variance sums' constituents and columns
    std::vector<double> innovations;     // the close's innovations, by roster position
    std::vector<double> name_variances;  // projected variances after the close, roster order
    PolicyMemory policy;                 // room for each node's copy of the policy memory
    CycleMemory cycle;                   // room for the cycle memory the night prices
    std::vector<double> changes_pct;     // the minute's live changes, one per rate index
};

/// Working storage the day loop reuses from minute to minute, so a steady minute allocates
/// nothing. Not market state: never snapshotted, hashed or compared.
struct MinuteScratch {
    market::MarketTickResult result;  // the last minute's price-model result
    TickScratch tick;                 // the tick's inputs and agent buffers
    LiveMarkScratch live_marks;       // the rate indices' live marks and the minute's changes
    RateScratch rates;                // the rate indices' maker book and fills
};

// ---- Per-name columns -----------------------------------------------------------------------

/// Per-name state the minute reads or writes, by roster position.
struct TickColumns {
    std::vector<FactorRow> attribution;         // today's move by factor; zeroed at each open
    std::vector<ComponentRow> tick_components;  // the last minute's contributions
    std::vector<double> tick_fundamental;       // NaN before the day's first active minute
    std::vector<double> tick_anchor;            // NaN before the day's first active minute
    std::vector<NoiseRow> noise_parts;          // today's noise, summed
    std::vector<double> noise_own_scale2;       // today's own noise variance scale, summed
    std::vector<double> innovation_day;         // empty while both overnight shares are 0
    std::vector<double> jump_move;              // the last close's jump, log
    std::vector<double> volume_idio;            // log volume state
    std::vector<double> idio_variance;          // idiosyncratic variance multiplier; 0 = unset
    std::vector<double> shock;                  // ln(model / start) of the minute
    std::vector<double> absorbed;               // ln(print / model) of the minute
    std::vector<double> clamp;                  // ln(banded print / raw print) of the minute
    std::vector<double> repriced;               // the re-mark the minute took from pending
    std::vector<double> pending_repriced;       // log price moves made between minutes
    std::vector<double> unbounded_print;        // empty while the counterfactual is off
    std::vector<double> liquidity_share;        // empty while the counterfactual is off
};

/// Per-name state the open and the close read or write, by roster position.
struct DayColumns {
    std::vector<double> idio_last_jump;           // the idiosyncratic jump one close back
    std::vector<double> idio_last_jump_variance;  // its expected variance one close back
    std::vector<double> idio_jump_pending;
    std::vector<double> idio_jump_var_pending;
    std::vector<double> jump_excitation;
    std::vector<double> earnings_withheld;   // earnings-cycle amounts held for the report day
    std::vector<double> closing_prices;      // prices at the last close
    std::vector<double> open_closing_prices;  // closing_prices as the last open copied them
    std::vector<double> close_fair_value_move;
    std::vector<double> overnight_move;  // mispricing moves of the last open, by cause
    std::vector<double> fair_value_move;
    std::vector<double> earnings_move;
    std::vector<double> dividend_move;
    // Carried opening mispricing, NaN where none; empty unless the build's prehistory
    // valuation filled it, so no snapshot or hash carries it for a model that cannot.
    std::vector<double> opening_carry;
    std::vector<double> opening_z;  // one draw per company then one market draw, or empty
};

/// How long a per-name column is.
enum class ColumnExtent : std::uint8_t {
    roster,             // one entry per company
    roster_or_empty,    // one entry per company while its mechanism is on, else empty
    roster_and_market,  // one entry per company then one market-wide entry, or empty
};

/// Every per-name column of the engine. for_each_column is the one list of them: resizing,
/// removing a name and the tests walk it, so a column added there stays aligned.
struct NameColumns {
    TickColumns tick;
    DayColumns day;

    /// Calls visit(column, fill, extent) once per column, `fill` being the value a new entry
    /// takes.
    template <class F>
    void for_each_column(F&& visit) {
        visit_all(*this, visit);
    }
    template <class F>
    void for_each_column(F&& visit) const {
        visit_all(*this, visit);
    }

    /// Sizes every column for `company_count` names: `roster` columns always, the others only
    /// when they hold entries; new entries take the column's fill. Invalidates spans into the
    /// columns.
    void resize(std::size_t company_count);

    /// Removes the entry of roster position `index` from every column that holds one, keeping
    /// the order of the others. Invalidates spans into the columns.
    void erase_at(std::size_t index);

private:
    template <class Self, class F>
    static void visit_all(Self& self, F& visit);
};

template <class Self, class F>
void NameColumns::visit_all(Self& self, F& visit) {
    constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
    using enum ColumnExtent;
    auto& t = self.tick;
    visit(t.attribution, FactorRow{}, roster);
    visit(t.tick_components, ComponentRow{}, roster);
    visit(t.tick_fundamental, NaN, roster);
    visit(t.tick_anchor, NaN, roster);
    visit(t.noise_parts, NoiseRow{}, roster);
    visit(t.noise_own_scale2, 0.0, roster);
    visit(t.innovation_day, 0.0, roster_or_empty);
    visit(t.jump_move, 0.0, roster);
    visit(t.volume_idio, 0.0, roster);
    visit(t.idio_variance, 0.0, roster);
    visit(t.shock, 0.0, roster);
    visit(t.absorbed, 0.0, roster);
    visit(t.clamp, 0.0, roster);
    visit(t.repriced, 0.0, roster);
    visit(t.pending_repriced, 0.0, roster);
    visit(t.unbounded_print, NaN, roster_or_empty);
    visit(t.liquidity_share, 0.0, roster_or_empty);
    auto& d = self.day;
    visit(d.idio_last_jump, 0.0, roster);
    visit(d.idio_last_jump_variance, 0.0, roster);
    visit(d.idio_jump_pending, 0.0, roster);
    visit(d.idio_jump_var_pending, 0.0, roster);
    visit(d.jump_excitation, 0.0, roster);
    visit(d.earnings_withheld, 0.0, roster);
    visit(d.closing_prices, NaN, roster);
    visit(d.open_closing_prices, NaN, roster);
    visit(d.close_fair_value_move, 0.0, roster);
    visit(d.overnight_move, 0.0, roster);
    visit(d.fair_value_move, 0.0, roster);
    visit(d.earnings_move, 0.0, roster);
    visit(d.dividend_move, 0.0, roster);
    visit(d.opening_carry, NaN, roster_or_empty);
    visit(d.opening_z, 0.0, roster_and_market);
}

// ---- Model fingerprint ----------------------------------------------------------------------

/// An engine's model fingerprint, computed by its first reader and then kept. A copy carries
/// the kept text, or computes its own on first read when none was kept.
class ModelFingerprint {
public:
    ModelFingerprint() = default;
    ModelFingerprint(const ModelFingerprint& other);
    ModelFingerprint& operator=(const ModelFingerprint& other);
    // A move has the source to itself, so it takes the text without the guard.
    ModelFingerprint(ModelFingerprint&& other) noexcept : text_(std::move(other.text_)) {}
    ModelFingerprint& operator=(ModelFingerprint&& other) noexcept;
    ~ModelFingerprint() = default;

    /// The fingerprint of `params`, computed on the first call from any thread. Precondition:
    /// every call passes the same record (the owning engine's parameters).
    const std::string& get(const ModelParams& params) const;
    /// Whether the text is kept (read here, or carried by a copy).
    bool is_kept() const;

private:
    std::optional<std::string> kept() const;

    mutable std::mutex mutex_;  // the once-guard: first reader computes, later ones wait
    mutable std::optional<std::string> text_;
};

// ---- The engine -----------------------------------------------------------------------------

/// The whole state of one market. Copies are deep and share nothing, so a copy is a fork.
struct Engine {
    EngineGenerators generators;

    // Roster and opening baseline.
    std::vector<TickCompany> roster;  // roster order is the only order
    OpeningBaseline opening{};
    std::vector<std::string> sectors;      // the sector keys per-sector state is indexed by
    std::vector<std::size_t> sector_rows;  // their SECTORS positions, NO_SECTOR for none

    // Macro.
    economy::EconomyState economy;
    economy::CentralBankState central_bank;
    CycleMemory cycle{};
    PolicyMemory policy{};

    // Market.
    VolatilityStates volatility{};
    CrisisState crisis{};
    RateBook rates{};
    std::optional<RateLiveMarks> rate_live_marks{};
    BookState book{};
    std::optional<PopulationRun> population{};

    // Day loop.
    DayCounters days{};
    EngineSwitches switches{};
    PendingValues pending{};
    NameColumns names{};
    MinuteScratch scratch{};

    ModelParams params;  // read directly by every step; never changed after the build
    ModelFingerprint fingerprint{};

    /// The model fingerprint of `params`, computed on first read.
    const std::string& model_fingerprint() const { return fingerprint.get(params); }

    /// The roster's tickers, in roster order. Valid while the roster is unchanged.
    std::vector<std::string_view> tickers() const;

    /// The minute of the day: the last day mark's tick count, else the session tick, else 0.
    std::uint32_t tick_of_day() const;

    /// The book operations' view of this engine. Valid while the engine is not moved.
    BookContext book_context();

    /// Company `index`'s agent book without `excluded`'s waiting orders; none past the roster.
    std::optional<OrderBook> agent_book_at(std::size_t index,
                                           std::optional<std::string_view> excluded);
    /// Meets company `index`'s agent book with `order` and records what it did.
    BookMeeting meet_book_as(std::size_t index, const MeetOrder& order);
    /// Crosses company `index`'s waiting queue orders that have become marketable.
    void cross_resting(std::size_t index, bool at_open);
    /// Takes `quantity` from the waiting order `order_id`, then sweeps exhausted orders.
    void reduce_order(std::string_view order_id, double quantity);
    /// Nets a fill against company `index`'s impact memory; the shares refilled.
    double refill_memory(std::size_t index, Side side, double quantity);
    /// The executable book of instrument `index`: the companies first, then the rate indices
    /// (quoted around their current, possibly live, mark); none past both.
    std::optional<OrderBook> book_for(std::size_t index);

    /// Each rate index's (level, yield), moved by the live marks when they are on and held.
    std::vector<RateMark> rate_marks() const;
};

/// The minute's population step on the engine's run, through its book view, when `phase` is
/// open and the engine holds a population; otherwise nothing.
void population_step(Engine& engine, market::MarketStatus phase);

/// The end of a minute whose population step ran (`phase` open, a population held): the run
/// follows the prices the minute printed.
void population_end_of_minute(Engine& engine, market::MarketStatus phase);

/// An engine from an opening: the roster's opening copies, every generator seeded from
/// `seed`, and the record assembled with `sectors` (the SECTORS keys) as its sector list. No
/// prehistory or warm-up runs; no stream is drawn.
Engine assemble_engine(std::uint64_t seed, std::vector<TickCompany> roster,
                       const economy::EconomyState& economy,
                       const economy::CentralBankState& central_bank,
                       std::vector<std::string> sectors, const ModelParams& params);

/// Installs the rate indices, each marked at its curve point's yield; the previous book goes.
void set_rate_instruments(Engine& engine, std::vector<RateInstrument> instruments);

/// Each company's sector base variance, in roster order: its sector's daily_sigma², or
/// 0.000225 (0.015²) when its sector has no SECTORS row.
std::vector<double> sector_base_variances(const Engine& engine);

/// One noise value per company: innovation_day when it holds entries (0 past its end), else
/// each company's random_noise attribution.
std::vector<double> day_noise_column(const Engine& engine);

/// day_noise_column written into `noise`; its capacity is kept.
void day_noise_column_into(const Engine& engine, std::vector<double>& noise);

/// The close's innovations: the day noise blended toward each company's own standardised
/// noise by `garch_innovation_commensurate`.
std::vector<double> daily_innovation_column(const Engine& engine);

/// daily_innovation_column written into `innovations`; its capacity is kept.
void daily_innovation_column_into(const Engine& engine, std::vector<double>& innovations);

/// The volatility laws' view of the engine. Valid while the engine's columns are unchanged.
market::VolatilityView volatility_view(const Engine& engine);

/// Each rate index's live change (projected minus flat yield at its curve point, pct) in book
/// order; empty when `rate_intraday_live` is 0 or no live marks are held.
std::vector<double> live_rate_changes_pct(const Engine& engine);

/// live_rate_changes_pct written into `changes`, cleared first; its capacity is kept.
void live_rate_changes_pct_into(const Engine& engine, std::vector<double>& changes);

}  // namespace qv
