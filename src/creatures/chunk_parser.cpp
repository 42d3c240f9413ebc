#include "creatures/chunk_parser.h"

#include <cstring>

#include "creatures/scanner.h"
#include "support/utf8.h"

namespace korvane {

void RowChanges::apply_to(CreatureUpdater& updater) const {
  for (const Change& c : changes_) {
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

void parse_chunk(const RowPatterns& patterns, std::string_view chunk, ParsedChunk* out) {
  out->changes.clear();
  out->progress = 0;
  out->error.reset();
  // Line feeds cannot occur inside a UTF-8 sequence, so a valid chunk is made of valid lines;
  // only an invalid one needs to be checked line by line to find the first bad line.
  const bool all_valid = is_valid_utf8(chunk);
  const char* const data = chunk.data();
  size_t pos = 0;
  while (pos < chunk.size()) {
    const void* nl = std::memchr(data + pos, '\n', chunk.size() - pos);
    const size_t end =
        nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - data) : chunk.size();
    std::string_view line(data + pos, end - pos);
    if (nl != nullptr && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out->progress += line.size() + 1;
    if (!all_valid && !is_valid_utf8(line)) {
      out->error = Error("stream did not contain valid UTF-8");
      return;
    }
    if (Status s = apply_sql_line(patterns, line, out->changes); !s) {
      out->error = std::move(s).error();
      return;
    }
    pos = end + 1;
  }
}

}  // namespace korvane
