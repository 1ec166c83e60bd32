#pragma once
// News as the price model sees it: the minute's impulses (which move a company's mispricing),
// the carried impacts (which only lift its volume), and the share of an event the market has
// absorbed by a minute of the regular session.

#include "params.h"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::market {

/// A news impulse. A ticker means that company alone; a sector without a ticker, every company
/// of the sector; neither, the whole market.
struct NewsEvent {
    std::optional<std::string> ticker;   // a company's id
    std::optional<std::string> sector;   // a SECTORS key
    std::optional<double> price_impact;  // log move it adds by the close; absent moves nothing
};

/// A decaying news impact carried by the caller from minute to minute; it lifts the volume of
/// the companies it names.
struct NewsImpact {
    std::vector<std::string> sectors;   // SECTORS keys, any number
    std::optional<std::string> ticker;  // a company's id
    std::optional<std::string> sector;  // a SECTORS key
    double remaining_impact;            // signed; its magnitude is the impact's size
    bool reversal_phase;                // an impact in reversal lifts no volume
};

/// The per-event weights of one minute: how much of an impulse reaches a company by scope.
struct NewsWeights {
    double market;     // `news_market_weight`
    double sector;     // `news_sector_weight`
    double peer_up;    // another company's good news in the same sector
    double peer_down;  // another company's bad news in the same sector
};

/// The weights at crisis weight `crisis_weight`: the peer weights rise by
/// (1 + `news_peer_vix_coupling` × cw) when that coupling is not 0.
NewsWeights news_weights(const ModelParams& params, double crisis_weight);

/// A company's news drive of the minute.
struct NewsDrive {
    double total;   // N: every impulse that reaches the company, weighted by scope
    double market;  // the part of N from market-wide impulses
};

/// The drive of `news`, in order, on the company with `id` in `sector`. Impulses that are
/// absent or exactly 0 are skipped; a NaN impulse reaches its scope and makes the drive NaN.
NewsDrive news_drive(std::span<const NewsEvent> news, std::string_view id,
                     std::string_view sector, const NewsWeights& weights);

/// The news of one minute indexed by sector and by ticker, so that each company reads only the
/// events that reach it, in their order in the news. Rebuilt every minute into buffers that keep
/// their capacity, so a steady minute allocates nothing. It views the strings of the news it was
/// built from: they must outlive every read until the next build.
class NewsIndex {
public:
    /// Indexes `news` under `weights`, dropping the previous minute's.
    void build(std::span<const NewsEvent> news, const NewsWeights& weights);

    /// news_drive of the built news on the company with `id` in `sector`, bit for bit: the same
    /// terms added in the same order. A company no event names reads its group's shared sum; a
    /// named one adds its group's terms again from its first own event on.
    [[nodiscard]] NewsDrive drive(std::string_view id, std::string_view sector) const;

private:
    // One event as a company of its group reads it when the event does not name that company.
    struct Term {
        std::size_t event;  // position in the news
        double part;        // weighted impulse
        bool is_market;     // market-wide: counts in NewsDrive::market too
    };
    // An event that names a company by ticker.
    struct Named {
        std::string_view ticker;
        std::size_t event;  // position in the news
        double impulse;     // the whole impact: what the named company reads
    };

    std::size_t group_of(std::string_view sector) const;

    // Groups: one per sector key an event carries (sorted), then one for every other sector.
    std::vector<std::string_view> sector_keys_;
    std::vector<std::size_t> group_starts_;  // per group, its first entry of terms_; then the end
    std::vector<Term> terms_;                // per group, in news order
    std::vector<NewsDrive> sums_before_;     // per entry of terms_: its group's drive before it
    std::vector<NewsDrive> group_drives_;    // per group: the drive of a company no event names
    std::vector<Named> named_;               // by ticker, then news order
    std::vector<std::size_t> event_groups_;  // per event while building: its group or a scope mark
    std::vector<std::size_t> cursors_;       // per group while building: the next free term
};

/// The volume multiplier the carried impacts give the company with `id` in `sector`:
/// 1 + min(sum / 0.01, 9) over the magnitudes of the impacts not in reversal that name it by
/// ticker, sector or sector list (each impact counted once), and 1 when that sum is not above 0.
double news_volume_boost(std::span<const NewsImpact> impacts, std::string_view id,
                         std::string_view sector);

/// The share of an event absorbed by minute `t` of the regular session, and the part of it
/// that is drift.
struct NewsShare {
    double share;
    double drift_share;
};

/// Absorption by minute `t`: (0, 0) at or before the open, (1, d) at or after the close, with
/// d = `news_absorption_drift_share`; between them a half-life law (linear when the half-life
/// is 0), the drift part following its own half-life.
NewsShare news_absorbed_share(const ModelParams& params, double t);

}  // namespace qv::market
