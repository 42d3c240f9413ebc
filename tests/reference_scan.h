#pragma once

#include <string_view>

#include "creatures/creature_table.h"
#include "creatures/row_patterns.h"
#include "support/error.h"

namespace korvane::testing {

// The scan one line at a time, each change applied as it comes: the reference that the tests
// hold the chunked, threaded scan and its batched sinks against.

// The row handlers, applied directly to `table`.
Status apply_weenie_rows(const RowPatterns& patterns, std::string_view line, CreatureTable& table);
Status apply_float_rows(const RowPatterns& patterns, std::string_view line, CreatureTable& table);
Status apply_int_rows(const RowPatterns& patterns, std::string_view line, CreatureTable& table);

// Tests one line for its statement (find_statement) and hands it to that statement's row
// handler; lines of other tables are skipped.
Status apply_sql_line(const RowPatterns& patterns, std::string_view line, RowSink& sink);
Status apply_sql_line(const RowPatterns& patterns, std::string_view line, CreatureTable& table);

}  // namespace korvane::testing
