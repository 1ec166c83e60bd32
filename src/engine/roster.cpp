#include "engine/roster.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace qv {

namespace {

// Room for `length` entries, at least doubling, so listing one name at a time stays linear.
template <class T>
void reserve_length(std::vector<T>& array, std::size_t length) {
    if (array.capacity() >= length) return;
    array.reserve(std::max(length, array.capacity() * 2));
}

// The length an array holds once the roster has `company_count` names: an array kept only
// while its mechanism runs stays empty while it is empty.
template <class Array>
std::size_t length_for(const Array& array, ColumnExtent extent, std::size_t company_count) {
    if (extent == ColumnExtent::roster) return company_count;
    if (array.empty()) return 0;
    return extent == ColumnExtent::roster_and_market ? company_count + 1 : company_count;
}

// How many of an array's entries belong to companies.
template <class Array>
std::size_t company_entries(const Array& array, ColumnExtent extent) {
    if (extent == ColumnExtent::roster_and_market && !array.empty()) return array.size() - 1;
    return array.size();
}

template <class T>
void erase_entry(std::vector<T>& array, std::size_t index) {
    if (index < array.size()) array.erase(array.begin() + static_cast<std::ptrdiff_t>(index));
}

}  // namespace

void list_company(Engine& engine, TickCompany company) {
    const std::size_t n = engine.roster.size();
    OpeningBaseline& opening = engine.opening;

    // Every allocation first: past this block nothing can fail.
    for_each_name_array(engine, [n](auto& array, const auto&, ColumnExtent extent) {
        reserve_length(array, length_for(array, extent, n + 1));
    });
    reserve_length(opening.eps, opening.eps.size() + 1);
    reserve_length(opening.book_value_per_share, opening.book_value_per_share.size() + 1);
    reserve_length(opening.revenue_growth, opening.revenue_growth.size() + 1);
    reserve_length(opening.shares_outstanding, opening.shares_outstanding.size() + 1);
    reserve_length(engine.roster, n + 1);

    for_each_name_array(engine, [n](auto& array, const auto& fill, ColumnExtent extent) {
        if (extent == ColumnExtent::roster_and_market && !array.empty()) {
            // The market draw stays last; the new name opens on a zero draw of its own.
            array.insert(array.end() - 1, fill);
        } else {
            array.resize(length_for(array, extent, n + 1), fill);
        }
    });
    const double price = company.stock.price;
    engine.names.day.closing_prices[n] = price;
    engine.names.day.open_closing_prices[n] = price;
    opening.eps.push_back(company.eps);
    opening.book_value_per_share.push_back(company.book_value_per_share);
    opening.revenue_growth.push_back(company.revenue_growth);
    opening.shares_outstanding.push_back(company.stock.shares_outstanding);
    engine.roster.push_back(std::move(company));
}

void delist_company(Engine& engine, std::size_t index) {
    for_each_name_array(engine, [index](auto& array, const auto&, ColumnExtent extent) {
        if (index < company_entries(array, extent)) erase_entry(array, index);
    });
    OpeningBaseline& opening = engine.opening;
    erase_entry(opening.eps, index);
    erase_entry(opening.book_value_per_share, index);
    erase_entry(opening.revenue_growth, index);
    erase_entry(opening.shares_outstanding, index);

    const std::string& ticker = engine.roster[index].ticker;
    BookState& book = engine.book;
    std::erase_if(book.orders, [&](const AgentOrder& order) { return order.ticker == ticker; });
    std::erase_if(book.flows, [&](const AgentFlow& flow) { return flow.ticker == ticker; });
    engine.roster.erase(engine.roster.begin() + static_cast<std::ptrdiff_t>(index));
}

}  // namespace qv
