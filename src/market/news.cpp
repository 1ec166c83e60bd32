#include "market/news.h"

#include "numeric.h"
#include "portable_math.h"

#include <cmath>

namespace qv::market {

namespace {

constexpr double SESSION_MINUTES = 390.0;
// A carried impact of this size lifts volume by one whole day's worth; the lift stops at 10×.
constexpr double BOOST_UNIT = 0.01;
constexpr double BOOST_CAP = 9.0;

// The absorption law inside the session: the share of 2^(−t/h) decay done by minute t,
// rescaled so the session's end is exactly reached; a half-life of 0 absorbs evenly.
double absorbed_inside(double t, double half_life) {
    if (half_life == 0.0) return t / SESSION_MINUTES;
    return (1.0 - math::pow(2.0, -t / half_life)) /
           (1.0 - math::pow(2.0, -SESSION_MINUTES / half_life));
}

bool names_company(const NewsImpact& impact, std::string_view id, std::string_view sector) {
    if (impact.ticker.has_value() && *impact.ticker == id) return true;
    if (impact.sector.has_value() && *impact.sector == sector) return true;
    for (const std::string& key : impact.sectors) {
        if (key == sector) return true;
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
        // An absent impact is no impulse: it has nothing to move.
        if (!event.price_impact.has_value() || *event.price_impact == 0.0) continue;
        const double p = *event.price_impact;
        const bool in_sector = event.sector.has_value() && *event.sector == sector;
        if (!event.ticker.has_value()) {
            if (!event.sector.has_value()) {
                const double part = weights.market * p;
                drive.total = drive.total + part;
                drive.market = drive.market + part;
            } else if (in_sector) {
                drive.total = drive.total + weights.sector * p;
            }
        } else if (*event.ticker == id) {
            drive.total = drive.total + p;
        } else if (in_sector) {
            drive.total = drive.total + p * (p >= 0.0 ? weights.peer_up : weights.peer_down);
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
