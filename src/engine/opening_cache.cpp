/*
 * Returns an engine built from a given opening, reusing a kept copy when the same inputs were
 * built before in this process. The inputs are written out as one unambiguous text, the text is
 * hashed with SHA-256, and the digest is looked up in a mutex-guarded list ordered by last use. A
 * hit copies the kept engine; a miss builds one, stores a copy and hands the built one to the
 * caller. The key must be taken before the build, because the build consumes the roster and the
 * sectors. Hits, misses and the total roster length held are tracked beside the entries, and both
 * an entry count and a name total bound the list.
 */
#include "engine/opening_cache.h"

#include "engine/build.h"
#include "message_format.h"

#include <cstddef>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

namespace qv {

namespace opening_cache {

namespace {

// The key names every field of these records. A field added to one of them changes its size
// and stops the build here until the key writes it too: an unkeyed field would let two
// different openings share an engine.
static_assert(sizeof(economy::EconomyState) == 456, "write the new economy field into the key");
static_assert(sizeof(economy::CentralBankState) == 64, "write the new bank field into the key");
static_assert(sizeof(TickStock) == 368, "write the new price-state field into the key");
static_assert(sizeof(TickCompany) == 552, "write the new company field into the key");
static_assert(sizeof(market::DividendState) == 56, "write the new dividend field into the key");

// ---- Key text -------------------------------------------------------------------------------

// Appends "name=value;" entries. A value holds no ';', '{', '}', '[' or ']' but inside a text,
// and a text carries its length before its bytes, so the text parses back one way only.
class KeyWriter {
public:
    // Plain digits, never an exponent: the key's text is a stored format, whatever refusals
    // print.
    void number(std::string_view name, double value) { put(name, render_plain_number(value)); }
    // An absent value is written as the word none, so it never shares a key with a present zero.
    void number(std::string_view name, const std::optional<double>& value) {
        put(name, value.has_value() ? render_plain_number(*value) : std::string("none"));
    }
    void integer(std::string_view name, std::int64_t value) { put(name, std::to_string(value)); }
    // Unsigned counterpart of integer: a seed above the signed 64-bit range keeps its own digits
    // instead of turning negative.
    void count(std::string_view name, std::uint64_t value) { put(name, std::to_string(value)); }
    void flag(std::string_view name, bool value) { put(name, value ? "true" : "false"); }
    // The length counts bytes, not characters. A ticker "AB;C" becomes "ticker=4:AB;C;", and a
    // reader that takes exactly four bytes after the colon is not misled by the inner semicolon.
    void text(std::string_view name, std::string_view bytes) {
        out_ += name;
        out_ += '=';
        out_ += std::to_string(bytes.size());
        out_ += ':';
        out_ += bytes;
        out_ += ';';
    }
    // A group starts with its name and bracket and no equals sign, as in "stock{". The caller must
    // close it with the matching bracket, since nothing here checks the pairing.
    void open(std::string_view name, char bracket) {
        out_ += name;
        out_ += bracket;
    }
    void close(char bracket) { out_ += bracket; }
    void separate() { out_ += '|'; }

    // Callable only on an rvalue, because it moves the buffer out and leaves the writer spent.
    std::string take() && { return std::move(out_); }

private:
    void put(std::string_view name, std::string_view value) {
        out_ += name;
        out_ += '=';
        out_ += value;
        out_ += ';';
    }

    std::string out_;
};

// An absent dividend becomes "dividend=4:none;" while a present one opens "dividend{", so a
// missing record and one full of zeros get different keys.
void write_dividend(KeyWriter& w, const std::optional<market::DividendState>& dividend) {
    if (!dividend.has_value()) {
        w.text("dividend", "none");
        return;
    }
    const market::DividendState& d = *dividend;
    w.open("dividend", '{');
    w.number("payout", d.payout);
    w.number("target_yield", d.target_yield);
    w.number("price_ema", d.price_ema);
    w.number("amount", d.amount);
    w.flag("declared", d.declared);
    w.number("accrual", d.accrual);
    w.number("paid_today", d.paid_today);
    w.close('}');
}

// The order of the writes is part of the key text. Every stored field is written, including
// running state such as inventory and variance, because two openings differing in just one of them
// must not share an engine.
void write_stock(KeyWriter& w, const TickStock& s) {
    w.open("stock", '{');
    w.number("price", s.price);
    w.number("previous_close", s.previous_close);
    w.number("previous_tick_price", s.previous_tick_price);
    w.number("open", s.open);
    w.number("high", s.high);
    w.number("low", s.low);
    w.number("volume", s.volume);
    w.number("avg_volume", s.avg_volume);
    w.number("shares_outstanding", s.shares_outstanding);
    w.number("market_cap", s.market_cap);
    w.number("mispricing_s", s.mispricing_s);
    w.number("mispricing_s_prev_close", s.mispricing_s_prev_close);
    w.number("mispricing_momentum", s.mispricing_momentum);
    w.number("fair_value_offset", s.fair_value_offset);
    w.number("buyback_log_shares", s.buyback_log_shares);
    write_dividend(w, s.dividend);
    w.number("maker_inventory", s.maker_inventory);
    w.number("garch_variance", s.garch_variance);
    // Components share the name "c" and are told apart by position alone, so they must be written
    // in their stored order.
    w.open("garch_cascade", '[');
    for (const double component : s.garch_cascade) w.number("c", component);
    w.close(']');
    w.number("last_daily_return", s.last_daily_return);
    w.number("beta", s.beta);
    w.number("short_interest", s.short_interest);
    w.number("float_shares", s.float_shares);
    w.close('}');
}

// Roster order counts: the same companies listed in another order give another text, and so a
// separate entry.
void write_roster(KeyWriter& w, const std::vector<TickCompany>& roster) {
    w.count("companies", roster.size());
    w.open("roster", '[');
    for (const TickCompany& c : roster) {
        w.open("company", '{');
        w.text("id", c.id);
        w.text("ticker", c.ticker);
        w.text("sector", c.sector);
        w.flag("is_bankrupt", c.is_bankrupt);
        w.flag("is_public", c.is_public);
        write_stock(w, c.stock);
        w.number("sector_volatility", c.sector_volatility);
        w.number("sector_avg_pe", c.sector_avg_pe);
        w.number("eps", c.eps);
        w.number("book_value_per_share", c.book_value_per_share);
        w.number("revenue_growth", c.revenue_growth);
        w.close('}');
    }
    w.close(']');
}

void write_economy(KeyWriter& w, const economy::EconomyState& e) {
    w.open("economy", '{');
    w.number("federal_funds_rate", e.federal_funds_rate);
    w.number("prime_rate", e.prime_rate);
    w.number("corporate_bond_yield", e.corporate_bond_yield);
    w.number("treasury_yield_10y", e.treasury_yield_10y);
    w.number("treasury_yield_2y", e.treasury_yield_2y);
    w.number("mortgage_rate_30y", e.mortgage_rate_30y);
    w.number("cpi", e.cpi);
    w.number("inflation_rate", e.inflation_rate);
    w.number("core_inflation", e.core_inflation);
    w.number("gdp_growth", e.gdp_growth);
    w.number("gdp", e.gdp);
    w.open("gdp_trend", '[');
    for (const double trend : e.gdp_trend) w.number("t", trend);
    w.close(']');
    w.number("unemployment_rate", e.unemployment_rate);
    w.number("jobs_created", e.jobs_created);
    w.number("labor_force_participation", e.labor_force_participation);
    w.number("usd_index", e.usd_index);
    w.number("oil_price", e.oil_price);
    w.number("gold_price", e.gold_price);
    w.number("copper_price", e.copper_price);
    w.number("housing_index", e.housing_index);
    w.number("home_starts_monthly", e.home_starts_monthly);
    w.number("housing_transaction_volume", e.housing_transaction_volume);
    w.number("long_term_unemployment_rate", e.long_term_unemployment_rate);
    w.number("structural_unemployment", e.structural_unemployment);
    w.number("consumer_confidence", e.consumer_confidence);
    w.number("business_confidence", e.business_confidence);
    w.number("fear_greed_index", e.fear_greed_index);
    w.number("vix", e.vix);
    w.number("tariff_rate", e.tariff_rate);
    w.number("trade_balance", e.trade_balance);
    w.number("oil_inventory_level", e.oil_inventory_level);
    w.integer("oil_last_opec_day", e.oil_last_opec_day);
    w.number("wage_growth", e.wage_growth);
    w.number("previous_day_market_return", e.previous_day_market_return);
    w.number("rolling_market_return_30d", e.rolling_market_return_30d);
    w.number("earnings_cycle", e.earnings_cycle);
    w.number("vix_feedback", e.vix_feedback);
    w.number("intermeeting_return", e.intermeeting_return);
    w.number("fed_put", e.fed_put);
    w.number("fed_put_owed", e.fed_put_owed);
    w.number("fed_put_mcap_prev", e.fed_put_mcap_prev);
    w.number("spread_equity_gap", e.spread_equity_gap);
    w.number("earnings_anticipation", e.earnings_anticipation);
    w.number("unemployment_impulse", e.unemployment_impulse);
    w.number("market_pe", e.market_pe);
    w.number("qe_pe_boost", e.qe_pe_boost);
    w.number("qe_assets_ratio", e.qe_assets_ratio);
    w.number("fiscal_stimulus", e.fiscal_stimulus);
    w.number("government_debt_to_gdp", e.government_debt_to_gdp);
    // The phase is keyed by its name, so renumbering the enumerators leaves the text as it was,
    // while renaming a phase changes it.
    w.text("cycle_phase", economy::cycle_phase_name(e.cycle_phase));
    w.number("months_in_current_phase", e.months_in_current_phase);
    w.number("phase_gdp_target", e.phase_gdp_target);
    w.number("recession_probability", e.recession_probability);
    w.close('}');
}

void write_central_bank(KeyWriter& w, const economy::CentralBankState& b) {
    w.open("central_bank", '{');
    w.integer("last_meeting_date", b.last_meeting_date);
    w.integer("next_meeting_date", b.next_meeting_date);
    w.number("target_inflation", b.target_inflation);
    w.number("target_unemployment", b.target_unemployment);
    w.flag("qe_active", b.qe_active);
    w.number("qe_monthly_purchases", b.qe_monthly_purchases);
    w.number("hawkish_dovish_score", b.hawkish_dovish_score);
    w.text("forward_guidance", economy::forward_guidance_name(b.forward_guidance));
    w.close('}');
}

void write_sectors(KeyWriter& w, const std::vector<std::string>& sectors) {
    w.count("sector_count", sectors.size());
    w.open("sectors", '[');
    for (const std::string& key : sectors) w.text("key", key);
    w.close(']');
}

void write_params(KeyWriter& w, const ModelParams& params) {
    w.open("params", '{');
// The field list expands this once per parameter, using the field's own name as its label. A
// parameter added to the list therefore enters the key without an edit here, provided its type is
// one that number accepts.
#define QV_KEY_PARAM_FIELD(name) w.number(#name, params.name);
    QV_MODEL_PARAM_FIELDS(QV_KEY_PARAM_FIELD)
#undef QV_KEY_PARAM_FIELD
    w.close('}');
}

// ---- The cache ------------------------------------------------------------------------------

// A kept engine is never changed: hits copy it, so the copy can run outside the lock while
// another thread evicts the entry.
struct Entry {
    // Lookups compare digests alone; the full text is not kept, so equal digests are taken to mean
    // equal openings.
    Sha256Digest key;
    // Shared ownership lets a hit hold on to the engine after its entry has left the list.
    std::shared_ptr<const Engine> engine;
    std::uint64_t names;  // its roster length
};

struct Cache {
    // Guards all the other members, counters included.
    std::mutex mutex;
    std::list<Entry> entries;  // least recently used first
    // Zero turns the cache off: nothing is looked up or stored, and the counters stand still.
    std::uint64_t capacity = INITIAL_CAPACITY;
    // Sum of the names of the listed entries. Each insertion and removal must adjust it under the
    // same lock, or evict would work from a wrong total.
    std::uint64_t names = 0;
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;

    // Drops the oldest entries while the count or the names exceed their bounds. The caller
    // holds the mutex.
    void evict() {
        // Both bounds are inclusive. With a capacity of 2, adding a third entry makes 3 > 2 and
        // drops the oldest, after which 2 > 2 is false and the loop stops. The emptiness test
        // comes first because front needs an element.
        while (!entries.empty() && (entries.size() > capacity || names > NAME_LIMIT)) {
            // Subtracted before the pop, since the entry's count is gone with it.
            names = names - entries.front().names;
            entries.pop_front();
        }
    }
};

// One per process; it lives until exit so a build on another thread never outlives it.
Cache& the_cache() {
    // A local static is initialised once even if several threads arrive together. Only the pointer
    // is static and the object is never deleted, so no destructor runs on it at exit.
    static Cache* const cache = new Cache();
    return *cache;
}

}  // namespace

// A lower bound takes effect at once: going from five entries to a capacity of 2 drops the three
// least recently used. Zero empties the list. Hits and misses are kept.
void set_capacity(std::uint64_t entries) {
    Cache& cache = the_cache();
    const std::lock_guard<std::mutex> lock(cache.mutex);
    cache.capacity = entries;
    cache.evict();
}

// All the figures are read under one lock, so they describe the same moment.
CacheInfo info() {
    Cache& cache = the_cache();
    const std::lock_guard<std::mutex> lock(cache.mutex);
    return CacheInfo{
        .capacity = cache.capacity,
        .entries = cache.entries.size(),
        .names = cache.names,
        .hits = cache.hits,
        .misses = cache.misses,
    };
}

// Writes the seven inputs in a fixed order with a bar between sections. Changing the order, a
// label or the number format changes the text and with it every digest.
std::string key_text(std::uint64_t seed, const std::vector<TickCompany>& roster,
                     const economy::EconomyState& economy,
                     const economy::CentralBankState& central_bank,
                     const std::vector<std::string>& sectors, const ModelParams& params,
                     bool default_macro) {
    KeyWriter w;
    w.count("seed", seed);
    w.separate();
    write_roster(w, roster);
    w.separate();
    write_economy(w, economy);
    w.separate();
    write_central_bank(w, central_bank);
    w.separate();
    write_sectors(w, sectors);
    w.separate();
    write_params(w, params);
    w.separate();
    w.flag("default_macro", default_macro);
    return std::move(w).take();
}

// Gives no key when the text contains "NaN", and the caller then builds without the cache.
std::optional<Sha256Digest> key_of(std::uint64_t seed, const std::vector<TickCompany>& roster,
                                   const economy::EconomyState& economy,
                                   const economy::CentralBankState& central_bank,
                                   const std::vector<std::string>& sectors,
                                   const ModelParams& params, bool default_macro) {
    const std::string text =
        key_text(seed, roster, economy, central_bank, sectors, params, default_macro);
    // The search covers the whole text, so a company name or id with those letters also goes
    // unkeyed. That costs a fresh build, never a wrong engine.
    if (text.find("NaN") != std::string::npos) return std::nullopt;
    return sha256(text);
}

}  // namespace opening_cache

// Passes an empty cancel hook to the overload below and unwraps its optional result.
Engine with_params_from_opening(std::uint64_t seed, std::vector<TickCompany> roster,
                                const economy::EconomyState& economy,
                                const economy::CentralBankState& central_bank,
                                std::vector<std::string> sectors, const ModelParams& params,
                                bool default_macro, bool use_cache) {
    return never_cancelled(with_params_from_opening(seed, std::move(roster), economy,
                                                    central_bank, std::move(sectors), params,
                                                    default_macro, use_cache, CancelHook{}));
}

// Returns nothing only when the build itself yields nothing. A warm-up length that is zero,
// negative or NaN skips the cache, because the negated comparison is true for NaN as well.
std::optional<Engine> with_params_from_opening(std::uint64_t seed, std::vector<TickCompany> roster,
                                               const economy::EconomyState& economy,
                                               const economy::CentralBankState& central_bank,
                                               std::vector<std::string> sectors,
                                               const ModelParams& params, bool default_macro,
                                               bool use_cache, const CancelHook& cancel) {
    using opening_cache::NAME_LIMIT;
    // May run at most once per call: it moves the roster and sectors out of the parameters, so
    // neither can be read afterwards.
    const auto build = [&] {
        return build_from_opening(seed, std::move(roster), economy, central_bank,
                                  std::move(sectors), params, default_macro, cancel);
    };
    // Without a warm-up a build is quick, and a caller's own macro state is rarely repeated:
    // neither is worth a key, and neither touches the counters.
    if (!use_cache || !(params.market_prehistory_sessions > 0.0)) return build();
    opening_cache::Cache& cache = opening_cache::the_cache();
    {
        const std::lock_guard<std::mutex> lock(cache.mutex);
        if (cache.capacity == 0) return build();
    }
    // A roster this long could not be kept under the name limit, so hashing it would be wasted
    // work.
    if (roster.size() > NAME_LIMIT) return build();
    const std::optional<Sha256Digest> key =
        opening_cache::key_of(seed, roster, economy, central_bank, sectors, params, default_macro);
    if (!key.has_value()) return build();

    std::shared_ptr<const Engine> kept;
    {
        const std::lock_guard<std::mutex> lock(cache.mutex);
        auto& entries = cache.entries;
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->key != *key) continue;
            // Splicing relinks the node at the most recently used end without copying it. The
            // iterator then points at the last element, which is why the engine is read from the
            // back and the loop ends here.
            entries.splice(entries.end(), entries, it);
            cache.hits = cache.hits + 1;
            kept = entries.back().engine;
            break;
        }
        if (!kept) cache.misses = cache.misses + 1;
    }
    // The copy is made after the lock is released; the shared pointer keeps the engine alive if
    // its entry is evicted meanwhile.
    if (kept) return Engine(*kept);

    std::optional<Engine> built = build();
    if (!built) {
        // The miss was counted before the build ran; a cancelled build played nothing the
        // cache could keep, so it takes its count back.
        const std::lock_guard<std::mutex> lock(cache.mutex);
        cache.misses = cache.misses - 1;
        return std::nullopt;
    }
    const std::uint64_t names = built->roster.size();
    // Copied before the lock is taken, so other threads do not wait on it. The caller gets the
    // built engine and may change it without touching the kept one.
    auto copy = std::make_shared<const Engine>(*built);
    const std::lock_guard<std::mutex> lock(cache.mutex);
    // Capacity is read again because it may have been set to zero during the build. The name test
    // matters too: an entry over the limit would make evict empty the whole list, itself included.
    if (cache.capacity != 0 && names <= NAME_LIMIT) {
        // A twin another thread stored while this one built gives way to this one.
        for (auto it = cache.entries.begin(); it != cache.entries.end();) {
            // Two threads can miss on the same key and both build, giving two misses but one
            // entry. Removing the twin keeps keys unique, which lets the lookup stop at its first
            // match.
            if (it->key != *key) {
                ++it;
                continue;
            }
            cache.names = cache.names - it->names;
            it = cache.entries.erase(it);
        }
        // Added at the back as the most recently used, so eviction reaches it last.
        cache.entries.push_back(opening_cache::Entry{*key, std::move(copy), names});
        cache.names = cache.names + names;
        cache.evict();
    }
    return built;
}

}  // namespace qv
