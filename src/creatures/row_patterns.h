#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "creatures/creature_table.h"
#include "creatures/statement.h"
#include "support/error.h"

namespace korvane {

struct PlainTuple;
struct KeptTuple;

// Which matcher RowPatterns::find uses: the hand-written one (handing over to the engine
// where it must), or the regular-expression engine alone, the reference for tests.
enum class Matcher { kHandWritten, kRegexOnly };

// The tuple patterns, one per TupleForm, built once per scan:
//   kWeenie:          \((\d+)\s*,\s*'(.*?)'\s*,\s*(\d+)\s*,\s*'.*?'\)
//   kDecimalProperty:
//   \((\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*,\s*([-+]?[0-9]*\.?[0-9]+([eE][-+]?[0-9]+)?)\s*\)
//   kIntegerProperty: \((\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*,\s*(\d+)\s*\)
// with \d any Unicode decimal digit, \s the Unicode White_Space property, "." anything but
// a line feed, and leftmost-first (backtracking) preference. Not copyable. The engine's code is
// compiled by the first search that needs it, once, whichever thread makes it.
class RowPatterns {
 public:
  static constexpr int kMaxGroups = 6;

  struct Match {
    size_t end = 0;                      // where the next search resumes
    std::string_view group[kMaxGroups];  // group[0] is the whole match
    // When `has_values` is set, value[g] is the number that the ASCII digits of group g
    // spell, read while matching, for the \d+ groups that the row handlers read (2 to 4 of
    // the property patterns, 1 and 3 of the weenie pattern); a value past 4294967295 is kept
    // as such. The regular-expression engine leaves it unset: the groups are then read
    // afterwards.
    bool has_values = false;
    uint64_t value[kMaxGroups] = {};
  };

  ~RowPatterns();
  RowPatterns(RowPatterns&&) noexcept;
  RowPatterns(const RowPatterns&) = delete;
  RowPatterns& operator=(const RowPatterns&) = delete;

  // Finds the first match of `form`'s pattern in `line` at or after `start`. `line` must be
  // valid UTF-8. A hand-written matcher decides where the line is ASCII in the places that
  // matter and hands over to the regular-expression engine where it is not.
  bool find(TupleForm form, std::string_view line, size_t start, Match* match) const;

  // The next matches of a property form's pattern from `start` on while they are
  // plain tuples, "(1,2,3,4)" or "(1,2,3,0.5)", each right where the one before ends or after
  // a comma there, as the tuples of a statement follow each other; read without a search. Up
  // to `max` of them go to `tuples`; returns how many. Where the next one is not plain (and
  // always with the engine alone), `find` decides.
  size_t find_plain_tuples(TupleForm form, std::string_view line, size_t start, PlainTuple* tuples,
                           size_t max) const;

  // Plain tuples of a property form read from `start` on over the next few kilobytes, the
  // ones whose property `keep` marks given to `kept` (see read_plain_run); `*end` is where
  // the next search resumes, `start` when it read none (always with the engine alone).
  size_t read_plain_run(TupleForm form, std::string_view line, size_t start,
                        const KeptProperties& keep, KeptTuple* kept, size_t* end) const;

  // The kept tuples of an integer property statement where only `property` is kept, read from
  // `start` on over the next few kilobytes without looking at the others (see read_sparse_run);
  // `*end` as for read_plain_run (always `start` with the engine alone).
  size_t read_sparse_run(std::string_view line, size_t start, uint32_t property, KeptTuple* kept,
                         size_t* end) const;

  // The same search done by the regular-expression engine alone: the reference that the
  // hand-written matcher is tested against.
  bool find_with_regex(TupleForm form, std::string_view line, size_t start, Match* match) const;

 private:
  friend Result<RowPatterns> compile_row_patterns(Matcher matcher);
  struct Impl;
  explicit RowPatterns(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Makes the patterns. With the engine alone they are compiled here and fail with the
// engine's error; for the hand-written matcher, on first need, where a failure throws.
Result<RowPatterns> compile_row_patterns(Matcher matcher = Matcher::kHandWritten);

// Reads an unsigned 32-bit decimal field. Only ASCII digits count ("invalid digit found in
// string" otherwise); a value past 4294967295 is "number too large to fit in target type".
// Digits are taken left to right, so whichever fault comes first is reported.
Result<uint32_t> read_u32_field(std::string_view digits);

// Group `g` of a match (a \d+ group) as read_u32_field reads it: from the value the
// hand-written matcher read on the way, or else from the group's text.
inline Result<uint32_t> read_u32_group(const RowPatterns::Match& m, int g) {
  if (!m.has_values) return read_u32_field(m.group[g]);
  if (m.value[g] > UINT32_MAX) return Error("number too large to fit in target type");
  return static_cast<uint32_t>(m.value[g]);
}

// Reads a decimal float field that the float pattern admitted ("5", "-.25", "+1", "2.5E+10"),
// correctly rounded; beyond the double range it is infinity of its sign, below it zero.
double read_f64_field(std::string_view text);

// Where the row handlers send the changes they derive from a line, in line order: straight
// into a creature table, or into a list that is applied to one later.
class RowSink {
 public:
  struct Resist {
    uint32_t id;
    DamageType type;
    double value;
  };
  struct CreatureType {
    uint32_t id;
    uint32_t value;
  };

  virtual ~RowSink() = default;
  virtual void add_creature(uint32_t id, std::string_view name) = 0;
  virtual void set_resist(uint32_t id, DamageType type, double value) = 0;
  virtual void set_creature_type(uint32_t id, uint32_t value) = 0;
  // Many changes of one kind at once, in order: the same as the calls above one by one, which
  // is what they make unless a sink takes them faster together.
  virtual void set_resists(std::span<const Resist> resists) {
    for (const Resist& r : resists) set_resist(r.id, r.type, r.value);
  }
  virtual void set_creature_types(std::span<const CreatureType> types) {
    for (const CreatureType& t : types) set_creature_type(t.id, t.value);
  }
};

// The row handlers: apply every tuple of `line` that matches the table's pattern, left to
// right. Every field of a tuple is read before it is tested, and the first field that cannot
// be read ends the handler with that error (earlier tuples stay applied). Tuples that cannot
// change the table (other weenie types, unused property numbers) never reach the sink; float
// and creature-type rows reach it whether or not their creature exists.
Status apply_weenie_rows(const RowPatterns& patterns, std::string_view line, RowSink& sink);
Status apply_float_rows(const RowPatterns& patterns, std::string_view line, RowSink& sink);
Status apply_int_rows(const RowPatterns& patterns, std::string_view line, RowSink& sink);

}  // namespace korvane
