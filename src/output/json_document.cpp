#include "output/json_document.h"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "output/output_sink.h"
#include "support/console.h"

namespace korvane {

namespace {

// Ascending class id makes the document the same from run to run, so users can diff it. The
// ids are sorted beside their entries, so that comparing them does not visit every entry.
std::vector<std::pair<uint32_t, const CreatureResists*>> sorted_entries(
    const CreatureTable& table) {
  std::vector<std::pair<uint32_t, const CreatureResists*>> entries;
  entries.reserve(table.size());
  for (const auto& [id, creature] : table) entries.emplace_back(id, &creature);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return entries;
}

// Renders the document, handing `out` to `emit` after each creature so that it never holds
// the whole document.
template <typename Emit>
Status stream_document(const CreatureTable& table, JsonStyle style, std::string& out, Emit&& emit) {
  JsonWriter json(out, style);
  json.begin_object();
  for (const auto& [id, entry] : sorted_entries(table)) {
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
