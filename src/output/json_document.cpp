#include "output/json_document.h"

#include <algorithm>
#include <charconv>
#include <memory>

#include "output/output_sink.h"
#include "support/console.h"
#include "support/page_buffer.h"

namespace korvane {

namespace {

// Ascending class id makes the document the same from run to run, so users can diff it. The
// ids are sorted beside their entries, so that comparing them does not visit every entry. The
// list is set up in one step, in a PageBuffer, instead of being faulted in a page at a time.
struct SortedEntry {
  uint32_t id;
  const CreatureResists* creature;
};

class SortedEntries {
 public:
  explicit SortedEntries(const CreatureTable& table) {
    storage_.reserve_or_throw(table.size() * sizeof(SortedEntry));
    auto* const entries = reinterpret_cast<SortedEntry*>(storage_.data());
    for (const auto& [id, creature] : table) {
      std::construct_at(entries + size_++, SortedEntry{id, &creature});
    }
    std::sort(entries, entries + size_,
              [](const SortedEntry& a, const SortedEntry& b) { return a.id < b.id; });
  }
  const SortedEntry* begin() const { return reinterpret_cast<const SortedEntry*>(storage_.data()); }
  const SortedEntry* end() const { return begin() + size_; }

 private:
  PageBuffer storage_;
  size_t size_ = 0;
};

// Renders the document, handing `out` to `emit` after each creature so that it never holds
// the whole document.
template <typename Emit>
Status stream_document(const CreatureTable& table, JsonStyle style, std::string& out, Emit&& emit) {
  JsonWriter json(out, style);
  json.begin_object();
  for (const auto& [id, entry] : SortedEntries(table)) {
    const CreatureResists& creature = *entry;
    char id_text[10];
    const char* const id_end = std::to_chars(id_text, id_text + sizeof id_text, id).ptr;
    json.name(std::string_view(id_text, static_cast<size_t>(id_end - id_text)));
    json.begin_object();
    json.name("name");
    json.value(std::string_view(creature.name));
    json.name("creature_type");
    json.value(creature.creature_type);
    json.name("resists");
    json.begin_object();
    for (size_t i = 0; i < kDamageTypeCount; ++i) {
      const auto type = static_cast<DamageType>(i);
      if (const auto v = creature.resists.find(type)) {
        json.name(damage_type_key(type));
        json.value(*v);
      }
    }
    json.end_object();
    json.end_object();
    if (Status s = emit(); !s) return s;
  }
  json.end_object();
  return emit();
}

}  // namespace

void render_json_document(const CreatureTable& table, JsonStyle style, std::string& out) {
  (void)stream_document(table, style, out, [] { return Status(); });
}

Status write_json_document(const CreatureTable& table, const std::string& path) {
  const bool to_stdout = is_stdout_path(path);
  if (!to_stdout) eprint("Writing JSON to " + path + "...\n");
  auto sink = open_output_sink(path);
  if (!sink) return std::move(sink).error();
  std::string piece;
  Status s =
      stream_document(table, to_stdout ? JsonStyle::kCompact : JsonStyle::kPretty, piece, [&] {
        Status w = sink->write(piece);
        piece.clear();
        return w;
      });
  if (!s) return s;
  return sink->finish();
}

}  // namespace korvane
