// Outputs through the built binary: a file is replaced whole or not at all, and what cannot be
// replaced is written in place as before.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>

#include "test_support.h"

namespace korvane::testing {
namespace {

const char kOldJson[] = "{\"1\":\"the previous document\"}";
const char kOldBinary[] = "previous table";
const char kDone[] = "Done, bestie! Stay winning. \xF0\x9F\x92\x85\n";

// A dump of `n` creatures with one resistance each: about 110 bytes apiece in the pretty
// document and 8 in the binary table.
std::string dump_of(int n) {
  std::string weenie = "INSERT INTO `weenie` VALUES ";
  std::string floats = "INSERT INTO `weenie_properties_float` VALUES ";
  for (int id = 1; id <= n; ++id) {
    const std::string sep = id == 1 ? "" : ",";
    const std::string i = std::to_string(id);
    weenie += sep + "(" + i + ",'creature" + i + "',10,'x')";
    floats += sep + "(" + i + "," + i + ",64,0.5)";
  }
  return weenie + ";\n" + floats + ";\n";
}

class OutputEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_.file("dump.sql"), dump_of(2000));
    // The documents a successful run writes, for comparison.
    TempDir fresh;
    const auto r =
        run_korvane({"-i", dir_.file("dump.sql"), "-o", "expected.json", "-b", "expected.bin"},
                    in_dir(fresh.path()));
    ASSERT_EQ(r.status, 0) << r.err;
    json_ = read_file(fresh.file("expected.json"));
    binary_ = read_file(fresh.file("expected.bin"));
    ASSERT_GT(json_.size(), 200000u);
    ASSERT_EQ(binary_.size(), 16000u);
  }

  std::string head() const {
    return "Parsing SQL file: dump.sql\n"
           "Writing 2000 creatures (filtered out 0 with no resists or all 1.0)\n";
  }

  TempDir dir_;
  std::string json_, binary_;
};

TEST_F(OutputEndToEnd, AFailedOrKilledWriteLeavesThePreviousFile) {
  struct Case {
    std::vector<std::string> args;
    std::string target;
    std::string old;
    bool signal_ignored;
    int status;
    std::string err;
  };
  const std::string json_line = "Writing JSON to out.json...\n";
  const std::string binary_line = "Writing compact binary to out.bin...\n";
  const Case cases[] = {
      {{"-o", "out.json"}, "out.json", kOldJson, false, 128 + SIGXFSZ, json_line},
      {{"-o", "out.json"},
       "out.json",
       kOldJson,
       true,
       1,
       json_line + "Error: File too large (os error 27)\n"},
      {{"-o", "-", "-b", "out.bin"}, "out.bin", kOldBinary, false, 128 + SIGXFSZ, binary_line},
      {{"-o", "-", "-b", "out.bin"},
       "out.bin",
       kOldBinary,
       true,
       1,
       binary_line + "Error: File too large (os error 27)\n"},
  };
  constexpr uint64_t kLimit = 4096;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + (c.signal_ignored ? ", write fails" : ", killed"));
    write_file(dir_.file("out.json"), kOldJson);
    write_file(dir_.file("out.bin"), kOldBinary);
    std::vector<std::string> args = {"-i", "dump.sql"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessOptions options = in_dir(dir_.path());
    options.file_size_limit = kLimit;
    options.file_size_signal_ignored = c.signal_ignored;
    const auto r = run_korvane(args, options);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, head() + c.err);
    EXPECT_EQ(read_file(dir_.file("out.json")), kOldJson);
    EXPECT_EQ(read_file(dir_.file("out.bin")), kOldBinary);

    // A failed writer removes its new file. A killed one cannot, and where the file system
    // gives unnamed files the new one has no name to leave; elsewhere it stays, cut off at the
    // limit, hidden beside the target (only SIGINT, SIGTERM and SIGHUP remove it).
    std::vector<std::string> left = list_dir(dir_.path());
    std::erase_if(left, [](const std::string& name) {
      return name == "dump.sql" || name == "out.json" || name == "out.bin";
    });
    if (c.signal_ignored || gives_unnamed_files(dir_.path())) {
      EXPECT_TRUE(left.empty()) << left[0];
    } else {
      ASSERT_EQ(left.size(), 1u);
      EXPECT_EQ(left[0].rfind("." + c.target + ".", 0), 0u) << left[0];
      EXPECT_EQ(read_file(dir_.file(left[0])).size(), kLimit);
      std::filesystem::remove(dir_.file(left[0]));
    }
  }
}

TEST_F(OutputEndToEnd, ALinkIsFollowedAndTheFileKeepsItsMode) {
  std::filesystem::create_directory(dir_.file("served"));
  write_file(dir_.file("served/resists.json"), kOldJson);
  ASSERT_EQ(::chmod(dir_.file("served/resists.json").c_str(), 0640), 0);
  ASSERT_EQ(::symlink("served/resists.json", dir_.file("out.json").c_str()), 0);
  const auto r = run_korvane({"-i", "dump.sql", "-o", "out.json"}, in_dir(dir_.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, head() + "Writing JSON to out.json...\n" + kDone);
  EXPECT_EQ(read_file(dir_.file("served/resists.json")), json_);
  EXPECT_EQ(stat_of(dir_.file("served/resists.json")).st_mode & 07777, 0640u);
  EXPECT_TRUE(S_ISLNK(stat_of(dir_.file("out.json")).st_mode));
  EXPECT_EQ(list_dir(dir_.file("served")), std::vector<std::string>{"resists.json"});
}

TEST_F(OutputEndToEnd, StandardOutputByNameIsWrittenWhereItPoints) {
  // Redirected to a file, /dev/stdout leads through /proc/self/fd/1 to that file, which the
  // shell holds open: it must be written, not replaced by another. The test names
  // /proc/self/fd/1 through a link of its own, so that a fault here cannot replace /dev/stdout.
  write_file(dir_.file("captured.json"), kOldJson);
  ASSERT_EQ(::symlink("/proc/self/fd/1", dir_.file("stdout").c_str()), 0);
  const ino_t inode = stat_of(dir_.file("captured.json")).st_ino;
  const auto r = run_process(
      {"/bin/sh", "-c", "exec \"$0\" -i dump.sql -o stdout >>captured.json", KORVANE_BINARY},
      in_dir(dir_.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, head() + "Writing JSON to stdout...\n" + kDone);
  EXPECT_EQ(read_file(dir_.file("captured.json")), json_);
  EXPECT_EQ(stat_of(dir_.file("captured.json")).st_ino, inode);
  EXPECT_TRUE(S_ISLNK(stat_of(dir_.file("stdout")).st_mode));
  EXPECT_EQ(list_dir(dir_.path()),
            (std::vector<std::string>{"captured.json", "dump.sql", "stdout"}));
}

// Runs `script` with sh as root in a mount namespace of its own, so that what it mounts goes
// away with it. The script gets the binary as $KORVANE and runs in `dir`. Exit status 77 from
// the script means it could not mount.
ProcessResult run_with_mounts(const std::string& dir, const std::string& script) {
  ProcessOptions options = in_dir(dir);
  options.env = {{"KORVANE", KORVANE_BINARY}};
  return run_process(
      {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script},
      options);
}

TEST_F(OutputEndToEnd, AFullDiskLeavesThePreviousDocument) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small filesystem needs root";
  std::filesystem::create_directory(dir_.file("small"));
  std::filesystem::create_directory(dir_.file("after"));
  write_file(dir_.file("old.json"), kOldJson);
  const auto r = run_with_mounts(dir_.path(), R"(
    mount -t tmpfs -o size=64k korvane-test small || exit 77
    cp old.json small/out.json
    "$KORVANE" -i dump.sql -o small/out.json -b small/out.bin
    status=$?
    cp -a small/. after/
    exit $status
  )");
  if (r.status == 77 || r.err.rfind("unshare:", 0) == 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << r.err;
  }
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, head() +
                       "Writing JSON to small/out.json...\n"
                       "Error: No space left on device (os error 28)\n");
  EXPECT_EQ(list_dir(dir_.file("after")), std::vector<std::string>{"out.json"});
  EXPECT_EQ(read_file(dir_.file("after/out.json")), kOldJson);
}

TEST_F(OutputEndToEnd, WhereNoFileCanReplaceTheTargetItIsWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  // A read-only directory holding a writable file: nothing can be made beside the file. A
  // file that is a mount point: a rename over it is refused.
  for (const char* name : {"ro", "busy"}) std::filesystem::create_directory(dir_.file(name));
  write_file(dir_.file("ro/out.json"), "");
  write_file(dir_.file("busy/out.bin"), "");
  write_file(dir_.file("json.src"), kOldJson);
  write_file(dir_.file("bin.src"), kOldBinary);
  const auto r = run_with_mounts(dir_.path(), R"(
    { mount --bind ro ro && mount -o remount,bind,ro ro && mount --bind json.src ro/out.json &&
      mount --bind bin.src busy/out.bin; } || exit 77
    exec "$KORVANE" -i dump.sql -o ro/out.json -b busy/out.bin
  )");
  if (r.status == 77 || r.err.rfind("unshare:", 0) == 0) {
    GTEST_SKIP() << "cannot mount here: " << r.err;
  }
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, head() +
                       "Writing JSON to ro/out.json...\n"
                       "Writing compact binary to busy/out.bin...\n" +
                       kDone);
  EXPECT_EQ(read_file(dir_.file("json.src")), json_);
  EXPECT_EQ(read_file(dir_.file("bin.src")), binary_);
  EXPECT_EQ(list_dir(dir_.file("busy")), std::vector<std::string>{"out.bin"});
  EXPECT_EQ(list_dir(dir_.file("ro")), std::vector<std::string>{"out.json"});
}

}  // namespace
}  // namespace korvane::testing
