#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "creatures/creature_updater.h"
#include "creatures/row_patterns.h"
#include "support/error.h"

namespace korvane {

// The table changes that a run of lines asks for, kept in order so that they can be found on
// one thread and applied on another. Names are views into the parsed text, which must
// outlive the list.
class RowChanges final : public RowSink {
 public:
  void add_creature(uint32_t id, std::string_view name) override {
    changes_.push_back({id, Kind::kAddCreature, {}, Payload{.name = names_.size()}});
    names_.push_back(name);
  }
  void set_resist(uint32_t id, DamageType type, double value) override {
    changes_.push_back({id, Kind::kSetResist, type, Payload{.value = value}});
  }
  void set_creature_type(uint32_t id, uint32_t value) override {
    changes_.push_back({id, Kind::kSetCreatureType, {}, Payload{.creature_type = value}});
  }

  void clear() {
    changes_.clear();
    names_.clear();
  }
  size_t size() const { return changes_.size(); }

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

  std::vector<Change> changes_;
  std::vector<std::string_view> names_;
};

// What parse_chunk found in a run of whole lines.
struct ParsedChunk {
  RowChanges changes;
  // How far the lines move the progress bar: for each line, its length without its "\n" (and
  // a "\r" before it), plus one.
  uint64_t progress = 0;
  // The first error, in line order; no line after it was parsed.
  std::optional<Error> error;
};

// Splits `chunk` into lines as the scanner does (each ends in "\n", but the last line of the
// dump may lack it), checks each for UTF-8 and hands it to its row handler, collecting the
// changes into `out` (cleared first). Stops at the first invalid line or unreadable field.
void parse_chunk(const RowPatterns& patterns, std::string_view chunk, ParsedChunk* out);

}  // namespace korvane
