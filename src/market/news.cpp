#include "market/news.h"

#include "market/calendar.h"
#include "numeric.h"
#include "portable_math.h"
#include "short_text.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace qv::market {

namespace {

// A carried impact of this size lifts volume by one whole day's worth; the lift stops at 10×.
constexpr double BOOST_UNIT = 0.01;
constexpr double BOOST_CAP = 9.0;

// The absorption law inside the session: the share of 2^(−t/h) decay done by minute t,
// rescaled so the session's end is exactly reached; a half-life of 0 absorbs evenly.
double absorbed_inside(double t, double half_life) {
    if (half_life == 0.0) return t / SESSION_MINUTES;
    return (1.0 - math::pow(2.0, -t / half_life)) /
           (1.0 - math::pow(2.0, -static_cast<double>(SESSION_MINUTES) / half_life));
}

// How an event reaches a company, which sets the weight of its impulse.
enum class Reach : std::uint8_t { none, market, sector, own, peer };

// An absent impact is no impulse: it has nothing to move.
bool is_impulse(const NewsEvent& event) {
    return event.price_impact.has_value() && *event.price_impact != 0.0;
}

// The reach of `event` on a company it does not name in its sector (in any, when market-wide);
// none for a ticker without a sector, which reaches its own company alone.
Reach scope_of(const NewsEvent& event) {
    if (!event.ticker.has_value()) return event.sector.has_value() ? Reach::sector : Reach::market;
    return event.sector.has_value() ? Reach::peer : Reach::none;
}

Reach reach_of(const NewsEvent& event, std::string_view id, std::string_view sector) {
    if (event.ticker.has_value() && *event.ticker == id) return Reach::own;
    const Reach scope = scope_of(event);
    if (scope == Reach::market || scope == Reach::none) return scope;
    return *event.sector == sector ? scope : Reach::none;
}

double weighted(Reach reach, double p, const NewsWeights& weights) {
    switch (reach) {
        case Reach::market:
            return weights.market * p;
        case Reach::sector:
            return weights.sector * p;
        case Reach::own:
            return p;
        case Reach::peer:
            return p * (p >= 0.0 ? weights.peer_up : weights.peer_down);
        case Reach::none:
            break;
    }
    return 0.0;
}

void add(NewsDrive& drive, double part, bool is_market) {
    drive.total = drive.total + part;
    if (is_market) drive.market = drive.market + part;
}

// Marks of event_groups_ for the events that belong to no single group.
constexpr std::size_t EVERY_GROUP = std::numeric_limits<std::size_t>::max();
constexpr std::size_t NO_GROUP = EVERY_GROUP - 1;

bool names_company(const NewsImpact& impact, std::string_view id, std::string_view sector) {
    if (impact.ticker.has_value() && text_equal(*impact.ticker, id)) return true;
    if (impact.sector.has_value() && text_equal(*impact.sector, sector)) return true;
    for (const std::string& key : impact.sectors) {
        if (text_equal(key, sector)) return true;
    }
    return false;
}

}  // namespace

NewsWeights news_weights(const ModelParams& params, double crisis_weight) {
    NewsWeights weights{
        .market = params.news_market_weight,
        .sector = params.news_sector_weight,
        .peer_up = params.news_peer_weight,
        .peer_down = params.news_peer_weight_down,
    };
    if (params.news_peer_vix_coupling != 0.0) {
        const double lift = 1.0 + params.news_peer_vix_coupling * crisis_weight;
        weights.peer_up = weights.peer_up * lift;
        weights.peer_down = weights.peer_down * lift;
    }
    return weights;
}

NewsDrive news_drive(std::span<const NewsEvent> news, std::string_view id,
                     std::string_view sector, const NewsWeights& weights) {
    NewsDrive drive{.total = 0.0, .market = 0.0};
    for (const NewsEvent& event : news) {
        if (!is_impulse(event)) continue;
        const Reach reach = reach_of(event, id, sector);
        if (reach == Reach::none) continue;
        add(drive, weighted(reach, *event.price_impact, weights), reach == Reach::market);
    }
    return drive;
}

std::size_t NewsIndex::group_of(std::string_view sector) const {
    const auto key = std::lower_bound(sector_keys_.begin(), sector_keys_.end(), sector, text_less);
    if (key == sector_keys_.end() || !text_equal(*key, sector)) return sector_keys_.size();
    return static_cast<std::size_t>(key - sector_keys_.begin());
}

void NewsIndex::build(std::span<const NewsEvent> news, const NewsWeights& weights) {
    sector_keys_.clear();
    named_.clear();
    for (std::size_t e = 0; e < news.size(); ++e) {
        const NewsEvent& event = news[e];
        if (!is_impulse(event)) continue;
        if (event.sector.has_value()) sector_keys_.emplace_back(*event.sector);
        if (event.ticker.has_value()) {
            named_.push_back(Named{.ticker = *event.ticker, .event = e,
                                   .impulse = *event.price_impact});
        }
    }
    std::sort(sector_keys_.begin(), sector_keys_.end(), text_less);
    sector_keys_.erase(std::unique(sector_keys_.begin(), sector_keys_.end(), text_equal),
                       sector_keys_.end());
    // Ties by news position, so a company named twice reads its events in news order.
    std::sort(named_.begin(), named_.end(), [](const Named& a, const Named& b) {
        return !text_equal(a.ticker, b.ticker) ? text_less(a.ticker, b.ticker) : a.event < b.event;
    });

    // Count each group's terms, then lay the groups out one after another.
    const std::size_t groups = sector_keys_.size() + 1;
    group_starts_.assign(groups + 1, 0);
    event_groups_.assign(news.size(), NO_GROUP);
    for (std::size_t e = 0; e < news.size(); ++e) {
        const NewsEvent& event = news[e];
        if (!is_impulse(event)) continue;
        const Reach scope = scope_of(event);
        if (scope == Reach::none) continue;
        if (scope == Reach::market) {
            event_groups_[e] = EVERY_GROUP;
            for (std::size_t g = 0; g < groups; ++g) ++group_starts_[g + 1];
        } else {
            event_groups_[e] = group_of(*event.sector);
            ++group_starts_[event_groups_[e] + 1];
        }
    }
    for (std::size_t g = 0; g < groups; ++g) group_starts_[g + 1] += group_starts_[g];
    terms_.resize(group_starts_[groups]);
    sums_before_.resize(group_starts_[groups]);
    cursors_.assign(group_starts_.begin(), group_starts_.end() - 1);
    // In news order, so every group's terms keep it.
    for (std::size_t e = 0; e < news.size(); ++e) {
        const std::size_t group = event_groups_[e];
        if (group == NO_GROUP) continue;
        const NewsEvent& event = news[e];
        const Reach scope = scope_of(event);
        const Term term{.event = e,
                        .part = weighted(scope, *event.price_impact, weights),
                        .is_market = scope == Reach::market};
        if (group == EVERY_GROUP) {
            for (std::size_t g = 0; g < groups; ++g) terms_[cursors_[g]++] = term;
        } else {
            terms_[cursors_[group]++] = term;
        }
    }

    group_drives_.resize(groups);
    for (std::size_t g = 0; g < groups; ++g) {
        NewsDrive drive{.total = 0.0, .market = 0.0};
        for (std::size_t k = group_starts_[g]; k < group_starts_[g + 1]; ++k) {
            sums_before_[k] = drive;
            add(drive, terms_[k].part, terms_[k].is_market);
        }
        group_drives_[g] = drive;
    }
}

NewsDrive NewsIndex::drive(std::string_view id, std::string_view sector) const {
    const std::size_t group = group_of(sector);
    auto own = std::lower_bound(named_.begin(), named_.end(), id,
                                [](const Named& named, std::string_view key) {
                                    return text_less(named.ticker, key);
                                });
    if (own == named_.end() || !text_equal(own->ticker, id)) return group_drives_[group];
    auto own_end = own;
    while (own_end != named_.end() && text_equal(own_end->ticker, id)) ++own_end;

    // Before its first own event the company reads what its group reads; from there on its sum
    // departs from the group's and is added anew, its own events merged in news order.
    const auto first = terms_.begin() + static_cast<std::ptrdiff_t>(group_starts_[group]);
    const auto last = terms_.begin() + static_cast<std::ptrdiff_t>(group_starts_[group + 1]);
    auto term = std::lower_bound(first, last, own->event, [](const Term& t, std::size_t event) {
        return t.event < event;
    });
    NewsDrive drive = term != last
                          ? sums_before_[static_cast<std::size_t>(term - terms_.begin())]
                          : group_drives_[group];
    while (term != last || own != own_end) {
        if (own != own_end && (term == last || own->event <= term->event)) {
            // An event that names the company is its own, though its group reads it as a peer's.
            if (term != last && term->event == own->event) ++term;
            add(drive, own->impulse, false);
            ++own;
        } else {
            add(drive, term->part, term->is_market);
            ++term;
        }
    }
    return drive;
}

double news_volume_boost(std::span<const NewsImpact> impacts, std::string_view id,
                         std::string_view sector) {
    double sum = 0.0;
    for (const NewsImpact& impact : impacts) {
        if (impact.reversal_phase || !names_company(impact, id, sector)) continue;
        sum = sum + std::fabs(impact.remaining_impact);
    }
    if (!(sum > 0.0)) return 1.0;
    return 1.0 + nan_min(sum / BOOST_UNIT, BOOST_CAP);
}

NewsShare news_absorbed_share(const ModelParams& params, double t) {
    const double d = params.news_absorption_drift_share;
    if (t <= 0.0) return {.share = 0.0, .drift_share = 0.0};
    // Exactly whole at the close, whatever rounding the blend below would leave.
    if (t >= SESSION_MINUTES) return {.share = 1.0, .drift_share = d};
    const double a = absorbed_inside(t, params.news_absorption_half_life);
    if (d == 0.0) return {.share = a, .drift_share = 0.0};
    const double b = absorbed_inside(t, params.news_absorption_drift_half_life);
    const double drift = d * b;
    return {.share = a * (1.0 - d) + drift, .drift_share = drift};
}

}  // namespace qv::market
