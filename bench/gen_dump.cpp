// Writes a deterministic SQL dump of about the requested size as extended INSERT lines of up to
// ~1 MB with CRLF ends, in one of four shapes:
//   real    the layout the world database is published in: most bytes in other tables, about
//           an eighth in weenie, weenie_properties_float and weenie_properties_int;
//   tables  only those three tables, each written whole with its ids in ascending order (what
//           `mysqldump DB weenie weenie_properties_float weenie_properties_int` gives), over
//           and over until the size is reached;
//   random  half the bytes in the three tables, over 135,000 templates (90,000 creatures), the
//           property rows' object ids drawn at random;
//   line    one INSERT line of a table that the scan skips, as long as the whole dump.
//
// Usage: korvane_gen_dump [--shape real|tables|random|line] SIZE_MB OUTPUT.sql
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "creatures/damage_type.h"

namespace {

struct Rng {
  uint64_t state = 0x9E3779B97F4A7C15ULL;
  uint32_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<uint32_t>(state >> 16);
  }
  uint32_t below(uint32_t n) { return next() % n; }
};

constexpr size_t kLineLimit = 1000000;
constexpr uint32_t kTemplates = 30000;
const char* const kResists[] = {"0.5", "1", "0.2", "1.1", "0.75", "0.9", "1.25", "0.33", "0", "2"};
const char* const kWords[] = {"Drudge", "Olthoi",  "Mosswart", "Tusker",  "Banderling", "Shadow",
                              "Golem",  "Virindi", "Lugian",   "Gromnie", "Monouga",    "Sclavus"};

class Writer {
 public:
  explicit Writer(FILE* out) : out_(out) {}

  // Appends tuples to the current INSERT line of `table`, starting a new line at the limit.
  void row(const char* table, const std::string& tuple) {
    if (table != table_ || line_.size() + tuple.size() > kLineLimit) {
      end_line();
      table_ = table;
      line_ = std::string("INSERT INTO `") + table + "` VALUES ";
    } else {
      line_ += ',';
    }
    line_ += tuple;
  }
  void end_line() {
    if (table_ == nullptr) return;
    line_ += ";\r\n";
    written_ += line_.size();
    std::fwrite(line_.data(), 1, line_.size(), out_);
    table_ = nullptr;
  }
  void raw(const std::string& text) {
    end_line();
    written_ += text.size();
    std::fwrite(text.data(), 1, text.size(), out_);
  }
  uint64_t written() const { return written_ + line_.size(); }

 private:
  FILE* out_;
  const char* table_ = nullptr;
  std::string line_;
  uint64_t written_ = 0;
};

void weenie_rows(Writer& w, Rng& rng, uint32_t first, uint32_t count) {
  for (uint32_t id = first; id < first + count; ++id) {
    const bool creature = (id * 2654435761u) % 3 == 0;  // a template stays what it is
    std::string name = std::string(kWords[rng.below(12)]) + kWords[rng.below(12)];
    if (rng.below(20) == 0) name += "\\'s Kin";
    w.row("weenie", "(" + std::to_string(id) + ",'" + name + "'," +
                        (creature ? "10" : std::to_string(1 + rng.below(60))) + ",'2021-11-0" +
                        std::to_string(1 + rng.below(9)) + " 00:00:00')");
  }
}

void float_row(Writer& w, Rng& rng, uint64_t& row_number, uint32_t id, uint32_t p) {
  const bool resist = p < korvane::kDamageTypeCount;
  const uint32_t property = resist ? korvane::kDamageTypes[p].property : 1 + rng.below(150);
  const std::string value =
      resist ? kResists[rng.below(10)]
             : std::to_string(rng.below(1000)) + "." + std::to_string(rng.below(100));
  w.row("weenie_properties_float", "(" + std::to_string(row_number++) + "," + std::to_string(id) +
                                       "," + std::to_string(property) + "," + value + ")");
}

void int_row(Writer& w, Rng& rng, uint64_t& row_number, uint32_t id, uint32_t p) {
  const uint32_t property = p == 0 ? 2 : 1 + rng.below(400);
  w.row("weenie_properties_int", "(" + std::to_string(row_number++) + "," + std::to_string(id) +
                                     "," + std::to_string(property) + "," +
                                     std::to_string(rng.below(100000)) + ")");
}

// About `bytes` of rows of tables that the scan skips.
void other_rows(Writer& w, Rng& rng, uint64_t& row_number, uint64_t bytes) {
  const uint64_t goal = w.written() + bytes;
  while (w.written() < goal) {
    const uint32_t table = rng.below(4);
    for (int n = 0; n < 4000; ++n) switch (table) {
        case 0:
          w.row("landblock_instance",
                "(" + std::to_string(rng.next()) + "," + std::to_string(rng.below(70000)) + "," +
                    std::to_string(rng.next() & 0x7FFFFFFF) + "," + std::to_string(rng.below(200)) +
                    "." + std::to_string(rng.below(1000000)) + ",-" +
                    std::to_string(rng.below(200)) + "." + std::to_string(rng.below(1000000)) +
                    ",0.00" + std::to_string(rng.below(10000)) +
                    ",1,0,0,-0.7071068,0,'2021-11-01 00:00:00')");
          break;
        case 1:
          w.row("weenie_properties_string",
                "(" + std::to_string(row_number++) + "," +
                    std::to_string(1 + rng.below(kTemplates)) + "," +
                    std::to_string(rng.below(50)) + ",'The " + kWords[rng.below(12)] +
                    " looks at you. \\\"Well met, traveller.\\\" It\\'s a cold night in Dereth.')");
          break;
        case 2:
          w.row("weenie_properties_emote_action",
                "(" + std::to_string(row_number++) + "," +
                    std::to_string(1 + rng.below(kTemplates)) + "," +
                    std::to_string(rng.below(30)) + ",0,1,NULL,'You have been granted the " +
                    kWords[rng.below(12)] + " boon!',NULL,NULL,NULL,NULL,0.5,NULL,NULL,NULL)");
          break;
        default:
          w.row("recipe", "(" + std::to_string(row_number++) + ",0," +
                              std::to_string(rng.below(100)) + ",0," +
                              std::to_string(rng.below(50000)) +
                              ",1,0,'Caf\xC3\xA9 craft',0,0,0,0,0,0,0,0,'2021-11-01 00:00:00')");
      }
  }
}

void real_shape(Writer& w, Rng& rng, uint64_t target) {
  uint32_t next_id = 1;
  uint64_t row_number = 1;
  while (w.written() < target) {
    // One block of templates: the three tables of interest...
    const uint32_t first = next_id;
    const uint32_t count = 2000;
    w.raw("\r\nLOCK TABLES `weenie` WRITE;\r\n");
    weenie_rows(w, rng, first, count);
    for (uint32_t id = first; id < first + count; ++id) {
      for (uint32_t p = 0; p < 14; ++p) float_row(w, rng, row_number, id, p);
    }
    for (uint32_t id = first; id < first + count; ++id) {
      for (uint32_t p = 0; p < 10; ++p) int_row(w, rng, row_number, id, p);
    }
    // The database has a fixed number of templates however the dump grows: ids wrap around, and
    // later blocks re-insert the same templates as a larger dump would re-state them.
    next_id = next_id + count > kTemplates ? 1 : next_id + count;
    // ...then about seven times as many bytes of the other tables.
    const uint64_t ours = static_cast<uint64_t>(count) * 700;  // approximate bytes just written
    other_rows(w, rng, row_number, ours * 6);
    w.raw("UNLOCK TABLES;\r\n");
  }
}

void tables_shape(Writer& w, Rng& rng, uint64_t target) {
  while (w.written() < target) {
    uint64_t row_number = 1;
    weenie_rows(w, rng, 1, kTemplates);
    for (uint32_t id = 1; id <= kTemplates; ++id) {
      for (uint32_t p = 0; p < 14; ++p) float_row(w, rng, row_number, id, p);
    }
    for (uint32_t id = 1; id <= kTemplates; ++id) {
      for (uint32_t p = 0; p < 10; ++p) int_row(w, rng, row_number, id, p);
    }
  }
}

void random_shape(Writer& w, Rng& rng, uint64_t target) {
  constexpr uint32_t kRandomTemplates = 135000;
  uint64_t row_number = 1;
  // Every template with id % 3 != 1 is written as a creature here: 90,000 of 135,000.
  for (uint32_t id = 1; id <= kRandomTemplates; ++id) {
    std::string name = std::string(kWords[rng.below(12)]) + kWords[rng.below(12)];
    w.row("weenie", "(" + std::to_string(id) + ",'" + name + "'," +
                        (id % 3 != 1 ? "10" : std::to_string(1 + rng.below(9))) +
                        ",'2021-11-01 00:00:00')");
  }
  while (w.written() < target) {
    // Each table's rows stay together in long lines, as a dump writes them; only the object
    // ids jump around.
    const uint64_t before = w.written();
    for (int n = 0; n < 12000; ++n) {
      float_row(w, rng, row_number, 1 + rng.below(kRandomTemplates), rng.below(14));
    }
    for (int n = 0; n < 8000; ++n) {
      int_row(w, rng, row_number, 1 + rng.below(kRandomTemplates), rng.below(10));
    }
    other_rows(w, rng, row_number, w.written() - before);
  }
}

// One line of landblock_instance rows, written out as it grows so that the generator's own
// memory stays small.
void line_shape(FILE* out, Rng& rng, uint64_t target) {
  std::string piece = "INSERT INTO `landblock_instance` VALUES ";
  uint64_t written = 0;
  for (bool first = true; written + piece.size() < target; first = false) {
    if (!first) piece += ',';
    piece += "(" + std::to_string(rng.next()) + "," + std::to_string(rng.below(70000)) + "," +
             std::to_string(rng.next() & 0x7FFFFFFF) + ",-0.7071068,0,'2021-11-01 00:00:00')";
    if (piece.size() > (1 << 16)) {
      written += std::fwrite(piece.data(), 1, piece.size(), out);
      piece.clear();
    }
  }
  piece += ";\r\n";
  std::fwrite(piece.data(), 1, piece.size(), out);
}

}  // namespace

int main(int argc, char** argv) {
  std::string shape = "real";
  if (argc == 5 && std::strcmp(argv[1], "--shape") == 0) {
    shape = argv[2];
    argv += 2;
    argc -= 2;
  }
  if (argc != 3 || (shape != "real" && shape != "tables" && shape != "random" && shape != "line")) {
    std::fprintf(stderr, "usage: %s [--shape real|tables|random|line] SIZE_MB OUTPUT.sql\n",
                 argv[0]);
    return 2;
  }
  const uint64_t target = std::strtoull(argv[1], nullptr, 10) * 1000 * 1000;
  FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr) {
    std::perror(argv[2]);
    return 1;
  }
  Rng rng;
  if (shape == "line") {
    line_shape(out, rng, target);
    std::fclose(out);
    return 0;
  }
  Writer w(out);
  w.raw(
      "-- MySQL dump 10.13  Distrib 8.0.28, for Win64 (x86_64)\r\n--\r\n-- Host: localhost\r\n"
      "/*!40101 SET NAMES utf8mb4 */;\r\n\r\n");
  if (shape == "real") {
    real_shape(w, rng, target);
  } else if (shape == "tables") {
    tables_shape(w, rng, target);
  } else {
    random_shape(w, rng, target);
  }
  w.end_line();
  std::fclose(out);
  return 0;
}
