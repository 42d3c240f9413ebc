#pragma once

// The forms of the tuple grammar, the three row patterns. Each gives what the regular expression
// gives wherever it decides, and hands the rest on:
//
// | Form               | Takes                                   | Hands over to           | Test |
// |--------------------|-----------------------------------------|-------------------------|------|
// | find_with_regex    | any line, from any place                | - (it is the reference) | -    |
// | fast_find          | any line, from any place                | find_with_regex (a)     | 1    |
// | read_float_literal | the value of a float tuple (b)          | -                       | 2    |
// | read_plain_run     | a property statement's plain tuples (c) | a search, fast_find (d) | 3    |
// | read_sparse_run    | an integer statement, one property (e)  | read_plain_run (f)      | 4    |
//
// (a) where a byte that is not ASCII stands where a digit or white space could. (b) for fast_find,
// read_plain_run and read_f64_field, which all read it through this one reader. (c) from a
// tuple's start, at least 42 bytes before the line's end. (d) at the first tuple it leaves (see
// read_plain_run). (e) 64-byte blocks of nothing but digits, commas and parentheses. (f) where
// it declines the stretch.
//
// Each is held against the regular expression by a differential test of its own in
// tuple_matcher_test.cpp, on lines generated from a fixed seed: TupleForms.
// 1 GeneralMatcherGivesTheRegexMatchFromEveryStart, 2 FloatLiteralIsTheRegexFloatGroup,
// 3 RunReaderGivesTheRegexMatches, 4 StretchReaderGivesTheRegexMatches.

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

// The float group [-+]?[0-9]*\.?[0-9]+([eE][-+]?[0-9]+)? of the float pattern (group 4; its
// exponent is group 5), as every form of the grammar reads it.
struct FloatLiteral {
  size_t size = 0;      // of the group
  size_t exponent = 0;  // where group 5 begins in the group; `size` when there is none
  // When it is plain decimal (no exponent, at most 15 digits), its value is digits / 10^fraction,
  // negated when `negative`; decimal_value gives it. Both are 0 otherwise.
  bool decimal = false;
  bool negative = false;
  uint64_t digits = 0;
  unsigned fraction = 0;
};

// Reads the float group at `text`, reading nothing at or past `end`. In the pattern only white
// space or ")" may follow the group, and it can hold neither, so the group is the whole run of
// the characters it is made of (digits, ".", "+", "-", "e", "E") or nothing: false when that
// run is not a float literal.
bool read_float_literal(const char* text, const char* end, FloatLiteral* literal);

// The value of a plain decimal literal, correctly rounded: its digits and the power of ten are
// exact doubles, and one division rounds their quotient as a full conversion would.
double decimal_value(const FloatLiteral& literal);

// A tuple that a row handler keeps, with its fields read, as the run and stretch readers give it.
struct KeptTuple {
  uint32_t object = 0;    // group 2
  uint32_t property = 0;  // group 3
  uint32_t value = 0;     // group 4 of the integer pattern
  double number = 0.0;    // group 4 of the float pattern, as decimal_value reads it
};

// The most tuples one call of read_plain_run gives.
inline constexpr size_t kPlainRunTuples = 512;

// The next matches of a property pattern (kFloat or kInt) from `start` on, while each is a plain
// tuple, "(1,2,3,4)" or "(1,2,3,-0.5)" (no white space, nothing but ASCII), that begins where the
// one before ends (at `start` for the first) or right after a comma there, as the tuples of a
// statement follow each other; over the next few kilobytes of `line`. Of those, the ones whose
// property `keep` marks go to `kept` (room for kPlainRunTuples), in order; the others are only
// checked. Stops before the first tuple that is not plain, and also before one it leaves to a
// search: an object id of nine digits or more, a property of ten digits or more or of two or
// more with a leading zero, an integer value of ten digits or more (such numbers might not fit
// in 32 bits), a float value that is not plain decimal (see FloatLiteral) or has more than 8
// digits before or after its point, or a tuple of more than 32 bytes. Returns how many it kept;
// `*end` is where the next search resumes: just past the ")" of the last tuple read, or `start`
// when it read none.
size_t read_plain_run(RowPatterns::Table table, std::string_view line, size_t start,
                      const KeptProperties& keep, KeptTuple* kept, size_t* end);

// The kept tuples of an integer statement from `start` on, over the next few kilobytes, when
// only `property` (below 1000) is kept and that stretch holds nothing but digits, commas and
// parentheses. There the engine's matches are exactly the places where "(" begins a tuple of
// four fields of digits, since none can hold a "(" after its first byte; and a tuple whose
// property is not kept changes nothing unless one of its fields is too large, which takes ten
// digits. So only the places where a comma, the property and a comma follow each other are
// read, and the numbers written with a leading zero; the other tuples are passed over without
// a look. The stretch is declined (none read) when it has ten digits in a row. Room for
// kPlainRunTuples in `kept`, given in order; `*end` is just past the last ")" of the
// stretch, or `start` when it read none.
size_t read_sparse_run(std::string_view line, size_t start, uint32_t property, KeptTuple* kept,
                       size_t* end);

}  // namespace korvane
