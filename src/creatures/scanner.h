#pragma once

#include <string>
#include <string_view>

#include "creatures/creature_table.h"
#include "creatures/row_patterns.h"
#include "support/error.h"

namespace korvane {

enum class Statement { kNone, kWeenie, kFloat, kInt };

// Which handler a line belongs to: the first of "insert into `weenie` ",
// "insert into `weenie_properties_float` " and "insert into `weenie_properties_int` " that
// occurs anywhere in the line, ignoring the case of ASCII letters.
Statement find_statement(std::string_view line);

// Tests one line and hands it to its row handler; lines of other tables are skipped.
Status apply_sql_line(const RowPatterns& patterns, std::string_view line, CreatureTable& table);

// Scans the SQL dump at `path` line by line into a creature table, after printing
// "Parsing SQL file: <path>" and with a progress bar on a terminal. Fails on the first
// unreadable file, invalid UTF-8 line or unreadable field; the partly filled table is then
// discarded. Memory holds one line at a time, never the file.
Result<CreatureTable> parse_sql_file(const std::string& path);

}  // namespace korvane
