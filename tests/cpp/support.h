#pragma once
// Small fixtures shared by the C++ tests.

#include "market/tick.h"

namespace qv::test {

/// A company at `price` with nothing optional set but a daily volume of 100, one quote unit:
/// no capitalisation puts it in the 30-basis-point tier, and without beta or sector volatility
/// its risk factor is 1.
inline market::MicroView plain_company(double price) {
    return market::MicroView{
        .id = "ACME-0",
        .price = price,
        .sector_volatility = std::nullopt,
        .shares_outstanding = std::nullopt,
        .market_cap = 0.0,
        .beta = std::nullopt,
        .short_interest = std::nullopt,
        .float_shares = std::nullopt,
        .volume = std::nullopt,
        .avg_volume = 100.0,
        .maker_inventory = std::nullopt,
    };
}

}  // namespace qv::test
