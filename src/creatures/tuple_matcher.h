#pragma once

// The forms of the tuple grammar: the readers of the row patterns, one per TupleForm. Each gives
// what the regular expression gives wherever it decides, and hands the rest on:
//
// | Form              | Takes                                    | Hands over to           | Test |
// |-------------------|------------------------------------------|-------------------------|------|
// | the regexes       | any line, from any place                 | - (the reference)       | -    |
// | fast_find         | any line, from any place                 | the regexes (a)         | 1    |
// | next_plain_tuples | the tuples of a statement, one by one    | a search (b)            | 2    |
// | read_plain_run    | a property statement's plain tuples      | next_plain_tuples (c)   | 3    |
// | read_sparse_run   | an integer form, one property kept       | read_plain_run (d)      | 4    |
//
// (a) where a byte that is not ASCII stands where a digit or white space could. (b) at the first
// tuple that is not plain; it reads them 16 bytes at a time with SSE2 where the line allows, one
// byte at a time elsewhere. (c) at the first tuple its contract leaves (see read_plain_run).
// (d) where it declines the stretch.
//
// Tests, each against the regular expressions on lines generated from a fixed seed:
// 1 TupleMatcher.GivesTheRegexMatchesOnRandomLines and
//   TupleForms.GeneralMatcherGivesTheRegexMatchFromEveryStart;
// 2 TupleForms.PlainReaderGivesTheRegexMatches; 3 TupleForms.RunReaderGivesTheRegexMatches;
// 4 TupleForms.StretchReaderGivesTheRegexMatches.
//
// Each reader is built once per tuple form it takes, so that the form is tested once per call
// and never per tuple.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "creatures/row_patterns.h"

namespace korvane {

enum class FastFind { kMatch, kNoMatch, kUndecided };

// A hand-written matcher for the row patterns, for lines that are ASCII where it
// matters. It finds the same matches and groups as the regular expressions under
// leftmost-first (backtracking) preference, as long as every character it has to classify as
// a digit or as white space is ASCII. Where it meets a non-ASCII byte in such a place, it
// returns kUndecided with `*undecided_from` set: no match starts before that position, and
// the regular-expression engine must continue from there.
FastFind fast_find(TupleForm form, std::string_view line, size_t start, RowPatterns::Match* match,
                   size_t* undecided_from);

// A property tuple in the shape the dump tools write, "(1,2,3,4)" or "(1,2,3,-0.5)": no white
// space and nothing but ASCII. Its fields are read on the way; past 4294967295 a value only
// stays past it.
struct PlainTuple {
  uint64_t object = 0;      // group 2
  uint64_t property = 0;    // group 3
  uint64_t value = 0;       // group 4 of the integer pattern
  std::string_view number;  // group 4 of the decimal pattern
  // When the float value is plain decimal, at most 15 digits with or without a point and no
  // exponent: it is -digits / 10^fraction when `negative`, else +digits / 10^fraction.
  bool decimal = false;
  bool negative = false;
  uint64_t digits = 0;
  unsigned fraction = 0;
  size_t end = 0;  // where the next search resumes: just past the ")"
};

// The next matches of a property form's pattern in `line` from `start` on, while
// each is a plain tuple that begins where the one before ends (at `start` for the first) or
// right after a comma there, as the tuples of a statement follow each other. Up to `max` go
// to `tuples`; returns how many, fewer than `max` when the one after them is not a plain
// tuple: a search then decides.
size_t next_plain_tuples(TupleForm form, std::string_view line, size_t start, PlainTuple* tuples,
                         size_t max);

// A plain tuple that a row handler keeps, with its fields read, as read_plain_run gives it.
struct KeptTuple {
  uint32_t object = 0;    // group 2
  uint32_t property = 0;  // group 3
  uint32_t value = 0;     // group 4 of the integer pattern
  double number = 0.0;    // group 4 of the decimal pattern, as read_f64_field reads it
};

// The most tuples one call of read_plain_run gives.
inline constexpr size_t kPlainRunTuples = 512;

// The next plain tuples of a property form from `start` on, as
// next_plain_tuples reads them, over the next few kilobytes of `line`: of those, the ones whose
// property `keep` marks go to `kept` (room for kPlainRunTuples), in order. The others are only
// checked. Stops before the first tuple that is not plain, and also before one it leaves to
// next_plain_tuples: an object id of nine digits or more, a property of ten digits or more or
// of two or more with a leading zero, an integer value of ten digits or more (such numbers might
// not fit in 32 bits), a float value other than a minus sign or none followed by at most 8
// digits with at most one point among them, or a tuple of 32 bytes or more.
// Returns how many it kept; `*end` is where the next search resumes: just past the ")" of the
// last tuple read, or `start` when it read none.
size_t read_plain_run(TupleForm form, std::string_view line, size_t start,
                      const KeptProperties& keep, KeptTuple* kept, size_t* end);

// The kept tuples of an integer property form from `start` on, over the next few kilobytes, when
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
