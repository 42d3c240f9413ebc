#pragma once

#include <string>

#include "creatures/creature_table.h"
#include "support/error.h"

namespace korvane {

// Scans the SQL dump at `path` line by line into a creature table, after printing
// "Parsing SQL file: <path>". Fails on the first unreadable file, invalid UTF-8 line or
// unreadable field; the partly filled table is then discarded.
Result<CreatureTable> parse_sql_file(const std::string& path);

}  // namespace korvane
