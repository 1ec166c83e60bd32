#include "params_soundness.h"

#include "domain_bounds.h"
#include "economy/series.h"
#include "economy/state.h"
#include "message_format.h"
#include "numeric.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {
namespace {

// One dial in the interval its formula can read, with the message that says so; a NaN fails.
struct SoundRange {
    std::string_view name;
    double ModelParams::*dial;
    double low;
    double high;
    std::string_view text;  // one "{}", the value
    bool admits_zero = false;  // 0.0, the off value, passes whatever the interval
};

bool admits(const SoundRange& row, double value) {
    return (row.admits_zero && value == 0.0) || (value >= row.low && value <= row.high);
}

#define QV_DIAL(field) #field, &ModelParams::field

constexpr SoundRange SOUND_ROWS[] = {
    // A crisis sector's move is u * own + (1 - u) * shared, a mix of the two moves only for u
    // in [0, 1]; past either end it sets one against the other without bound.
    {QV_DIAL(crisis_blend_source), 0.0, 1.0,
     "crisis_blend_source is {}. It is a blend weight, in [0, 1]."},
    // The VIX is held in [10, vix_ceiling], and the model raises its ratio to the anchor to
    // general powers, which a negative VIX makes NaN: a ceiling below 0 holds it there.
    {QV_DIAL(vix_ceiling), 0.0, UNBOUNDED,
     "vix_ceiling is {}. It is the highest VIX level in points, in [0, inf)."},
    // The smoothed VIX is (1 - w) times itself plus w times the VIX, w = 2 / (n + 1): a VIX
    // level the couplings raise to general powers, so it must stay a mix of two levels that are
    // not negative, w in [0, 1], which is n >= 1 (0 is off).
    {QV_DIAL(market_vol_vix_smooth), 1.0, UNBOUNDED,
     "market_vol_vix_smooth is {}. It is a smoothing length in sessions, in [1, inf); 0 is "
     "off.",
     true},
    // The couplings divide the VIX by the anchor and raise the ratio to general powers; the
    // engine carries the anchor from 0.01 points, where the ratio's squares stay finite.
    {QV_DIAL(market_vol_vix_anchor), SMALLEST_VIX_ANCHOR, UNBOUNDED,
     "market_vol_vix_anchor is {}. It is a VIX level in points, in [0.01, inf)."},
    // Intensities scale the jump variance the model expects (intensity times sigma squared); a
    // negative one expects a negative variance. Past 1 a jump comes every session.
    {QV_DIAL(jump_intensity_market), 0.0, UNBOUNDED,
     "jump_intensity_market is {}. It is a daily jump intensity, in [0, inf)."},
    {QV_DIAL(jump_intensity_idio), 0.0, UNBOUNDED,
     "jump_intensity_idio is {}. It is a daily jump intensity, in [0, inf)."},
    // The volume states step as phi * state + sigma * z: past 1 in magnitude the state grows
    // geometrically, by |phi| each close, whatever the draws.
    {QV_DIAL(volume_persistence), -1.0, 1.0,
     "volume_persistence is {}. It is a daily persistence, in [-1, 1]."},
    {QV_DIAL(volume_idio_persistence), -1.0, 1.0,
     "volume_idio_persistence is {}. It is a daily persistence, in [-1, 1]."},
    // Each close keeps the larger of today's stress and decay * stress, and restore reads the
    // stress within a million points either way: past 1 in magnitude the decay compounds it at
    // every close after a crisis, past that bound and on to inf.
    {QV_DIAL(universe_stress_decay), -1.0, 1.0,
     "universe_stress_decay is {}. It is the share of the universe stress a close carries to "
     "the next, in [-1, 1]; past 1 in magnitude the stress compounds at every close."},
    // A name's excitation steps as decay * excitation plus the kick of a jump, and its jump
    // intensity is the idiosyncratic one times 1 + excitation. A negative kick, or a negative
    // decay (the excitation then alternates in sign), takes the excitation below 0, and past -1
    // the intensity below 0: the close then expects a negative jump variance, which restore
    // refuses.
    // Past 1 the decay compounds the excitation at every close, and it makes every close jump.
    {QV_DIAL(jump_idio_excitation), 0.0, UNBOUNDED,
     "jump_idio_excitation is {}. It is what a jump adds to its name's jump excitation, in "
     "[0, inf); below 0 it can take the name's jump intensity below 0."},
    {QV_DIAL(jump_idio_excitation_decay), 0.0, 1.0,
     "jump_idio_excitation_decay is {}. It is the share of a name's jump excitation a close "
     "carries to the next, in [0, 1]; past 1 the excitation compounds at every close, and "
     "below 0 it swings below 0 and can take the name's jump intensity with it."},
    // A calm close multiplies the spent reservoir by 1 - replenish: outside [0, 2] that factor
    // passes 1 in magnitude and the spent amount compounds at every calm close.
    {QV_DIAL(forced_flow_replenish), 0.0, 2.0,
     "forced_flow_replenish is {}. A calm close multiplies the spent reservoir by 1 minus it, "
     "so it is in [0, 2]; outside it the spent amount compounds at every calm close."},
};

#undef QV_DIAL

std::string sound_text(std::string_view text, double value) {
    const std::size_t at = text.find("{}");
    return std::string(text.substr(0, at)) + render_number(value) +
           std::string(text.substr(at + 2));
}

// A new phase's growth target is mid + d (x - mid), x uniform over the phase's range [low,
// high], so it reaches |mid| + |d| (high - low) / 2. The target lives in the rate domain, so d is
// bounded by the least (LARGEST_RATE_POINTS - |mid|) / ((high - low) / 2) over the phases,
// rounded down to a whole multiple (0 when a phase's mid-point alone leaves the domain).
double largest_range_draw(const ModelParams& p) {
    double bound = LARGEST_RATE_POINTS;
    for (std::size_t phase = 0; phase < economy::PHASE_COUNT; ++phase) {
        double low = economy::PHASE_GROWTH_LOW[phase];
        if (phase == economy::phase_index(economy::CyclePhase::trough)) {
            low = low * (1.0 - p.trough_growth_floor);
        }
        const double high = economy::PHASE_GROWTH_HIGH[phase];
        const double mid = (low + high) / 2.0;
        const double half = (high - low) / 2.0;
        const double reach = (LARGEST_RATE_POINTS - std::fabs(mid)) / std::fabs(half);
        if (reach < bound) bound = reach;
    }
    return bound > 0.0 ? static_cast<double>(static_cast<std::int64_t>(bound)) : 0.0;
}

std::optional<std::string> range_draw_soundness(const ModelParams& p) {
    const double d = p.phase_target_range_draw;
    const double bound = largest_range_draw(p);
    if (d >= -bound && d <= bound) return std::nullopt;
    return "phase_target_range_draw is " + render_number(d) +
           ". It is a multiple of a phase's growth range, in [" + render_number(0.0 - bound) +
           ", " + render_number(bound) + "].";
}

}  // namespace

std::optional<std::string> params_soundness(const ModelParams& params) {
    for (const SoundRange& row : SOUND_ROWS) {
        const double value = params.*row.dial;
        if (!admits(row, value)) return sound_text(row.text, value);
    }
    return range_draw_soundness(params);
}

}  // namespace qv
