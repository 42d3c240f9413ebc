#include "output/json_document.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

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

// The members of the document one creature at a time, from a few pieces made once per style
// instead of a call per token: on a table of 90,000 creatures, writing a token at a time took
// a quarter of the run.
class CreatureRenderer {
 public:
  explicit CreatureRenderer(JsonStyle style) : pretty_(style == JsonStyle::kPretty) {
    for (size_t i = 0; i < kDamageTypeCount; ++i) {
      const std::string key(damage_type_key(static_cast<DamageType>(i)));
      // The first resist opens its line; the others follow a comma.
      resist_[0][i] = (pretty_ ? "\n      \"" : "\"") + key + (pretty_ ? "\": " : "\":");
      resist_[1][i] = "," + resist_[0][i];
    }
    // The longest tail: the type, every resist with its longest value, and the ends.
    size_t tail = type_piece().size() + kMaxUint32Digits + resists_open().size() +
                  resists_close(true).size() + member_close().size();
    for (const std::string& resist : resist_[1]) tail += resist.size() + kMaxJsonDoubleSize;
    tail_.resize(tail);
  }

  // Appends the member of creature `id`, after a comma unless it is the first.
  void append(std::string& out, uint32_t id, const CreatureResists& creature, bool first) {
    char head[64];
    char* p = put(head, first ? (pretty_ ? "\n  \"" : "\"") : (pretty_ ? ",\n  \"" : ",\""));
    p = std::to_chars(p, p + 10, id).ptr;  // at most 10 digits
    p = put(p, pretty_ ? "\": {\n    \"name\": " : "\":{\"name\":");
    out.append(head, static_cast<size_t>(p - head));
    append_json_string(out, creature.name);

    char* const tail = tail_.data();
    p = put(tail, type_piece());
    p = std::to_chars(p, p + kMaxUint32Digits, creature.creature_type).ptr;
    p = put(p, resists_open());
    bool any = false;
    for (size_t i = 0; i < kDamageTypeCount; ++i) {
      if (const auto v = creature.resists.find(static_cast<DamageType>(i))) {
        p = put(p, resist_[any][i]);
        p = put(p, doubles_.text(*v));
        any = true;
      }
    }
    p = put(p, resists_close(any));
    p = put(p, member_close());
    out.append(tail, static_cast<size_t>(p - tail));
  }

  // The end of the document, after `count` creatures.
  void finish(std::string& out, size_t count) const { out += count > 0 && pretty_ ? "\n}" : "}"; }

 private:
  static constexpr size_t kMaxUint32Digits = 10;
  // The fixed pieces of the tail, which its room is counted from.
  std::string_view type_piece() const {
    return pretty_ ? ",\n    \"creature_type\": " : ",\"creature_type\":";
  }
  std::string_view resists_open() const {
    return pretty_ ? ",\n    \"resists\": {" : ",\"resists\":{";
  }
  // The longer form where any resist came before.
  std::string_view resists_close(bool any) const { return any && pretty_ ? "\n    }" : "}"; }
  std::string_view member_close() const { return pretty_ ? "\n  }" : "}"; }

  static char* put(char* p, std::string_view text) {
    std::memcpy(p, text.data(), text.size());
    return p + text.size();
  }

  bool pretty_;
  std::string resist_[2][kDamageTypeCount];  // [a resist came before][damage type]
  std::vector<char> tail_;                   // room for what follows the name
  JsonDoubleTexts doubles_;
};

// Renders the document, handing `out` to `emit` after each creature so that it never holds
// the whole document.
template <typename Emit>
Status stream_document(const CreatureTable& table, JsonStyle style, std::string& out, Emit&& emit) {
  CreatureRenderer renderer(style);
  out += '{';
  size_t count = 0;
  for (const auto& [id, creature] : SortedEntries(table)) {
    renderer.append(out, id, *creature, count++ == 0);
    if (Status s = emit(); !s) return s;
  }
  renderer.finish(out, count);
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
