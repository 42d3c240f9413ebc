// Local ZIP archives through the built binary.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "test_support.h"

namespace korvane::testing {
namespace {

// One creature with one resist: the weenie row supplies id 7 and the name, and the float row with
// property 64 and value 0.5 becomes the slash resist in kJson. SetUp writes these bytes to
// dump.txt, so a run that extracts an entry built from that file must print kJson, whichever
// compression method was used.
const char kDump[] =
    "INSERT INTO `weenie` VALUES (7,'Rat',10,'x');\n"
    "INSERT INTO `weenie_properties_float` VALUES (1,7,64,0.5);\n";
const char kJson[] = "{\"7\":{\"name\":\"Rat\",\"creature_type\":0,\"resists\":{\"slash\":0.5}}}";
// The end of stderr for a successful run with "-o -"; the count of 1 is kDump's single creature. A
// run that writes a JSON file has one more line between these two, as the Deflate64 test spells
// out.
const char kTail[] =
    "Writing 1 creatures (filtered out 0 with no resists or all 1.0)\n"
    "Done, bestie! Stay winning. \xF0\x9F\x92\x85\n";

// Builds one JSON object of the spec that make_zip reads. `extra` is pasted in just before the
// closing brace, so it must bring its own leading comma, as in `, "cut": 5`. The name is not
// escaped: a quote or a backslash in it would break the JSON.
std::string entry(const std::string& name, const std::string& extra = "") {
  return R"({"name": ")" + name + R"(", "src": "dump.txt")" + extra + "}";
}

class ZipEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { write_file(dir_.file("dump.txt"), kDump); }
  // Joins the entries with commas into one spec; an empty list gives a valid archive description
  // with no entries. The change of directory is what lets the relative archive name and the
  // relative "src" names resolve inside dir_.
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
  // readme.txt comes first to show that other names are passed over, and b.sql last to show that
  // extraction stops at the first match.
  zip("dump.zip", {entry("readme.txt"), entry("world.sql"), entry("b.sql")});
  const std::string archive = read_file(dir_.file("dump.zip"));
  // Both passes share the folder, so the second, with -k, also meets the world.sql left by the
  // first and must give the same result.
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
  // The first case picks a/world.sql, fails because folder a does not exist, and does not fall
  // back to b.sql. The suffix match is case-sensitive, and names that climb out or are absolute do
  // not count as SQL files. An entry that cannot be opened ends the run even when it is only
  // notes.txt, because it stands before world.sql.
  const Case cases[] = {
      {{entry("readme.txt"), entry("a/world.sql"), entry("b.sql")},
       "No such file or directory (os error 2)"},
      {{entry("WORLD.SQL")}, "No SQL file found in zip"},
      {{}, "No SQL file found in zip"},
      {{entry("../world.sql"), entry("/tmp/world.sql")}, "No SQL file found in zip"},
      {{entry("notes.txt", R"(, "encrypted": true)"), entry("world.sql")},
       "cannot open notes.txt in the archive: it is encrypted"},
      {{entry("notes.txt", R"(, "method": "stored", "method_id": 10)"), entry("world.sql")},
       "cannot open notes.txt in the archive: unsupported compression method (10)"},
      {{entry("world.sql", R"(, "method": "stored", "method_id": 97)")},
       "cannot open world.sql in the archive: unsupported compression method (97)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    zip("case.zip", c.entries);
    const auto r = run({"-i", "case.zip", "-o", "-"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Extracting case.zip...\nError: " + c.error + "\n");
  }
  // None of the failures may leave a file behind or create the missing folder a; just the last
  // archive and the fixture's dump remain.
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
      {R"(, "method": "deflate64", "bad_crc": true)", "cannot extract world.sql: CRC-32 mismatch"},
      {R"(, "method": "deflate64", "xor": [[0, 2]])",
       "cannot extract world.sql: damaged Deflate64 data (invalid block type)"},
      {R"(, "method": "stored", "bad_crc": true)", "cannot extract world.sql: CRC-32 mismatch"},
      {R"(, "method": "bzip2", "bad_crc": true)", "cannot extract world.sql: CRC-32 mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    ::unlink(dir_.file("world.sql").c_str());
    zip("bad.zip", {entry("world.sql", c.extra)});
    const auto r = run({"-i", "bad.zip", "-o", "-"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("Extracting bad.zip...\nError: ") + c.error + "\n");
    // Checked apart from the content, because the prefix comparison below would also accept an
    // empty string.
    ASSERT_TRUE(file_exists(dir_.file("world.sql")));
    const std::string partial = read_file(dir_.file("world.sql"));
    EXPECT_EQ(partial, std::string(kDump).substr(0, partial.size()));
  }
}

// A write of the extracted dump that fails ends the run with its own error, before any damage
// in the data after it, and leaves what was written.
TEST_F(ZipEndToEnd, AFailedWriteOfTheDumpComesBeforeLaterDamage) {
  // Whole copies of kDump up to at least 3,000,000 bytes, three times kLimit, so the write fails
  // well before the end of the data.
  std::string big;
  while (big.size() < 3000000) big += kDump;
  write_file(dir_.file("big.txt"), big);
  constexpr uint64_t kLimit = 1000000;
  for (const char* extra : {"", R"(, "bad_crc": true)", R"(, "method": "stored", "bad_crc": true)"}) {
    SCOPED_TRACE(extra);
    ::unlink(dir_.file("world.sql").c_str());
    zip("big.zip", {R"({"name": "world.sql", "src": "big.txt")" + std::string(extra) + "}"});
    ProcessOptions options = in_dir(dir_.path());
    options.file_size_limit = kLimit;
    // Going over the file size limit raises SIGXFSZ, which kills the process by default. With the
    // signal ignored the write fails with EFBIG instead, the error 27 expected below.
    options.file_size_signal_ignored = true;
    const auto r = run_korvane({"-i", "big.zip", "-o", "-"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Extracting big.zip...\nError: File too large (os error 27)\n");
    // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of text.
    EXPECT_TRUE(read_file(dir_.file("world.sql")) == big.substr(0, kLimit));
  }
}

TEST_F(ZipEndToEnd, Deflate64GivesTheSameDocumentAsDeflate) {
  std::string dump;
  // The resist values run from 0.10 to 0.98, so no creature is filtered out as all 1.0. For
  // example, id 3000 gets the name "Creature 90", property 68 (64 + 4) and value 0.73 (63 + 10).
  for (int id = 1; id <= 3000; ++id) {
    const std::string n = std::to_string(id);
    dump += "INSERT INTO `weenie` VALUES (" + n + ",'Creature " + std::to_string(id % 97) +
            "',10,'x');\n";
    dump += "INSERT INTO `weenie_properties_float` VALUES (" + n + "," + n + "," +
            std::to_string(64 + id % 7) + ",0." + std::to_string(id % 89 + 10) + ");\n";
  }
  // The source lives in its own folder, so the world.sql extracted into dir_ is a separate file,
  // and 7z, run from there, stores the entry without a folder in its name.
  ASSERT_EQ(::mkdir(dir_.file("in").c_str(), 0755), 0);
  write_file(dir_.file("in/world.sql"), dump);
  std::string errs[2];
  std::string documents[2];
  for (int i = 0; i < 2; ++i) {
    const std::string method = i == 0 ? "Deflate" : "Deflate64";
    SCOPED_TRACE(method);
    const auto made = run_process(
        {"/usr/bin/env", "7z", "a", "-tzip", "-mm=" + method, "../" + method + ".zip", "world.sql"},
        in_dir(dir_.file("in")));
    ASSERT_EQ(made.status, 0) << made.err;
    ::unlink(dir_.file("world.sql").c_str());
    const auto r = run({"-i", method + ".zip", "-o", "out.json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir_.file("world.sql")), dump);
    errs[i] = r.err;
    // Read before the next pass, which writes the same out.json.
    documents[i] = read_file(dir_.file("out.json"));
  }
  const std::string rest = "...\nParsing SQL file: " + dir_.path() +
                           "/world.sql\nWriting 3000 creatures (filtered out 0 with no resists "
                           "or all 1.0)\nWriting JSON to out.json...\nDone, bestie! Stay "
                           "winning. \xF0\x9F\x92\x85\n";
  EXPECT_EQ(errs[0], "Extracting Deflate.zip" + rest);
  EXPECT_EQ(errs[1], "Extracting Deflate64.zip" + rest);
  EXPECT_NE(documents[0].find("\"3000\": {"), std::string::npos);
  EXPECT_TRUE(documents[1] == documents[0]);
}

// libcurl, libcrypto and libarchive (and all that libcurl brings) are loaded only by the roads
// that use them: the download, and a PPMd entry. The dynamic loader names each library it
// loads when LD_DEBUG=files.
TEST_F(ZipEndToEnd, LocalRoadsLoadOnlyTheLibrariesTheyUse) {
  zip("deflate.zip", {entry("world.sql")});
  zip("ppmd.zip", {entry("world.sql", R"(, "method": "ppmd")")});
  struct Case {
    std::string input;
    std::vector<std::string> loaded;  // of the three
  };
  const Case cases[] = {{"dump.txt", {}}, {"deflate.zip", {}}, {"ppmd.zip", {"libarchive.so"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    ProcessOptions options = in_dir(dir_.path());
    // The loader's trace goes to stderr along with the program's messages, so this test searches
    // r.err rather than comparing it whole.
    options.env = {{"LD_DEBUG", "files"}};
    const auto r = run_korvane({"-i", c.input, "-o", "-"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kJson);
    for (const char* library : {"libcurl.so", "libcrypto.so", "libarchive.so"}) {
      const bool expected = std::find(c.loaded.begin(), c.loaded.end(), library) != c.loaded.end();
      // The name is matched as a prefix, so a version suffix after ".so" does not matter. The
      // check works both ways: a library that is expected but absent fails too.
      EXPECT_EQ(r.err.find(std::string("file=") + library) != std::string::npos, expected)
          << library;
    }
  }
}

TEST_F(ZipEndToEnd, InputModeDecidesByExtensionOnly) {
  auto r = run({"-i", "missing.zip"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Extracting missing.zip...\nError: No such file or directory (os error 2)\n");

  // The archive's bytes are scanned as SQL text; they are not UTF-8.
  zip("dump.ZIP", {entry("world.sql")});
  // The upper-case extension is not taken for an archive, so the file goes straight to the SQL
  // parser.
  r = run({"-i", "dump.ZIP", "-o", "-"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Parsing SQL file: dump.ZIP\nError: stream did not contain valid UTF-8\n");

  // Just the last extension counts, so this one is extracted as a ZIP.
  zip("a.tar.zip", {entry("world.sql")});
  r = run({"-i", "a.tar.zip", "-o", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kJson);
}

TEST_F(ZipEndToEnd, NeverWritesOverTheArchive) {
  zip("dump.zip", {entry("world.sql")});
  const std::string archive = read_file(dir_.file("dump.zip"));
  // The entry's target name now leads back to the archive, so a write that followed the link would
  // destroy the data still being read.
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
