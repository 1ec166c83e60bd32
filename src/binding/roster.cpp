/*
 * Changes and reads the set of traded instruments and their company inputs. The engine's roster,
 * its rate indices, the ticker list and the non-empty pending lists describe instruments by
 * position, so a listing or delisting has to shift them together. The editing calls share one
 * pattern: check the input, make room in the order log, then change the engine and append the
 * entry, so that a refused call leaves neither a change nor a log entry. The readers build fresh
 * columns in roster order, and the earnings calendar and news readers use the loop's day counter
 * and the session's events.
 */
#include "binding/roster.h"

#include "binding/entry_domains.h"
#include "earnings.h"
#include "economy/daily.h"
#include "engine/build.h"
#include "engine/roster.h"
#include "engine/setters.h"
#include "fair_value.h"
#include "hash.h"
#include "message_format.h"
#include "numeric.h"
#include "rates.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace qv::binding {

namespace {

double value_or_nan(const std::optional<double>& value) { return value.value_or(NaN); }

// The refusal of a summed market cap outside its domain; `how` says what was summed.
Refusal listed_cap_refusal(std::string_view how, double cap) {
    return validation_refusal(outside_domain_text("the listed companies' summed market cap " +
                                               std::string(how),
                                           MARKET_CAP_ENTRY, cap));
}

}  // namespace

// ---- Roster ---------------------------------------------------------------------------------

std::optional<std::size_t> index_of(const BindingState& state, std::string_view ticker) {
    // The ticker list holds the equities and then the rate indices, so the position found can
    // belong to either; a result at or past the roster size is a rate index.
    const auto found = std::find(state.tickers.begin(), state.tickers.end(), ticker);
    if (found == state.tickers.end()) return std::nullopt;
    return static_cast<std::size_t>(found - state.tickers.begin());
}

namespace {

// The day's paths, and the last session's tape, no longer share the roster's instrument grid.
void mark_roster_edit(BindingState& state) {
    // A day without ticks has no paths laid out on the old positions, so its flag stays as it is.
    // The session flag is raised in either case.
    if (state.day.ticks > 0) state.day.roster_edited = true;
    state.roster_edited_since_session = true;
}

}  // namespace

std::optional<Refusal> check_universe(std::span<const TickCompany> companies,
                                      const ModelParams& params) {
    // The sum is tested before the single betas, so a universe failing both is refused for its
    // market cap.
    const double cap = economy::listed_market_cap(companies);
    if (!snapshot::is_within(MARKET_CAP_ENTRY, cap)) {
        return listed_cap_refusal("(each equity's initial_price * shares_outstanding)", cap);
    }
    // Without a factor no beta is scaled, and each is tested as given.
    const std::optional<double> factor =
        beta_normalisation(companies, params.market_beta_normalise);
    for (std::size_t i = 0; i < companies.size(); ++i) {
        const TickCompany& company = companies[i];
        // A company without a beta is treated as having 1.0.
        const double given = company.stock.beta.value_or(1.0);
        const bool is_scaled = factor.has_value() && is_beta_constituent(company);
        // The domain applies to the beta the engine will hold, not the one typed in: with a factor
        // of 1.25, a given 2.0 is tested as 2.5. A company outside the normalisation is tested on
        // its own figure.
        const double held = is_scaled ? *factor * given : given;
        if (snapshot::is_within(BETA_ENTRY, held)) continue;
        const std::string name = "beta of universe[" + std::to_string(i) + "] (" +
                                 company.ticker + ")";
        if (!is_scaled) return validation_refusal(outside_domain_text(name, BETA_ENTRY, given));
        // The scaled case reports both numbers, since the given beta may look acceptable by
        // itself.
        return validation_refusal(name + " must be " + std::string(BETA_ENTRY.rule) +
                                  " once normalised by the roster's cap-weighted mean beta, got " +
                                  render_number(given) + ", which becomes " +
                                  render_number(held));
    }
    return std::nullopt;
}

Outcome<std::size_t> list_instrument(BindingState& state, const InstrumentInit& instrument) {
    if (instrument.sector == RATES_SECTOR) {
        return validation_refusal(instrument.ticker +
                                  " is a rate index; rate instruments are fixed when the engine "
                                  "is built. Include it in the universe instead.");
    }
    // The search covers the rate indices too, so an equity cannot take the ticker of one.
    if (const std::optional<std::size_t> listed = index_of(state, instrument.ticker)) {
        return validation_refusal(
            "ticker " + quote_name(instrument.ticker) + " is already listed, at position " +
            std::to_string(*listed) +
            ". Each ticker must be unique: orders and books find a name by its ticker, so a "
            "second one could never be traded. Delist the first one, or give the new name "
            "another ticker.");
    }
    // A listing keeps its beta as given: the build's normalisation has run.
    if (!snapshot::is_within(BETA_ENTRY, instrument.beta)) {
        return validation_refusal(outside_domain_text("beta", BETA_ENTRY, instrument.beta) +
                                  "; a listing keeps its beta as given");
    }
    // Taken before the engine grows: this is the new company's position, just after the last
    // equity and before the first rate index. The inserts below and the returned index rely on
    // this old count.
    const std::size_t n = state.engine.roster.size();
    TickCompany company = to_tick_company(instrument, n);
    // The total is tested with the newcomer included, because a company that is acceptable alone
    // can still push the sum out of its domain.
    const double cap = economy::listed_market_cap(state.engine.roster) + company.stock.market_cap;
    if (!snapshot::is_within(MARKET_CAP_ENTRY, cap)) {
        return listed_cap_refusal("with " + instrument.ticker + " listed", cap);
    }
    // The log entry and the ticker are copied, and room is made in the log and lists, before the
    // engine changes. A failed allocation up to that point leaves the roster, log and tickers in
    // agreement.
    LogEntry entry = log_entry::ListInstrument{.instrument = instrument};
    std::string ticker = instrument.ticker;
    reserve_one_more(state.order_log);
    reserve_one_more(state.tickers);
    for (std::vector<double>* pending : pending_lists(state.loop)) {
        // Lists with nothing pending are not grown further down, so they need no room.
        if (!pending->empty()) reserve_one_more(*pending);
    }
    list_company(state.engine, std::move(company));  // commits only once it has its memory

    state.order_log.push_back(std::move(entry));
    mark_roster_edit(state);
    // With 3 equities and 2 rate indices the new ticker goes in at 3, and the indices move from 3
    // and 4 to 4 and 5.
    state.tickers.insert(state.tickers.begin() + static_cast<std::ptrdiff_t>(n), std::move(ticker));
    // An empty list means nothing is pending; growing it would change what a round trip
    // through a snapshot hashes to.
    for (std::vector<double>* pending : pending_lists(state.loop)) {
        // The newcomer starts with 0.0 pending. The size test keeps the insert position within a
        // list that is shorter than the roster.
        if (!pending->empty() && n <= pending->size()) {
            pending->insert(pending->begin() + static_cast<std::ptrdiff_t>(n), 0.0);
        }
    }
    return n;
}

Outcome<std::string> delist(BindingState& state, std::uint64_t index) {
    const std::size_t n = state.engine.roster.size();
    const std::size_t r = state.engine.rates.instruments.size();
    // The comparison is made on the full 64-bit index, before it is narrowed to a position.
    if (index >= n + r) {
        return validation_refusal("no instrument at index " + std::to_string(index) +
                                  "; the roster holds " + std::to_string(n));
    }
    if (index >= n) {
        return validation_refusal("index " + std::to_string(index) + " is the rate index " +
                                  state.tickers[index] +
                                  "; rate instruments are fixed when the engine is built and "
                                  "cannot be delisted.");
    }
    const auto position = static_cast<std::size_t>(index);
    // Copied out now, because the company leaves the roster below and the caller gets its ticker
    // back.
    std::string ticker = state.engine.roster[position].ticker;
    reserve_one_more(state.order_log);

    delist_company(state.engine, position);
    state.tickers.erase(state.tickers.begin() + static_cast<std::ptrdiff_t>(position));
    // Later entries move down by one, as the companies do: after delisting position 1 of A, B, C,
    // the figure pending for C sits at 1. Empty or shorter lists have no entry to drop.
    for (std::vector<double>* pending : pending_lists(state.loop)) {
        if (position < pending->size()) {
            pending->erase(pending->begin() + static_cast<std::ptrdiff_t>(position));
        }
    }
    // The entry holds the position rather than the ticker, so it has meaning only against the
    // roster as the earlier log entries left it.
    state.order_log.push_back(log_entry::Delist{.index = index});
    mark_roster_edit(state);
    return ticker;
}

// ---- Company inputs -------------------------------------------------------------------------

std::array<std::vector<double>, 3> fundamentals(const Engine& engine) {
    std::array<std::vector<double>, 3> figures;
    for (std::vector<double>& figure : figures) figure.reserve(engine.roster.size());
    for (const TickCompany& company : engine.roster) {
        // A missing figure is reported as NaN, the same value that set_fundamentals takes to clear
        // one, so the columns can be edited and handed back.
        figures[0].push_back(value_or_nan(company.eps));
        figures[1].push_back(value_or_nan(company.book_value_per_share));
        figures[2].push_back(value_or_nan(company.revenue_growth));
    }
    return figures;
}

std::optional<Refusal> set_fundamentals(BindingState& state, std::span<const double> eps,
                                        std::span<const double> book_value_per_share,
                                        std::span<const double> revenue_growth) {
    const std::pair<std::string_view, std::span<const double>> lists[] = {
        {"eps", eps},
        {"book_value_per_share", book_value_per_share},
        {"revenue_growth", revenue_growth},
    };
    // Any finite revenue growth lies in its domain; NaN clears a figure.
    const snapshot::Domain* domains[] = {&PER_SHARE_ENTRY, &PER_SHARE_ENTRY, nullptr};
    // The three lists are checked completely before anything is written, so a bad value in the
    // last one cannot leave the first two applied.
    for (std::size_t k = 0; k < std::size(lists); ++k) {
        const auto& [name, values] = lists[k];
        for (std::size_t i = 0; i < values.size(); ++i) {
            const double value = values[i];
            std::string_view rule;
            // Infinity is tested first, which also covers revenue growth with its null domain. A
            // NaN passes both tests and goes on to the next value, as does a growth of 5.0.
            if (std::isinf(value)) {
                rule = "finite";
            } else if (domains[k] != nullptr && !std::isnan(value) &&
                       !snapshot::is_within(*domains[k], value)) {
                rule = domains[k]->rule;
            } else {
                continue;
            }
            return validation_refusal(std::string(name) + "[" + std::to_string(i) +
                                      "] = " + render_number(value) + ". Each value must be " +
                                      std::string(rule) +
                                      ", or NaN to clear it, as Instrument takes it; nothing "
                                      "was written.");
        }
    }
    // The spans are views of the caller's data, so the log entry takes its own copies.
    LogEntry entry = log_entry::SetFundamentals{
        .eps = {eps.begin(), eps.end()},
        .book_value_per_share = {book_value_per_share.begin(), book_value_per_share.end()},
        .revenue_growth = {revenue_growth.begin(), revenue_growth.end()},
    };
    reserve_one_more(state.order_log);
    // The engine's setter can still refuse; the prepared entry is then dropped, and the log shows
    // only calls that took effect.
    if (SetResult refused =
            qv::set_fundamentals(state.engine, eps, book_value_per_share, revenue_growth)) {
        return refused;
    }
    state.order_log.push_back(std::move(entry));
    return std::nullopt;
}

std::vector<double> shares_outstanding(const Engine& engine) {
    // Equities only, in roster order: the same shape that set_shares_outstanding expects.
    std::vector<double> shares;
    shares.reserve(engine.roster.size());
    for (const TickCompany& company : engine.roster) {
        shares.push_back(company.stock.shares_outstanding);
    }
    return shares;
}

std::optional<Refusal> set_shares_outstanding(BindingState& state, std::span<const double> shares) {
    std::vector<TickCompany>& roster = state.engine.roster;
    if (shares.size() != roster.size()) {
        return validation_refusal("shares_outstanding has " + std::to_string(shares.size()) +
                                  " values for " + std::to_string(roster.size()) + " companies");
    }
    // The text of a refused share count, built only once one is refused.
    const auto refused = [&](std::size_t i, const std::string& rule) {
        return validation_refusal("shares_outstanding[" + std::to_string(i) + "] (" +
                                  roster[i].id + ") is " + render_number(shares[i]) + rule);
    };
    double listed_cap = 0.0;
    for (std::size_t i = 0; i < shares.size(); ++i) {
        // Written as a negated condition so that NaN, which fails each comparison, is refused
        // along with zero, negatives and infinity.
        if (!(std::isfinite(shares[i]) && shares[i] > 0.0)) {
            return refused(i, "; a share count is finite and above 0");
        }
        if (!snapshot::is_within(SHARE_COUNT_ENTRY, shares[i])) {
            return refused(i, "; a share count is " + std::string(SHARE_COUNT_ENTRY.rule));
        }
        const double price = roster[i].stock.price;
        // A count within its own domain can still give too large a company at the current price,
        // so the product is tested as well.
        const double cap = shares[i] * price;
        if (!snapshot::is_within(MARKET_CAP_ENTRY, cap)) {
            return refused(i, ", a market cap of " + render_number(cap) + " at its price of " +
                                  render_number(price) + "; a market cap is " +
                                  std::string(MARKET_CAP_ENTRY.rule));
        }
        // The sum the central bank's watches take at each close, in roster order.
        if (roster[i].is_active()) listed_cap = listed_cap + cap;
    }
    if (!snapshot::is_within(MARKET_CAP_ENTRY, listed_cap)) {
        return listed_cap_refusal("at these share counts and the standing prices", listed_cap);
    }
    LogEntry entry = log_entry::SetSharesOutstanding{.shares = {shares.begin(), shares.end()}};
    reserve_one_more(state.order_log);
    // Logging before writing is fine here because the checks are finished and the loop below only
    // assigns numbers, so nothing can fail between the entry and its effect.
    state.order_log.push_back(std::move(entry));
    for (std::size_t i = 0; i < shares.size(); ++i) {
        TickStock& stock = roster[i].stock;
        stock.shares_outstanding = shares[i];
        // The market cap is stored with the count so the two stay consistent: 1,000,000 shares at
        // a price of 50 give 50,000,000, the same product tested above.
        stock.market_cap = shares[i] * stock.price;
    }
    return std::nullopt;
}

std::optional<Refusal> set_avg_volume(BindingState& state, std::span<const double> values) {
    std::vector<TickCompany>& roster = state.engine.roster;
    std::vector<RateInstrument>& indices = state.engine.rates.instruments;
    // Unlike the share counts, this column covers the rate indices as well as the equities.
    const std::size_t held = roster.size() + indices.size();
    if (values.size() != held) {
        return validation_refusal(
            "set_avg_volume needs one value per instrument: this engine holds " +
            std::to_string(held) + ", got " + std::to_string(values.size()) +
            ". The column is positional, so a short or long list would attach volumes to the "
            "wrong names.");
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::string_view rule;
        // Zero, negatives, NaN and infinity are caught here; a positive, finite value outside the
        // entry domain gets that domain's own rule as its text.
        if (!(std::isfinite(values[i]) && values[i] > 0.0)) {
            rule = "a positive, finite share count";
        } else if (!snapshot::is_within(SET_VOLUME_ENTRY, values[i])) {
            rule = SET_VOLUME_ENTRY.rule;
        } else {
            continue;
        }
        return validation_refusal(
            "avg_volume[" + std::to_string(i) + "] = " + render_number(values[i]) + " is not " +
            std::string(rule) +
            ". Zero is not an empty book here -- the maker reads a zero as ABSENT and quotes off "
            "realised volume instead, so it thins nothing. Scale the column down to thin it.");
    }
    LogEntry entry = log_entry::SetAvgVolume{.values = {values.begin(), values.end()}};
    reserve_one_more(state.order_log);
    state.order_log.push_back(std::move(entry));
    for (std::size_t i = 0; i < roster.size(); ++i) roster[i].stock.avg_volume = values[i];
    for (std::size_t k = 0; k < indices.size(); ++k) {
        // The indices read on from where the equities end: with 3 equities, values[3] belongs to
        // the first index.
        indices[k].avg_volume = values[roster.size() + k];
    }
    return std::nullopt;
}

// ---- Readers --------------------------------------------------------------------------------

std::vector<double> fair_values(const Engine& engine) {
    std::vector<double> values;
    values.reserve(engine.roster.size());
    for (const TickCompany& company : engine.roster) {
        if (!company.is_active()) {
            // An inactive company gets NaN instead of being skipped, so that later values keep
            // their roster positions.
            values.push_back(NaN);
            continue;
        }
        // Worked out afresh from the present economy, elapsed days and price, so two calls can
        // differ once any of these has moved.
        values.push_back(tick_fair_value(engine.params, engine.economy, engine.days.elapsed_days,
                                         company, engine.policy.nominal_output_base,
                                         company.stock.price));
    }
    return values;
}

Outcome<std::vector<CalendarEntry>> earnings_calendar(const BindingState& state,
                                                      std::int64_t horizon) {
    // Negative horizons are refused before the conversion to unsigned below.
    if (horizon < 0 || horizon > CALENDAR_HORIZON_LIMIT) {
        return validation_refusal("horizon is " + std::to_string(horizon) +
                                  ". It is a number of sessions, in [0, 2520].");
    }
    const Engine& engine = state.engine;
    std::vector<CalendarEntry> entries;
    // Both cases give an empty calendar, not a refusal. Leaving on a zero horizon also matters for
    // the arithmetic: on day 0, end would be 0 and end - 1 would wrap around.
    if (horizon == 0 || engine.params.earnings_surprise_sigma == 0.0) return entries;
    const std::uint64_t start = state.loop.day_count;
    // The window includes start and excludes end, so a horizon of 1 covers just the session
    // numbered day_count.
    const std::uint64_t end = start + static_cast<std::uint64_t>(horizon);
    for (std::size_t i = 0; i < engine.roster.size(); ++i) {
        const TickCompany& company = engine.roster[i];
        if (!company.is_active()) continue;
        // The schedule is keyed by the company's id, not by its roster position, so a shift in
        // positions does not alter the hash.
        const std::uint64_t name_hash = fnv1a64(company.id);
        // The quarter holding the last session of the window. If a quarter were 63 sessions, start
        // 60 and horizon 10 would give end 70 and visit blocks 0 and 1.
        const std::uint64_t last = (end - 1) / SESSIONS_PER_QUARTER;
        for (std::uint64_t block = start / SESSIONS_PER_QUARTER; block <= last; ++block) {
            const std::uint64_t session =
                reaction_session(engine.generators.earnings_key, name_hash, block);
            // The first and last quarters can reach beyond the window, so each session is tested:
            // in that example 65 is kept and 40 is dropped.
            if (start <= session && session < end) entries.push_back({i, session});
        }
    }
    // Entries arrive by roster position, so a stable sort on the session keeps that order
    // within a session.
    std::stable_sort(
        entries.begin(), entries.end(),
        [](const CalendarEntry& a, const CalendarEntry& b) { return a.session < b.session; });
    return entries;
}

std::vector<NewsRow> session_news(const BindingState& state) {
    std::vector<NewsRow> rows;
    const std::vector<market::NewsEvent>& news = state.engine.pending.session_news;
    rows.reserve(news.size());
    for (const market::NewsEvent& event : news) {
        rows.push_back(NewsRow{
            .ticker = event.ticker ? ticker_for_id(state, *event.ticker) : std::nullopt,
            .sector = event.sector,
            .price_impact = event.price_impact,
        });
    }
    return rows;
}

std::optional<std::int64_t> session_news_day(const BindingState& state) {
    const std::int64_t day = state.loop.day_count;
    // At counter 5 the news belongs to day 5 while the market is open and to day 4 once it is
    // closed. A closed market at counter 0 has no day to name, which also keeps the result from
    // becoming -1.
    if (state.loop.market_open) return day;
    if (day == 0) return std::nullopt;
    return day - 1;
}

}  // namespace qv::binding
