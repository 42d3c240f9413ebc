#pragma once

#include <cstdint>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "creatures/creature_updater.h"
#include "creatures/row_patterns.h"
#include "creatures/scanner.h"
#include "support/error.h"
#include "support/page_buffer.h"

namespace korvane {

// The table changes that a run of lines asks for, kept in order so that they can be found on
// one thread and applied on another. Names are views into the parsed text, which must
// outlive the list.
//
// The list lives in a PageBuffer: a chunk's list is refilled chunk after chunk, and the memory
// it has grown to is kept and was set up in one go, so that filling it causes no page faults.
class RowChanges final : public RowSink {
 public:
  void add_creature(uint32_t id, std::string_view name) override {
    push({id, Kind::kAddCreature, {}, Payload{.name = names_.size()}});
    names_.push_back(name);
  }
  void set_resist(uint32_t id, DamageType type, double value) override {
    push({id, Kind::kSetResist, type, Payload{.value = value}});
  }
  void set_creature_type(uint32_t id, uint32_t value) override {
    push({id, Kind::kSetCreatureType, {}, Payload{.creature_type = value}});
  }
  void set_resists(std::span<const Resist> resists) override;
  void set_creature_types(std::span<const CreatureType> types) override;

  void clear() {
    size_ = 0;
    names_.clear();
  }
  size_t size() const { return size_; }

  // Applies the changes in the order they were made.
  void apply_to(CreatureUpdater& updater) const;

 private:
  enum class Kind : uint8_t { kAddCreature, kSetResist, kSetCreatureType };
  union Payload {
    size_t name;  // index into names_
    double value;
    uint32_t creature_type;
  };
  struct Change {  // 16 bytes: chunks of tuples make many of them
    uint32_t id;
    Kind kind;
    DamageType type;
    Payload payload;
  };

  void push(const Change& change) {
    if (size_ == capacity_) grow(size_ + 1);
    new (storage_.data() + size_++ * sizeof(Change)) Change(change);
  }
  // Room for `count` more changes, to be placed from the returned one on.
  Change* make_room(size_t count) {
    if (capacity_ - size_ < count) grow(size_ + count);
    return reinterpret_cast<Change*>(storage_.data()) + size_;
  }
  void grow(size_t needed);

  PageBuffer storage_;  // size_ changes, room for capacity_
  size_t size_ = 0;
  size_t capacity_ = 0;
  std::vector<std::string_view> names_;
};

// What a run of whole lines gave besides its table changes.
struct LinesOutcome {
  // How far the lines move the progress bar: for each line, its length without its "\n" (and
  // a "\r" before it), plus one.
  uint64_t progress = 0;
  // The first error, in line order; no line after it was parsed.
  std::optional<Error> error;
};

// Splits `text` into lines as the scanner does (each ends in "\n", but the last line of the
// dump may lack it), checks each for UTF-8, finds its statement and hands it to its row
// handler, which sends its changes to `sink`. Stops at the first invalid line or unreadable
// field. A line that is no statement is looked at once, in one sweep that checks its UTF-8,
// finds its end and tests its back-quotes.
LinesOutcome parse_lines_into(const RowPatterns& patterns, std::string_view text, RowSink& sink);

// Where a sweep over a text stopped, as offsets into the text: it goes on from there over the
// same text grown longer, wherever it has moved.
struct SweepPlace {
  size_t next = 0;     // the first byte not swept yet
  size_t line = 0;     // where the current line begins
  size_t checked = 0;  // UTF-8 is known good up to here
  Statement statement = Statement::kNone;  // of the current line, so far
};

// The sweep of parse_lines_into over one line longer than a chunk, done while the line is
// gathered: each piece is looked at as it arrives, while it is in the cache, instead of the whole
// line once it is complete. The line's handler is not run: statement() and text() tell the caller
// which one to run, and on what. The bytes gathered so far may move between calls.
class LongLineSweep {
 public:
  explicit LongLineSweep(const RowPatterns& patterns) : patterns_(patterns) {}

  // Starts on a new line.
  void reset() {
    place_ = SweepPlace();
    failed_ = false;
  }
  // The line so far, from its start: sweeps what no byte still to come can change.
  void advance(std::string_view bytes);
  // The whole line, with its line feed (or without, at the end of the dump): sweeps the rest
  // and gives the line's progress and its error, if it is not UTF-8.
  LinesOutcome finish(std::string_view line);
  // After finish(): the line's statement, and its text without its line end (a view into the
  // bytes that finish() was given).
  Statement statement() const { return statement_; }
  std::string_view text() const { return text_; }

 private:
  const RowPatterns& patterns_;
  SweepPlace place_;
  bool failed_ = false;  // advance() met a byte that is not UTF-8: finish() starts over
  Statement statement_ = Statement::kNone;
  std::string_view text_;
};

// What parse_chunk_text found in a run of whole lines.
struct ParsedChunk {
  RowChanges changes;
  uint64_t progress = 0;        // as LinesOutcome::progress
  std::optional<Error> error;   // as LinesOutcome::error
};

// parse_lines_into a list of changes (cleared first): the text of a chunk's whole lines.
void parse_chunk_text(const RowPatterns& patterns, std::string_view chunk, ParsedChunk* out);

}  // namespace korvane
