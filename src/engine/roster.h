#pragma once
// Roster changes: a company joining the roster at its end or leaving it from any position. Both
// walk every per-name array of the engine through one list, so an array added later moves with
// the roster without a second edit here.

#include "engine/engine.h"
#include "universe.h"

#include <cstddef>

namespace qv {

/// Calls visit(array, fill, extent) for every per-name array outside the roster itself: the
/// name columns, then the agent book's two per-company tables (held on demand, so sized like a
/// column that is empty while unused). The opening baseline is not among them: a new entry
/// there takes the listed company's own figures, not a fill.
template <class F>
void for_each_name_array(Engine& engine, F&& visit) {
    engine.names.for_each_column(visit);
    visit(engine.book.taken, BookRow{}, ColumnExtent::roster_or_empty);
    visit(engine.book.memory, BookRow{}, ColumnExtent::roster_or_empty);
}

/// Appends `company` at roster position n: every per-name array gains its fill (an array that
/// is empty while its mechanism is off stays empty; the opening draws gain a zero draw before
/// the market draw), the two closing-price references take the company's price, and the
/// opening baseline takes its fundamentals and share count. Reserves every array first, so a
/// std::bad_alloc leaves the engine unchanged. Invalidates spans into the roster and columns.
void list_company(Engine& engine, TickCompany company);

/// Removes roster position `index` (below the roster's length): its entry in every per-name
/// array that holds one and in the opening baseline, every waiting order and flow entry on its
/// ticker, and the company; the others keep their order. Allocates nothing. Invalidates spans
/// into the roster and columns.
void delist_company(Engine& engine, std::size_t index);

}  // namespace qv
