// The whole scan from bytes to outputs: arbitrary bytes as an SQL dump file, scanned, filtered
// and written as the JSON document and the compact binary table. Errors are valid outcomes;
// a crash, a sanitizer report or a hang is a finding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "creatures/creature_table.h"
#include "creatures/scanner.h"
#include "fuzz/fuzz_support.h"
#include "output/compact_binary.h"
#include "output/json_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using korvane::fuzz::scratch_root;
  static const std::string dump = (scratch_root() / "dump.sql").string();
  static const std::string json = (scratch_root() / "out.json").string();
  static const std::string binary = (scratch_root() / "out.bin").string();

  korvane::fuzz::write_file(dump, std::string_view(reinterpret_cast<const char*>(data), size));
  auto table = korvane::parse_sql_file(dump);
  if (!table) return 0;
  korvane::filter_creatures(*table);
  if (korvane::Status s = korvane::write_json_document(*table, json); !s) {
    korvane::fuzz::fail("writing the JSON document failed: " + s.error().message());
  }
  if (korvane::Status s = korvane::write_compact_binary(*table, binary); !s) {
    korvane::fuzz::fail("writing the compact binary table failed: " + s.error().message());
  }
  return 0;
}
