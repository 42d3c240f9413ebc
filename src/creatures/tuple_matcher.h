#pragma once

#include <cstddef>
#include <cstdint>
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

// A property tuple in the shape the dump tools write, "(1,2,3,4)" or "(1,2,3,-0.5)": no white
// space and nothing but ASCII. Its fields are read on the way; past 4294967295 a value only
// stays past it.
struct PlainTuple {
  uint64_t object = 0;      // group 2
  uint64_t property = 0;    // group 3
  uint64_t value = 0;       // group 4 of the integer pattern
  std::string_view number;  // group 4 of the float pattern
  // When the float value is plain decimal, at most 15 digits with or without a point and no
  // exponent: it is -digits / 10^fraction when `negative`, else +digits / 10^fraction.
  bool decimal = false;
  bool negative = false;
  uint64_t digits = 0;
  unsigned fraction = 0;
  size_t end = 0;  // where the next search resumes: just past the ")"
};

// The next matches of a property pattern (kFloat or kInt) in `line` from `start` on, while
// each is a plain tuple that begins where the one before ends (at `start` for the first) or
// right after a comma there, as the tuples of a statement follow each other. Up to `max` go
// to `tuples`; returns how many, fewer than `max` when the one after them is not a plain
// tuple: a search then decides.
size_t next_plain_tuples(RowPatterns::Table table, std::string_view line, size_t start,
                         PlainTuple* tuples, size_t max);

}  // namespace korvane
