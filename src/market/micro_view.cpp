#include "market/micro_view.h"

namespace qv::market {

double daily_volume(std::optional<double> avg_volume, std::optional<double> volume,
                    std::optional<double> shares_outstanding) {
    if (avg_volume && *avg_volume > 0.0) return *avg_volume;
    if (volume && *volume > 0.0) return *volume;
    // The share-based size is tested, not the share count: 0.5% of a count below about 1e-321
    // underflows to 0, and a flow divided by it is infinite.
    if (shares_outstanding) {
        const double share_based = 0.005 * *shares_outstanding;
        if (share_based > 0.0) return share_based;
    }
    // With nothing to size by, one quote unit of 100 shares.
    return 100.0;
}

double daily_volume(const MicroView& view) {
    return daily_volume(view.avg_volume, view.volume, view.shares_outstanding);
}

}  // namespace qv::market
