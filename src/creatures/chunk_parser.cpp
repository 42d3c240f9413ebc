#include "creatures/chunk_parser.h"

#include <cstring>

#include "creatures/scanner.h"
#include "support/block64.h"
#include "support/utf8.h"

namespace korvane {

void RowChanges::grow(size_t needed) {
  // From a page, doubling as far as a chunk needs: most chunks of a dump hold lines of other
  // tables and no change at all, and every page is set up as soon as it is taken.
  size_t capacity = capacity_ == 0 ? 4096 / sizeof(Change) : 2 * capacity_;
  while (capacity < needed) capacity *= 2;
  storage_.reserve_or_throw(capacity * sizeof(Change));
  capacity_ = capacity;
}

void RowChanges::set_resists(std::span<const Resist> resists) {
  Change* out = make_room(resists.size());
  for (const Resist& r : resists) {
    new (out++) Change{r.id, Kind::kSetResist, r.type, Payload{.value = r.value}};
  }
  size_ += resists.size();
}

void RowChanges::set_creature_types(std::span<const CreatureType> types) {
  Change* out = make_room(types.size());
  for (const CreatureType& t : types) {
    new (out++) Change{t.id, Kind::kSetCreatureType, {}, Payload{.creature_type = t.value}};
  }
  size_ += types.size();
}

void RowChanges::apply_to(CreatureUpdater& updater) const {
  const auto* changes = reinterpret_cast<const Change*>(storage_.data());
  constexpr size_t kSlotAhead = 16, kRecordAhead = 8;
  for (size_t i = 0; i < size_; ++i) {
    if (i + kSlotAhead < size_) updater.prefetch_slot(changes[i + kSlotAhead].id);
    if (i + kRecordAhead < size_) updater.prefetch_record(changes[i + kRecordAhead].id);
    const Change& c = changes[i];
    switch (c.kind) {
      case Kind::kAddCreature:
        updater.add_creature(c.id, names_[c.payload.name]);
        break;
      case Kind::kSetResist:
        updater.set_resist(c.id, c.type, c.payload.value);
        break;
      case Kind::kSetCreatureType:
        updater.set_creature_type(c.id, c.payload.creature_type);
        break;
    }
  }
}

namespace {

// Whether the bytes of `high` (the non-ASCII bytes of `block` that no earlier sequence
// covers) are all well-formed two-byte sequences wholly inside the block: the common case
// of text that is nearly ASCII, settled without looking at the bytes one by one.
bool only_two_byte_sequences(const Block64& block, uint64_t high) {
  const uint64_t lead = block.two_byte_lead() & high;
  const uint64_t cont = block.continuation() & high;
  return (lead >> 63) == 0 && (lead << 1) == cont && (lead | cont) == high;
}

// One pass over the lines of a text. Line feeds, back-quotes and non-ASCII bytes are found
// 64 bytes at a time; a block with none of them costs a few instructions, and the rest is
// handled byte by byte in order, so that a line is finished (its handler run) before
// anything on the next line is looked at. Without a sink, a line is not handed to its handler:
// its statement and text are kept for the caller. A sweep can stop between blocks and go on
// later over the same text grown longer, wherever it has moved (see SweepPlace).
class LineSweep {
 public:
  LineSweep(const RowPatterns& patterns, RowSink* sink, std::string_view text,
            const SweepPlace& from = SweepPlace())
      : patterns_(patterns),
        sink_(sink),
        begin_(text.data()),
        end_(text.data() + text.size()),
        next_(begin_ + from.next),
        line_(begin_ + from.line),
        checked_(begin_ + from.checked),
        statement_(from.statement) {}

  SweepPlace place() const {
    return {static_cast<size_t>(next_ - begin_), static_cast<size_t>(line_ - begin_),
            static_cast<size_t>(checked_ - begin_), statement_};
  }

  // Sweeps the whole blocks that end at least 64 bytes before the end of the text, so that
  // nothing they hold can depend on bytes past it. False at the first error.
  bool sweep_settled_blocks() {
    return end_ - next_ < 128 || sweep_blocks(end_ - 64);
  }

  LinesOutcome run() {
    if (!sweep_blocks(end_)) return std::move(outcome_);
    for (; next_ < end_; ++next_) {
      const char c = *next_;
      const bool ok = c == '\n'                               ? end_line(next_)
                      : c == '`'                              ? see_tick(next_)
                      : static_cast<unsigned char>(c) >= 0x80 ? check(next_)
                                                              : true;
      if (!ok) return std::move(outcome_);
    }
    // The last line of the dump may lack its line feed, and then keeps a "\r".
    if (line_ < end_) finish_line(static_cast<size_t>(end_ - line_));
    return std::move(outcome_);
  }

  // Without a sink: the last line finished, and its statement.
  std::string_view last_line() const { return last_line_; }
  Statement last_statement() const { return last_statement_; }

 private:
  bool sweep_blocks(const char* limit) {
    for (; limit - next_ >= 64; next_ += 64) {
      const Block64 block(next_);
      if (block.plain()) continue;
      uint64_t high = block.high();
      const uint64_t lf = block.equal('\n');
      const uint64_t tick = block.equal('`');
      if ((high | lf | tick) == 0) continue;
      // Bytes that a sequence begun in the block before covers are checked already.
      if (checked_ > next_) high &= ~uint64_t{0} << (checked_ - next_);
      if ((lf | tick) == 0 && only_two_byte_sequences(block, high)) continue;
      for (uint64_t events = high | lf | tick; events != 0; events &= events - 1) {
        const int i = __builtin_ctzll(events);
        const uint64_t bit = uint64_t{1} << i;
        const char* p = next_ + i;
        if (!(lf & bit ? end_line(p) : tick & bit ? see_tick(p) : check(p))) return false;
      }
    }
    return true;
  }

  bool end_line(const char* lf) {
    size_t size = static_cast<size_t>(lf - line_);
    if (size > 0 && lf[-1] == '\r') --size;
    if (!finish_line(size)) return false;
    line_ = lf + 1;
    statement_ = Statement::kNone;
    return true;
  }

  bool finish_line(size_t size) {
    outcome_.progress += size + 1;
    if (sink_ == nullptr) {
      last_line_ = std::string_view(line_, size);
      last_statement_ = statement_;
      return true;
    }
    if (statement_ == Statement::kNone) return true;
    Status s = apply_statement_rows(patterns_, statement_, std::string_view(line_, size), *sink_);
    if (!s) {
      outcome_.error = std::move(s).error();
      return false;
    }
    return true;
  }

  bool see_tick(const char* tick) {
    if (statement_ != kStrongestStatement) {
      const std::string_view rest(line_, static_cast<size_t>(end_ - line_));
      statement_ =
          stronger_statement(statement_, statement_at(rest, static_cast<size_t>(tick - line_)));
    }
    return true;
  }

  // A non-ASCII byte: unless an earlier sequence covers it, it must begin a well-formed one.
  bool check(const char* p) {
    if (p < checked_) return true;
    const size_t n = utf8_sequence_length(p, end_);
    if (n == 0) {
      // The line counts as read, like the lines before it.
      const void* lf = std::memchr(p, '\n', static_cast<size_t>(end_ - p));
      const char* stop = lf != nullptr ? static_cast<const char*>(lf) : end_;
      size_t size = static_cast<size_t>(stop - line_);
      if (lf != nullptr && size > 0 && stop[-1] == '\r') --size;
      outcome_.progress += size + 1;
      outcome_.error = Error("stream did not contain valid UTF-8");
      return false;
    }
    checked_ = p + n;
    return true;
  }

  const RowPatterns& patterns_;
  RowSink* const sink_;
  const char* const begin_;
  const char* const end_;
  const char* next_;
  const char* line_;
  const char* checked_;
  Statement statement_;
  LinesOutcome outcome_;
  std::string_view last_line_;
  Statement last_statement_ = Statement::kNone;
};

}  // namespace

LinesOutcome parse_lines_into(const RowPatterns& patterns, std::string_view text, RowSink& sink) {
  return LineSweep(patterns, &sink, text).run();
}

void LongLineSweep::advance(std::string_view bytes) {
  if (failed_) return;
  LineSweep sweep(patterns_, nullptr, bytes, place_);
  // An invalid byte ends the sweep; finish() finds it again and reports it.
  if (!sweep.sweep_settled_blocks()) {
    failed_ = true;
    return;
  }
  place_ = sweep.place();
}

LinesOutcome LongLineSweep::finish(std::string_view line) {
  LineSweep sweep(patterns_, nullptr, line, failed_ ? SweepPlace() : place_);
  LinesOutcome outcome = sweep.run();
  text_ = sweep.last_line();
  statement_ = sweep.last_statement();
  return outcome;
}

void parse_chunk_text(const RowPatterns& patterns, std::string_view chunk, ParsedChunk* out) {
  out->changes.clear();
  LinesOutcome outcome = parse_lines_into(patterns, chunk, out->changes);
  out->progress = outcome.progress;
  out->error = std::move(outcome.error);
}

}  // namespace korvane
