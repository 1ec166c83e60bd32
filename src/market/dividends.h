#pragma once
// A company's dividend block: present only once the company pays dividends.

namespace qv::market {

struct DividendState {
    double payout = 0.0;        // payout ratio, a share of earnings
    double target_yield = 0.0;  // dividend yield the company steers toward, a fraction
    double price_ema = 0.0;     // smoothed price the target yield applies to
    double amount = 0.0;        // declared amount per share
    bool declared = false;      // the amount is public
    double accrual = 0.0;       // dividend accrued into the fair value
    double paid_today = 0.0;    // amount per share paid at today's open
};

}  // namespace qv::market
