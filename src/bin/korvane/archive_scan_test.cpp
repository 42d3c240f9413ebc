#include "bin/korvane/archive_scan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "creatures/scanner.h"
#include "test_support.h"

namespace korvane {
namespace {

using korvane::testing::make_zip;
using korvane::testing::read_file;
using korvane::testing::ScopedChdir;
using korvane::testing::TempDir;
using korvane::testing::write_file;

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A dump long enough to pass through the hand-off between the two stages many times.
std::string creature_dump(int creatures) {
  std::string weenies = "INSERT INTO `weenie` VALUES ";
  std::string floats = "INSERT INTO `weenie_properties_float` VALUES ";
  for (int id = 1; id <= creatures; ++id) {
    weenies += "(" + std::to_string(id) + ",'c" + std::to_string(id) + "',10,'x'),";
    floats += "(" + std::to_string(id) + "," + std::to_string(id) + ",64,0." +
              std::to_string(id % 9 + 1) + "),";
  }
  return weenies + ";\r\n" + floats + ";\r\n";
}

TEST(ExtractAndScan, GivesWhatExtractingAndThenScanningGive) {
  TempDir dir;
  ScopedChdir cd(dir.path());
  write_file("dump.sql", creature_dump(60000));
  make_zip("db.zip", R"({"entries": [{"name": "notes.txt", "text": "x"},
                                     {"name": "world.sql", "src": "dump.sql"}]})");
  auto scanned = extract_and_scan("db.zip", ArchiveAfterExtraction::kKeep);
  ASSERT_TRUE(scanned.ok()) << scanned.error().message();
  EXPECT_EQ(scanned->sql_path, dir.path() + "/world.sql");
  auto expected = parse_sql_file("world.sql");
  ASSERT_TRUE(expected.ok());
  ASSERT_EQ(scanned->table.size(), expected->size());
  for (const auto& [id, c] : *expected) {
    ASSERT_EQ(scanned->table.at(id).name, c.name);
    ASSERT_EQ(scanned->table.at(id).resists.find(DamageType::kSlash),
              c.resists.find(DamageType::kSlash));
  }
  EXPECT_TRUE(exists("db.zip"));
}

TEST(ExtractAndScan, ErrorsAndRemovals) {
  struct Case {
    std::string name;
    std::string entries;  // ZIP entries, or "" for a file that is not an archive
    bool ok;
    std::string error;  // checked whole when not empty
    bool archive_left;  // with kRemove: the archive goes only once extraction has succeeded
    bool sql_left;      // and then holds every byte decoded, however early the scan stopped
  };
  const Case cases[] = {
      {"success", R"([{"name": "world.sql", "src": "dump.sql"}])", true, "", false, true},
      {"scan error", R"([{"name": "world.sql", "src": "bad.sql"}])", false,
       "stream did not contain valid UTF-8", false, true},
      {"not an archive", "", false, "", true, false},
      {"no SQL entry", R"([{"name": "notes.txt", "text": "x"}])", false, "No SQL file found in zip",
       true, false},
      {"bad CRC", R"([{"name": "world.sql", "src": "dump.sql", "bad_crc": true}])", false, "", true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScopedChdir cd(dir.path());
    write_file("dump.sql", creature_dump(3000));
    // The bad line comes first and the rest outgrows the hand-off: the scan stops early, and
    // the extraction must still run to its end.
    std::string bad = "ok\n\xFF\n";
    for (int i = 0; i < 3000; ++i) bad += creature_dump(400);
    write_file("bad.sql", bad);
    if (c.entries.empty()) {
      write_file("db.zip", "not a zip");
    } else {
      make_zip("db.zip", R"({"entries": )" + c.entries + "}");
    }
    auto scanned = extract_and_scan("db.zip", ArchiveAfterExtraction::kRemove);
    ASSERT_EQ(scanned.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(scanned->table.size(), 3000u);
    } else if (!c.error.empty()) {
      EXPECT_EQ(scanned.error().message(), c.error);
    }
    EXPECT_EQ(exists("db.zip"), c.archive_left);
    EXPECT_EQ(exists("world.sql"), c.sql_left);
    if (c.sql_left) {
      const bool bad = c.entries.find("bad.sql") != std::string::npos;
      EXPECT_TRUE(read_file("world.sql") == read_file(bad ? "bad.sql" : "dump.sql"));
    }
  }
}

}  // namespace
}  // namespace korvane
