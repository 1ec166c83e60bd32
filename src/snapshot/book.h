#pragma once
// Reading the agent book back from a snapshot's "book" map: strict, so a key this build does
// not write, a missing key, a wrong kind or an unknown name refuses the whole book, naming the
// item and the field. The read order is fixed; it decides which defect is reported first.

#include "agent_book.h"
#include "outcome.h"
#include "snapshot/value.h"

namespace qv::snapshot {

/// The complete book the entries of a snapshot's "book" map describe, or the first refusal.
/// Row counts against a roster are the book setter's check, not this reader's.
[[nodiscard]] Outcome<BookState> book_from(const SnapshotMap& book);

}  // namespace qv::snapshot
