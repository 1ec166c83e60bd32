/*
 * Names log entries for a reader and works out, from the newest entries alone, whether a trading
 * day is still open.
 */
#include "binding/order_log.h"

#include "exact_table.h"

#include <array>
#include <string_view>

namespace qv::binding {

namespace {

// Op names by variant index; the draw entry names itself by kind.
using OpNames = std::array<std::string_view, std::variant_size_v<LogEntry>>;
// The names must stand in the order of LogEntry's alternatives: Tick is alternative 3, so "tick"
// sits at index 3. The last slot is not read, because op_name answers for a draw first.
constexpr OpNames OP_NAMES = exact_table<OpNames>({
    "open_market",
    "close_market",
    "set_day",
    "tick",
    "run_session",
    "pin_macro",
    "set_avg_volume",
    "set_fundamentals",
    "set_shares_outstanding",
    "set_vix_target_premium",
    "set_vix_target_floor",
    "list_instrument",
    "delist",
    "record",
    "submit",
    "cancel",
    "take_fills",
    "take_impacts",
    "draw_uniform",
});

}  // namespace

std::string_view op_name(const LogEntry& entry) {
    if (const auto* draw = std::get_if<log_entry::Draw>(&entry)) {
        return draw->kind == DrawKind::normal ? "draw_normal" : "draw_uniform";
    }
    return OP_NAMES[entry.index()];
}

bool log_shows_open_day(std::span<const LogEntry> log, std::size_t mark, bool open_at_mark) {
    // k stands one past the entry read, so the unsigned counter can stop at mark 0 without
    // wrapping.
    for (std::size_t k = log.size(); k > mark && k > 0; --k) {
        const LogEntry& entry = log[k - 1];
        if (std::holds_alternative<log_entry::CloseMarket>(entry)) return false;
        if (const auto* session = std::get_if<log_entry::RunSession>(&entry)) {
            // A session that did not close its day settles nothing, so the scan goes on to older
            // entries.
            if (session->close_at_end) return false;
        }
        if (std::holds_alternative<log_entry::OpenMarket>(entry)) return true;
    }
    return open_at_mark;
}

}  // namespace qv::binding
