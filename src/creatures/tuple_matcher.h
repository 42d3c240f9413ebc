#pragma once

#include <cstddef>
#include <string_view>

#include "creatures/row_patterns.h"

namespace korvane {

enum class FastFind { kMatch, kNoMatch, kUndecided };

// A hand-written matcher for the three row patterns, for lines that are ASCII where it
// matters. It finds the same matches and groups as the regular expressions under
// leftmost-first (backtracking) preference, as long as every character it has to classify as
// a digit or as white space is ASCII. Where it meets a non-ASCII byte in such a place, it
// returns kUndecided with `*undecided_from` set: no match starts before that position, and
// the regular-expression engine must continue from there.
FastFind fast_find(RowPatterns::Table table, std::string_view line, size_t start,
                   RowPatterns::Match* match, size_t* undecided_from);

}  // namespace korvane
