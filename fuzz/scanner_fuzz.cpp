// The whole scan from bytes to outputs: arbitrary bytes as an SQL dump file, scanned, filtered
// and written as the JSON document and the compact binary table. Errors are valid outcomes;
// a crash, a sanitizer report or a hang is a finding.
//
// The first byte chooses how a second scan cuts the dump into chunks: with its top bit, a
// chunk size that divides the dump's length, so that the dump ends right at the end of a
// chunk; without it, a small chunk of 16 to 79 bytes. Its next bit has two threads parse. That
// scan must give what the scan of the whole dump in one chunk gives.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "creatures/creature_table.h"
#include "creatures/scanner.h"
#include "fuzz/fuzz_support.h"
#include "output/compact_binary.h"
#include "output/json_document.h"

namespace {

struct NoProgress final : korvane::ScanProgress {
  void advance(uint64_t) override {}
  void finish() override {}
};

// The chunk size that `control` asks for, for a dump of `size` bytes. A scan's chunk is never
// shorter than 16 bytes.
size_t chosen_chunk(uint8_t control, size_t size) {
  if ((control & 0x80) == 0 || size < 16) return 16 + (control & 0x3F);
  std::vector<size_t> divisors;
  for (size_t d = 16; d <= size && divisors.size() < 64; ++d) {
    if (size % d == 0) divisors.push_back(d);
  }
  return divisors[(control & 0x3F) % divisors.size()];
}

// A table, or the error that ended the scan, as text that compares whole.
std::string outcome(const korvane::Result<korvane::CreatureTable>& result) {
  if (!result) return "error: " + result.error().message();
  std::vector<std::string> records;
  for (const auto& [id, c] : result.value()) {
    std::string r = std::to_string(id) + " " + c.name + " " + std::to_string(c.creature_type);
    for (size_t t = 0; t < korvane::kDamageTypeCount; ++t) {
      if (const auto v = c.resists.find(static_cast<korvane::DamageType>(t))) {
        r += " " + std::to_string(t) + "=" + std::to_string(*v);
      }
    }
    records.push_back(std::move(r));
  }
  std::sort(records.begin(), records.end());
  std::string text;
  for (const auto& r : records) text += r + "\n";
  return text;
}

korvane::Result<korvane::CreatureTable> scan_file(const std::string& path, unsigned threads,
                                                  size_t chunk) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) korvane::fuzz::fail("cannot open " + path);
  korvane::ScanOptions options;
  options.parse_threads = threads;
  options.chunk_bytes = chunk;
  NoProgress progress;
  auto result = korvane::scan_dump_fd(fd, progress, options);
  ::close(fd);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using korvane::fuzz::scratch_root;
  static const std::string dump = (scratch_root() / "dump.sql").string();
  static const std::string json = (scratch_root() / "out.json").string();
  static const std::string binary = (scratch_root() / "out.bin").string();
  if (size == 0) return 0;
  const uint8_t control = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  korvane::fuzz::write_file(dump, text);
  const std::string whole = outcome(scan_file(dump, 0, text.size() + 16));
  const size_t chunk = chosen_chunk(control, text.size());
  const std::string chunked = outcome(scan_file(dump, (control & 0x40) != 0 ? 2 : 0, chunk));
  korvane::fuzz::check(chunked == whole, "chunks of " + std::to_string(chunk) +
                                             " bytes give another outcome than one chunk");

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
