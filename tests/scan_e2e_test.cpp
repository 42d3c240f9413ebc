// A local SQL dump through the built binary: whole outputs, the console transcript, errors.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_support.h"

namespace korvane::testing {
namespace {

// Creatures in every shape the dump can give them.
const char kDump[] =
    "-- MySQL dump\r\n"
    "INSERT INTO `weenie_properties_float` VALUES (1,100,64,0.1);\r\n"  // before its creature
    "INSERT INTO `weenie` VALUES (100,'rat',10,'2020'),(101,'O\\'Brien',10,'x'),"
    "(102,'tab\there/caf\xC3\xA9',10,'y'),(103,'door',1,'z'),(104,'neutral',10,'n'),"
    "(105,'dup',10,'d');\r\n"
    "insert into `Weenie_Properties_Float` VALUES (1,100,64,0.5),(2,100,67,1.25),"
    "(3,101,166,1e999),(4,102,65,0.75),(5,104,64,1),(6,104,65,1.0005),(7,105,64,0.2),"
    "(8,103,64,0.5);\r\n"
    "INSERT INTO `weenie_properties_float` VALUES\r\n"
    "(9,101,64,0.3);\r\n"                                   // rows off their INSERT line
    "INSERT INTO `weenie` VALUES (105,'dup2',10,'d');\r\n"  // replaces 105 and its values
    "INSERT INTO `weenie_properties_float` VALUES (10,105,68,0.9);\r\n"
    "INSERT INTO `weenie_properties_int` VALUES (1,100,2,31),(2,101,2,300),(3,102,3,7)";

// 103 is missing because its type is 1, not 10, and 104 because its values, 1 and 1.0005, both
// count as 1.0. For 100 the later 0.5 stands, not the 0.1 that came before the creature. 101 has
// no slash, since the row that stands apart from its INSERT is not read, and 1e999 is too large
// for a double, so it is written as null. 102 keeps type 0: its integer row has property 3, and
// only property 2 sets the type.
const char kPretty[] =
    "{\n"
    "  \"100\": {\n"
    "    \"name\": \"rat\",\n"
    "    \"creature_type\": 31,\n"
    "    \"resists\": {\n"
    "      \"slash\": 0.5,\n"
    "      \"fire\": 1.25\n"
    "    }\n"
    "  },\n"
    "  \"101\": {\n"
    "    \"name\": \"O\\\\'Brien\",\n"
    "    \"creature_type\": 300,\n"
    "    \"resists\": {\n"
    "      \"nether\": null\n"
    "    }\n"
    "  },\n"
    "  \"102\": {\n"
    "    \"name\": \"tab\\there/caf\xC3\xA9\",\n"
    "    \"creature_type\": 0,\n"
    "    \"resists\": {\n"
    "      \"pierce\": 0.75\n"
    "    }\n"
    "  },\n"
    "  \"105\": {\n"
    "    \"name\": \"dup2\",\n"
    "    \"creature_type\": 0,\n"
    "    \"resists\": {\n"
    "      \"cold\": 0.9\n"
    "    }\n"
    "  }\n"
    "}";

// The same four creatures as in kPretty, in the form that standard output gets. The backslash of
// the SQL escape is kept as part of the name and then escaped for JSON, hence two backslashes in
// the output.
const char kCompact[] =
    "{\"100\":{\"name\":\"rat\",\"creature_type\":31,\"resists\":{\"slash\":0.5,\"fire\":1.25}},"
    "\"101\":{\"name\":\"O\\\\'Brien\",\"creature_type\":300,\"resists\":{\"nether\":null}},"
    "\"102\":{\"name\":\"tab\\there/"
    "caf\xC3\xA9\",\"creature_type\":0,\"resists\":{\"pierce\":0.75}},"
    "\"105\":{\"name\":\"dup2\",\"creature_type\":0,\"resists\":{\"cold\":0.9}}}";

// The length must be given: the literal holds zero bytes, and a string built from the pointer
// alone would end at the first of them. It is 4 creatures of 8 bytes each, 32 in all.
const std::string kBinary(
    "\x64\x00\x00\xFF\xF8\xFF\xFF\x1F"
    "\x65\x00\x00\xFF\xFF\xFF\xFF\x2C"
    "\x66\x00\x00\xFB\xFF\xFF\xFF\x00"
    "\x69\x00\x00\xFF\xFF\xFE\xFF\x00",
    32);

// Written are 100, 101, 102 and 105; filtered out is 104. The door, 103, is in neither number,
// because it never counts as a creature.
const char kCount[] = "Writing 4 creatures (filtered out 1 with no resists or all 1.0)\n";
const char kDone[] = "Done, bestie! Stay winning. \xF0\x9F\x92\x85\n";

// Each test gets a directory of its own that holds only the dump, so the tests can compare whole
// directory listings. run() sets the working directory last, over whatever the caller's options
// held, so relative names in the arguments resolve there and appear unchanged in the messages.
class ScanEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { write_file(dir_.file("dump.sql"), kDump); }
  ProcessResult run(std::vector<std::string> args, ProcessOptions options = {}) {
    options.cwd = dir_.path();
    return run_korvane(args, options);
  }
  TempDir dir_;
};

TEST_F(ScanEndToEnd, WritesPrettyJsonAndBinaryFiles) {
  // The old content is longer than the new document, so a write that did not cut the file would
  // leave a tail of x and fail the comparison.
  write_file(dir_.file("out.json"), std::string(5000, 'x'));  // replaced, not appended to
  const auto r = run({"-i", "dump.sql", "-o", "out.json", "-b", "out.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string("Parsing SQL file: dump.sql\n") + kCount +
                       "Writing JSON to out.json...\nWriting compact binary to out.bin...\n" +
                       kDone);
  EXPECT_EQ(read_file(dir_.file("out.json")), kPretty);
  EXPECT_EQ(read_file(dir_.file("out.bin")), kBinary);
  EXPECT_EQ(read_file(dir_.file("dump.sql")), kDump) << "the input is never changed";
}

TEST_F(ScanEndToEnd, BothDocumentsOnStandardOutput) {
  const auto r = run({"--input=dump.sql", "-o", "-", "-b", "-", "--keep"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The JSON comes first and the binary follows at once, with no line feed between them. Neither
  // output announces itself with a "Writing ... to" line when it goes to standard output.
  EXPECT_EQ(r.out, kCompact + kBinary);
  EXPECT_EQ(r.err, std::string("Parsing SQL file: dump.sql\n") + kCount + kDone);
  // With "-" for both outputs nothing is made in the directory, not even the default
  // creature_resists.json.
  EXPECT_EQ(list_dir(dir_.path()), std::vector<std::string>{"dump.sql"});
}

TEST_F(ScanEndToEnd, DotSlashDashIsAFileAndDefaultNameIsUsed) {
  // Only the bare "-" means standard output; with a directory in front it is an ordinary file name
  // and gets the pretty form.
  auto r = run({"-i", "dump.sql", "-o", "./-"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(dir_.file("-")), kPretty);

  r = run({"-i", "dump.sql"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir_.file("creature_resists.json")), kPretty);
}

TEST_F(ScanEndToEnd, SameFileForBothOutputsHoldsTheBinary) {
  // The JSON is written first and the binary second, so the binary is what remains. The comparison
  // is exact, so nothing of the longer JSON may be left behind it.
  const auto r = run({"-i", "dump.sql", "-o", "both", "-b", "both"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir_.file("both")), kBinary);
}

TEST_F(ScanEndToEnd, DumpWithoutCreatures) {
  // The only row is not a creature, so both counts are 0. The outputs are still written: an empty
  // object and an empty binary table.
  write_file(dir_.file("none.sql"), "INSERT INTO `weenie` VALUES (1,'door',1,'x');\n");
  const auto r = run({"-i", "none.sql", "-o", "-", "-b", "out.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{}");
  EXPECT_EQ(r.err, std::string("Parsing SQL file: none.sql\n") +
                       "Writing 0 creatures (filtered out 0 with no resists or all 1.0)\n"
                       "Writing compact binary to out.bin...\n" +
                       kDone);
  EXPECT_EQ(read_file(dir_.file("out.bin")), "");
}

TEST_F(ScanEndToEnd, ScanErrorsEndTheRunWithoutOutput) {
  struct Case {
    std::string content;
    std::string error;
  };
  // The first dump is good up to a comment line with a lone 0xE9, so even lines that hold no rows
  // are checked for UTF-8. The second value is 2^32, one more than 32 bits hold, and it fails
  // although property 9 would not be used. The third has a Devanagari digit one as its id: the row
  // is recognised, but the id does not convert to a number.
  const Case cases[] = {
      {std::string(kDump) + "\n-- caf\xE9\n", "stream did not contain valid UTF-8"},
      {"INSERT INTO `weenie_properties_int` VALUES (1,5,9,4294967296);\n",
       "number too large to fit in target type"},
      {"INSERT INTO `weenie` VALUES (\xE0\xA5\xA7,'A',10,'x');\n", "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    write_file(dir_.file("bad.sql"), c.content);
    const auto r = run({"-i", "bad.sql", "-b", "out.bin"});
    EXPECT_EQ(r.status, 1);
    // The count line is missing because the scan fails before any output is begun. The listing
    // below confirms it: neither out.bin nor the default JSON file exists.
    EXPECT_EQ(r.err, "Parsing SQL file: bad.sql\nError: " + c.error + "\n");
    EXPECT_EQ(list_dir(dir_.path()), (std::vector<std::string>{"bad.sql", "dump.sql"}));
  }
}

TEST_F(ScanEndToEnd, OperatingSystemErrors) {
  // The byte 0xFF cannot occur in UTF-8, so the message shows U+FFFD, the bytes EF BF BD, in its
  // place.
  auto r = run({"-i", "missing\xFF.sql"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Parsing SQL file: missing\xEF\xBF\xBD.sql\n"
            "Error: No such file or directory (os error 2)\n");

  r = run({"-i", "dump.sql", "-o", "no/such.json", "-b", "out.bin"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string("Parsing SQL file: dump.sql\n") + kCount +
                       "Writing JSON to no/such.json...\n"
                       "Error: No such file or directory (os error 2)\n");
  // The JSON is written before the binary, and its failure ends the run, so the binary is never
  // begun.
  EXPECT_FALSE(file_exists(dir_.file("out.bin")));

  // The four dots in the expected message are the file name "." followed by the three of the
  // message itself.
  r = run({"-i", "dump.sql", "-o", "out.json", "-b", "."});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string("Parsing SQL file: dump.sql\n") + kCount +
                       "Writing JSON to out.json...\nWriting compact binary to ....\n"
                       "Error: Is a directory (os error 21)\n");
  EXPECT_EQ(read_file(dir_.file("out.json")), kPretty) << "the finished document stays";
}

TEST_F(ScanEndToEnd, ClosedPipeIsAnOrdinaryError) {
  ProcessOptions options;
  options.broken_stdout = true;
  const auto r = run({"-i", "dump.sql", "-o", "-"}, options);
  // Status 1 and a message show that the write returned an error; death by SIGPIPE would give
  // neither.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string("Parsing SQL file: dump.sql\n") + kCount +
                       "Error: Broken pipe (os error 32)\n");
}

// A dump of exactly `size` bytes: a creature, comment lines that fill it up, and `last` as
// its last line, without a line feed.
std::string dump_of_size(size_t size, const std::string& last) {
  std::string dump = "INSERT INTO `weenie` VALUES (7,'Rat',10,'x');\n";
  while (dump.size() + last.size() < size) {
    const size_t room = size - dump.size() - last.size();
    // A filler line takes at least 2 bytes, the dash and the line feed, so a long line must never
    // leave a single byte over. With 1002 bytes of room the line gets 1000 and the next one 2; a
    // line of 1001 would leave 1, and line - 2 below would wrap around. For the same reason the
    // first room must not be 1, and a size too small for the creature and `last` gives a longer
    // dump than asked for.
    const size_t line = room <= 1001 ? room : std::min<size_t>(1001, room - 2);
    dump += "-" + std::string(line - 2, 'x') + "\n";
  }
  return dump + last;
}

// The last line of a dump that ends at the end of one of the scan's chunks (1,572,864 bytes),
// or a byte either side of it, is read whole from a file, a pipe and an archive alike.
// The scan starts one parsing thread per CPU that the process may use, as taskset gives them,
// and none on one CPU; KORVANE_LOG=debug says how many.
TEST_F(ScanEndToEnd, ParsingThreadsFollowTheAffinityMask) {
  cpu_set_t mask;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mask, &mask), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    // The CPUs are taken from the test's own mask, not assumed to be 0 and 1, which a container
    // may not allow it to use.
    if (CPU_ISSET(cpu, &mask)) cpus.push_back(cpu);
  }
  if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
  const struct {
    std::vector<int> cpus;
    const char* line;
  } cases[] = {
      {{cpus[0], cpus[1]}, "the scan runs 2 parsing threads"},
      {{cpus[0]}, "the scan runs 0 parsing threads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ProcessOptions options = in_dir(dir_.path());
    options.env = {{"KORVANE_LOG", "debug"}};
    options.cpus = c.cpus;
    const auto r = run_korvane({"-i", "dump.sql", "-o", "out.json"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    // The debug log adds lines of its own, so the message is searched for and the transcript is
    // not compared whole. The document must be the same with and without parsing threads.
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir_.file("out.json")), kPretty);
  }
}

TEST(ScanEndToEndLastLine, DumpEndingAtTheEndOfAChunk) {
  constexpr size_t kChunk = size_t{3} << 19;
  struct Case {
    std::string last;
    int status;
    std::string out;
    std::string err_end;
  };
  // Both cases show a lost ending. Without its last line the first dump would leave the creature
  // with no resists and so filtered out; without its last byte the second would be valid UTF-8 and
  // succeed.
  const Case cases[] = {
      {"INSERT INTO `weenie_properties_float` VALUES (1,7,64,0.5)", 0,
       "{\"7\":{\"name\":\"Rat\",\"creature_type\":0,\"resists\":{\"slash\":0.5}}}",
       std::string("Writing 1 creatures (filtered out 0 with no resists or all 1.0)\n") + kDone},
      {"INSERT INTO `weenie_properties_float` VALUES (1,7,64,0.5) -- \xFF", 1, "",
       "Error: stream did not contain valid UTF-8\n"},
  };
  TempDir dir;
  const std::string korvane = KORVANE_BINARY;
  // In the shell command $0 is the argument after the script, the binary, and the pipeline's
  // status is that of its last command, again the binary. The element at index 2 names the road in
  // the trace below.
  const std::vector<std::vector<std::string>> roads = {
      {korvane, "-i", "dump.sql", "-o", "-"},
      {"/bin/sh", "-c", "cat dump.sql | \"$0\" -i /dev/stdin -o -", korvane},
      {korvane, "-i", "stored.zip", "-o", "-"},
      {korvane, "-i", "deflated.zip", "-o", "-"},
  };
  for (const auto& c : cases) {
    for (const size_t size : {kChunk - 1, kChunk, kChunk + 1}) {
      write_file(dir.file("dump.sql"), dump_of_size(size, c.last));
      ASSERT_EQ(read_file(dir.file("dump.sql")).size(), size);
      const std::string src = dir.file("dump.sql");
      // The archives are built again for each size because they hold a copy of the dump. The path
      // goes into the JSON text unescaped, so it must contain no quote or backslash.
      make_zip(
          dir.file("stored.zip"),
          R"({"entries": [{"name": "world.sql", "method": "stored", "src": ")" + src + "\"}]}");
      make_zip(
          dir.file("deflated.zip"),
          R"({"entries": [{"name": "world.sql", "method": "deflate", "src": ")" + src + "\"}]}");
      for (const auto& road : roads) {
        SCOPED_TRACE(c.last + ", size " + std::to_string(size) + ", " + road.at(2));
        const auto r = run_process(road, in_dir(dir.path()));
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        // Only the end of the transcript is compared, since its beginning differs with the input's
        // name. The size is asserted first because a shorter transcript would make the subtraction
        // wrap around and substr throw.
        ASSERT_GE(r.err.size(), c.err_end.size());
        EXPECT_EQ(r.err.substr(r.err.size() - c.err_end.size()), c.err_end);
      }
    }
  }
}

// A dump of about four megabytes: 40,000 creatures, each with two resists.
std::string creature_dump() {
  std::string dump;
  for (uint32_t block = 0; block < 40; ++block) {
    std::string weenies = "INSERT INTO `weenie` VALUES ";
    std::string floats = "INSERT INTO `weenie_properties_float` VALUES ";
    for (uint32_t i = 0; i < 1000; ++i) {
      // Ids run from 1 to 40,000: block 39 with i = 999 gives 39 * 1000 + 999 + 1. Appending 1 or
      // 2 to the id gives the two float rows distinct ids of their own, 71 and 72 for creature 7.
      // Neither resist is 1.0, so no creature is filtered out.
      const std::string id = std::to_string(block * 1000 + i + 1);
      const std::string sep = i == 0 ? "" : ",";
      weenies += sep + "(" + id + ",'creature_" + id + "',10,'2021-11-01 00:00:00')";
      floats += sep + "(" + id + "1," + id + ",64,0.5),(" + id + "2," + id + ",65,0.75)";
    }
    dump += weenies + ";\r\n" + floats + ";\r\n";
  }
  return dump;
}

// Memory that runs out, wherever in the run, ends it with an error report and status 1 and
// leaves the previous output as it was; never with a signal. The limits on the address space
// run from too little to start the scan to enough for a whole run on two cores.
TEST(ScanEndToEndMemory, OutOfMemoryIsAnErrorLikeAnyOther) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' own mappings do not fit under these limits";
#endif
  TempDir dir;
  write_file(dir.file("dump.sql"), creature_dump());
  make_zip(dir.file("dump.zip"),
           R"({"entries": [{"name": "world.sql", "method": "deflate", "src": ")" +
               dir.file("dump.sql") + "\"}]}");
  // A run without a limit gives the document that every successful limited run must equal.
  const auto full = run_korvane({"-i", "dump.sql", "-o", "full.json"}, in_dir(dir.path()));
  ASSERT_EQ(full.status, 0) << full.err;
  const std::string document = read_file(dir.file("full.json"));
  size_t failures = 0;
  for (const std::string input : {"dump.sql", "dump.zip"}) {
    for (const uint64_t megabytes : {30, 40, 50, 60, 70, 80, 160}) {
      SCOPED_TRACE(input + ", " + std::to_string(megabytes) + " MB");
      // Written anew for each limit, so that a success under an earlier one cannot pass for an
      // untouched file.
      write_file(dir.file("out.json"), "the previous output");
      ProcessOptions options = in_dir(dir.path());
      options.address_space_limit = megabytes << 20;
      const auto r = run_korvane({"-i", input, "-o", "out.json"}, options);
      // Which limits suffice depends on the machine, so both endings are accepted, but a success
      // must have written the complete document.
      if (r.status == 0) {
        EXPECT_EQ(read_file(dir.file("out.json")), document);
        continue;
      }
      ++failures;
      EXPECT_EQ(r.status, 1) << r.err;
      // The report is the last line, whole.
      const size_t report = r.err.rfind("Error: ");
      ASSERT_NE(report, std::string::npos) << r.err;
      EXPECT_TRUE(report == 0 || r.err[report - 1] == '\n') << r.err;
      // Taking everything from the last "Error: " to the end also proves that nothing follows the
      // report.
      EXPECT_EQ(r.err.substr(report), "Error: Cannot allocate memory (os error 12)\n");
      EXPECT_EQ(read_file(dir.file("out.json")), "the previous output");
    }
  }
  // At least one limit must have stopped a run, or the checks above would have tested nothing.
  EXPECT_GT(failures, 0u);
}

}  // namespace
}  // namespace korvane::testing
