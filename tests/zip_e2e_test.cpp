// Local ZIP archives through the built binary.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.h"

namespace korvane::testing {
namespace {

const char kDump[] =
    "INSERT INTO `weenie` VALUES (7,'Rat',10,'x');\n"
    "INSERT INTO `weenie_properties_float` VALUES (1,7,64,0.5);\n";
const char kJson[] = "{\"7\":{\"name\":\"Rat\",\"creature_type\":0,\"resists\":{\"slash\":0.5}}}";
const char kTail[] =
    "Writing 1 creatures (filtered out 0 with no resists or all 1.0)\n"
    "Done, bestie! Stay winning. \xF0\x9F\x92\x85\n";

std::string entry(const std::string& name, const std::string& extra = "") {
  return R"({"name": ")" + name + R"(", "src": "dump.txt")" + extra + "}";
}

class ZipEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { write_file(dir_.file("dump.txt"), kDump); }
  void zip(const std::string& name, const std::vector<std::string>& entries) {
    std::string spec = R"({"entries": [)";
    for (size_t i = 0; i < entries.size(); ++i) spec += (i ? "," : "") + entries[i];
    ScopedChdir cwd(dir_.path());
    make_zip(name, spec + "]}");
  }
  ProcessResult run(const std::vector<std::string>& args) {
    return run_korvane(args, in_dir(dir_.path()));
  }
  TempDir dir_;
};

TEST_F(ZipEndToEnd, ExtractsTheFirstSqlEntryAndKeepsIt) {
  zip("dump.zip", {entry("readme.txt"), entry("world.sql"), entry("b.sql")});
  const std::string archive = read_file(dir_.file("dump.zip"));
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    std::vector<std::string> args = {"-i", "dump.zip", "-o", "-"};
    if (keep) args.push_back("-k");
    const auto r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kJson);
    EXPECT_EQ(r.err,
              "Extracting dump.zip...\nParsing SQL file: " + dir_.path() + "/world.sql\n" + kTail);
    EXPECT_EQ(read_file(dir_.file("world.sql")), kDump);
    EXPECT_FALSE(file_exists(dir_.file("b.sql")));
    EXPECT_EQ(read_file(dir_.file("dump.zip")), archive);
  }
}

TEST_F(ZipEndToEnd, ArchiveOutcomes) {
  struct Case {
    std::vector<std::string> entries;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {{entry("readme.txt"), entry("a/world.sql"), entry("b.sql")},
       "No such file or directory (os error 2)"},
      {{entry("WORLD.SQL")}, "No SQL file found in zip"},
      {{}, "No SQL file found in zip"},
      {{entry("../world.sql"), entry("/tmp/world.sql")}, "No SQL file found in zip"},
      {{entry("notes.txt", R"(, "encrypted": true)"), entry("world.sql")},
       "Passphrase required for this entry"},
      {{entry("notes.txt", R"(, "method": "stored", "method_id": 10)"), entry("world.sql")},
       "Unsupported ZIP compression method (10: ibm-terse)"},
      {{entry("world.sql", R"(, "method": "stored", "method_id": 97)")},
       "Unsupported ZIP compression method (97: wav-pack)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    zip("case.zip", c.entries);
    const auto r = run({"-i", "case.zip", "-o", "-"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Extracting case.zip...\nError: " + c.error + "\n");
  }
  EXPECT_EQ(list_dir(dir_.path()), (std::vector<std::string>{"case.zip", "dump.txt"}));

  // With the directory in place the nested entry lands in it.
  ::mkdir(dir_.file("a").c_str(), 0755);
  zip("case.zip", {entry("readme.txt"), entry("a/world.sql")});
  const auto r = run({"-i", "case.zip", "-o", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir_.file("a/world.sql")), kDump);
}

TEST_F(ZipEndToEnd, DamagedDataLeavesThePartialFile) {
  const struct {
    const char* extra;
    const char* error;
  } cases[] = {
      {R"(, "bad_crc": true)", "cannot extract world.sql: CRC-32 mismatch"},
      {R"(, "cut": 5)", "cannot extract world.sql: compressed data ends early"},
      {R"(, "xor": [[0, 2]])", "cannot extract world.sql: damaged Deflate data (invalid block)"},
      // Other methods keep libarchive's words.
      {R"(, "method": "bzip2", "bad_crc": true)", "ZIP bad CRC: 0x6ccb8f75 should be 0x6ccb8f74"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    ::unlink(dir_.file("world.sql").c_str());
    zip("bad.zip", {entry("world.sql", c.extra)});
    const auto r = run({"-i", "bad.zip", "-o", "-"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("Extracting bad.zip...\nError: ") + c.error + "\n");
    ASSERT_TRUE(file_exists(dir_.file("world.sql")));
    const std::string partial = read_file(dir_.file("world.sql"));
    EXPECT_EQ(partial, std::string(kDump).substr(0, partial.size()));
  }
}

TEST_F(ZipEndToEnd, InputModeDecidesByExtensionOnly) {
  auto r = run({"-i", "missing.zip"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Extracting missing.zip...\nError: No such file or directory (os error 2)\n");

  // The archive's bytes are scanned as SQL text; they are not UTF-8.
  zip("dump.ZIP", {entry("world.sql")});
  r = run({"-i", "dump.ZIP", "-o", "-"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Parsing SQL file: dump.ZIP\nError: stream did not contain valid UTF-8\n");

  zip("a.tar.zip", {entry("world.sql")});
  r = run({"-i", "a.tar.zip", "-o", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kJson);
}

TEST_F(ZipEndToEnd, NeverWritesOverTheArchive) {
  zip("dump.zip", {entry("world.sql")});
  const std::string archive = read_file(dir_.file("dump.zip"));
  ASSERT_EQ(::symlink("dump.zip", dir_.file("world.sql").c_str()), 0);
  const auto r = run({"-i", "dump.zip", "-o", "-"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Extracting dump.zip...\n"
            "Error: cannot extract world.sql: the output file is the archive being read\n");
  EXPECT_EQ(read_file(dir_.file("dump.zip")), archive);
}

}  // namespace
}  // namespace korvane::testing
