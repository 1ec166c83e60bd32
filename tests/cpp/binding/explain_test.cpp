/*
 * Checks two scans over the order log: day_slice_end, which finds where a day's entries stop, and
 * roster_changes_before, which gathers the list and delist edits leading up to a position. The
 * small builders make entries with just the fields that matter set, and the tables spell out short
 * logs with the expected result.
 */
#include "binding/explain.h"

#include "binding/order_log.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace qv::binding {
namespace {

LogEntry open() { return log_entry::OpenMarket{}; }
LogEntry close() { return log_entry::CloseMarket{}; }
LogEntry record() { return log_entry::Record{}; }
LogEntry submit() { return log_entry::Submit{}; }
LogEntry session(bool close_at_end) {
    log_entry::RunSession entry;
    // A session that closes at its end finishes the day by itself, without a separate close entry.
    entry.close_at_end = close_at_end;
    return entry;
}
LogEntry delist(std::uint64_t index) { return log_entry::Delist{index}; }
LogEntry list(const char* ticker) {
    log_entry::ListInstrument entry;
    entry.instrument.ticker = ticker;
    return entry;
}

TEST(ExplainSlice, EndsWhereTheDayAndItsRecordsEnd) {
    struct Case {
        const char* name;
        std::vector<LogEntry> log;
        std::size_t begin;
        std::size_t end;
    };
    // The end is exclusive: 0 and 4 take entries 0 to 3. A begin past the log comes back
    // unchanged, 5 for a log of one entry.
    const Case cases[] = {
        {"open session close record, next open excluded",
         {open(), session(false), close(), record(), open()}, 0, 4},
        {"closing session then submit", {open(), session(true), submit()}, 0, 2},
        {"records after the close all taken", {open(), close(), record(), record(), submit()},
         0, 4},
        {"a record while open does not end it", {open(), record(), session(false), submit()}, 0,
         4},
        {"first entry taken even when it closes", {close(), record(), open()}, 0, 2},
        {"begin at the end is empty", {open()}, 1, 1},
        {"begin past the end is empty", {open()}, 5, 5},
        {"starts mid log", {open(), close(), open(), session(true), record(), open()}, 2, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(day_slice_end(c.log, c.begin), c.end);
    }
}

TEST(ExplainRosterChanges, CollectsEditsSinceThePreviousOpen) {
    struct Case {
        const char* name;
        std::vector<LogEntry> log;
        std::size_t position;
        std::vector<RosterChange> changes;
    };
    // In the first case the scan from position 5 reaches back to the open at 1, so "OLD" at 0 is
    // left out.
    const Case cases[] = {
        {"edits of the day before, in log order",
         {list("OLD"), open(), delist(3), session(true), list("NEW"), open()}, 5,
         {{"delist", "3"}, {"list_instrument", "NEW"}}},
        {"no open: from the start of the log", {delist(0), list("A"), open()}, 2,
         {{"delist", "0"}, {"list_instrument", "A"}}},
        {"position clamped to the log", {open(), delist(12)}, 40, {{"delist", "12"}}},
        {"edits after the position are not taken", {open(), open(), delist(1)}, 1, {}},
        {"empty log", {}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(roster_changes_before(c.log, c.position), c.changes);
    }
}

}  // namespace
}  // namespace qv::binding
