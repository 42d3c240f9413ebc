// Names that come from outside (ZIP entries, the release's asset) and links that another user
// plants in a shared folder, through the built binary: korvane writes only the files it means
// to, and where the kernel would refuse a plain write, it refuses too.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "https_fixture.h"
#include "test_support.h"

namespace korvane::testing {
namespace {

using nlohmann::json;

const char kDump[] =
    "INSERT INTO `weenie` VALUES (7,'Rat',10,'x');\n"
    "INSERT INTO `weenie_properties_float` VALUES (1,7,64,0.5);\n";
const char kJson[] = "{\"7\":{\"name\":\"Rat\",\"creature_type\":0,\"resists\":{\"slash\":0.5}}}";
const char kPrecious[] = "the user's precious document\n";
// The user who plants links and files in the shared folder.
constexpr uid_t kOtherUser = 65534;

std::string hex_of(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A ZIP archive in `dir` whose one entry, holding kDump, has the raw name `name`.
void zip_with_entry(const TempDir& dir, const std::string& archive, const std::string& name) {
  write_file(dir.file("dump.txt"), kDump);
  ScopedChdir cwd(dir.path());
  make_zip(archive, R"({"entries": [{"name": "x", "name_hex": ")" + hex_of(name) +
                        R"(", "src": "dump.txt"}]})");
}

// A run in `dir` that is killed should it wait for a FIFO's reader.
ProcessOptions unless_it_hangs(const std::string& dir) {
  ProcessOptions options = in_dir(dir);
  options.stop = ProcessOptions::Stop{20, SIGKILL};
  return options;
}

// Entry names that hold a control character, or whose folder leads out of the current one
// through a link, write nothing; a link that stays inside is followed as before.
TEST(UntrustedPaths, ZipEntryNamesWriteOnlyBeneathTheCurrentFolder) {
  struct Case {
    std::string name;
    std::string error;  // the report's last line ends with it; empty: success
  };
  const Case cases[] = {
      {std::string("victim.txt\0.sql", 15), "its name holds a control character\n"},
      {".ssh/authorized_keys\x01.sql", "its name holds a control character\n"},
      {"w\x1b[2J.sql", "its name holds a control character\n"},
      {"out/x.sql", "Error: Invalid cross-device link (os error 18)\n"},
      {"in/x.sql", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    TempDir top;
    const std::string work = top.file("work");
    std::filesystem::create_directories(work + "/.ssh");
    std::filesystem::create_directories(work + "/real");
    std::filesystem::create_directories(top.file("outside"));
    write_file(work + "/victim.txt", kPrecious);
    write_file(work + "/.ssh/authorized_keys", kPrecious);
    ASSERT_EQ(::symlink("../outside", (work + "/out").c_str()), 0);
    ASSERT_EQ(::symlink("real", (work + "/in").c_str()), 0);
    TempDir archives;
    zip_with_entry(archives, "evil.zip", c.name);

    const auto r = run_korvane({"-i", archives.file("evil.zip"), "-o", "-"}, in_dir(work));
    EXPECT_EQ(read_file(work + "/victim.txt"), kPrecious);
    EXPECT_EQ(read_file(work + "/.ssh/authorized_keys"), kPrecious);
    EXPECT_TRUE(list_dir(top.file("outside")).empty());
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, kJson);
      EXPECT_EQ(read_file(work + "/real/x.sql"), kDump);
    } else {
      EXPECT_EQ(r.status, 1) << r.err;
      ASSERT_GE(r.err.size(), c.error.size());
      EXPECT_EQ(r.err.substr(r.err.size() - c.error.size()), c.error) << r.err;
      EXPECT_EQ(list_dir(work), (std::vector<std::string>{".ssh", "in", "out", "real",
                                                          "victim.txt"}));
    }
  }
}

// The asset's name from the release answer names one file in the current folder, or the run
// ends before any file exists.
TEST(UntrustedPaths, AssetNamesAreOneComponentWithoutControlCharacters) {
  const char latest[] = "/repos/ACEmulator/ACE-World-16PY-Patches/releases/latest";
  for (const std::string& name : {std::string("sub/w.zip"), std::string(".ssh/authorized_keys"),
                                 std::string("w\0.zip", 6), std::string("w\x1b.zip")}) {
    SCOPED_TRACE(name);
    TempDir work;
    std::filesystem::create_directories(work.file(".ssh"));
    std::filesystem::create_directories(work.file("sub"));
    write_file(work.file(".ssh/authorized_keys"), kPrecious);
    json routes;
    routes[latest] = {
        {"body", json({{"assets", {{{"browser_download_url", "https://github.com/w.zip"},
                                    {"name", name}}}}})
                     .dump()}};
    routes["/w.zip"] = {{"body", "attacker's bytes"}};
    TestServer proxy(routes, TestServer::Mode::kProxy);
    ProcessOptions options = in_dir(work.path());
    options.unset_env = network_variables();
    options.env = {{"HTTPS_PROXY", proxy.url()}, {"SSL_CERT_FILE", test_certs().ca_cert}};
    const auto r = run_korvane({"-o", "-"}, options);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("' is not a plain relative file name\n"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(work.file(".ssh/authorized_keys")), kPrecious);
    EXPECT_TRUE(list_dir(work.file("sub")).empty());
    EXPECT_EQ(list_dir(work.path()), (std::vector<std::string>{".ssh", "sub"}));
  }
}

// Sets a kernel switch for the life of the object, and restores it.
class ScopedSysctl {
 public:
  ScopedSysctl(std::string path, const std::string& value) : path_(std::move(path)) {
    std::ifstream in(path_);
    std::getline(in, previous_);
    std::ofstream(path_) << value;
    ok_ = read_value() == value;
  }
  ~ScopedSysctl() {
    if (!previous_.empty()) std::ofstream(path_) << previous_;
  }
  bool ok() const { return ok_; }

 private:
  std::string read_value() const {
    std::ifstream in(path_);
    std::string v;
    std::getline(in, v);
    return v;
  }
  std::string path_;
  std::string previous_;
  bool ok_ = false;
};

// A folder like /tmp, sticky and world-writable, in which another user has planted links to
// root's files and a FIFO, with the kernel's default rules for such folders in force. Where
// root's plain write would be refused, korvane's is too, on every road, with the kernel's
// reason; the planted links and what they lead to stay as they were, and nothing hangs.
TEST(UntrustedPaths, LinksPlantedInAStickyFolderReachNothingAPlainWriteCouldNot) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting files as another user needs root";
  ScopedSysctl symlinks("/proc/sys/fs/protected_symlinks", "1");
  ScopedSysctl regular("/proc/sys/fs/protected_regular", "1");
  if (!symlinks.ok() || !regular.ok()) {
    GTEST_SKIP() << "the kernel's rules for sticky folders cannot be switched on here";
  }
  TempDir top;
  const std::string shared = top.file("shared");
  std::filesystem::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
  const std::string precious = top.file("precious.txt");
  write_file(precious, kPrecious);
  ASSERT_EQ(::chmod(precious.c_str(), 0600), 0);
  const auto plant_link = [&](const std::string& name) {
    const std::string path = shared + "/" + name;
    ASSERT_EQ(::symlink(precious.c_str(), path.c_str()), 0);
    ASSERT_EQ(::lchown(path.c_str(), kOtherUser, kOtherUser), 0);
  };
  plant_link("out.json");
  plant_link("out.bin");
  plant_link("world.sql");
  ASSERT_EQ(::mkfifo((shared + "/fifo.sql").c_str(), 0666), 0);
  ASSERT_EQ(::chown((shared + "/fifo.sql").c_str(), kOtherUser, kOtherUser), 0);
  // What root's own plain write makes of a planted link.
  const int plain = ::open((shared + "/out.json").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  const int plain_errno = errno;
  if (plain >= 0) ::close(plain);
  ASSERT_LT(plain, 0) << "the kernel follows another user's link in a sticky folder";
  ASSERT_EQ(plain_errno, EACCES);

  write_file(top.file("dump.sql"), kDump);
  TempDir archives;
  zip_with_entry(archives, "world.zip", "world.sql");
  zip_with_entry(archives, "fifo.zip", "fifo.sql");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"-i", top.file("dump.sql"), "-o", shared + "/out.json"}, "Permission denied (os error 13)"},
      {{"-i", top.file("dump.sql"), "-o", "-", "-b", shared + "/out.bin"},
       "Permission denied (os error 13)"},
      {{"-i", archives.file("world.zip"), "-o", "-"}, "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args.back());
    const auto r = run_korvane(c.args, in_dir(shared));
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string last = "Error: " + c.error + "\n";
    ASSERT_GE(r.err.size(), last.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last) << r.err;
    EXPECT_EQ(read_file(precious), kPrecious);
    EXPECT_EQ(list_dir(shared),
              (std::vector<std::string>{"fifo.sql", "out.bin", "out.json", "world.sql"}));
    EXPECT_TRUE(S_ISFIFO(stat_of(shared + "/fifo.sql").st_mode));
  }
  // The FIFO is never opened: root, who may rename over another user's entry in a sticky
  // folder, puts the dump in its place.
  const auto r = run_korvane({"-i", archives.file("fifo.zip"), "-o", "-"}, unless_it_hangs(shared));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(shared + "/fifo.sql"), kDump);
  EXPECT_EQ(read_file(precious), kPrecious);
}

// A FIFO of the user's own in a working file's place is replaced, never opened and waited on.
TEST(UntrustedPaths, AFifoInAWorkingFilesPlaceIsReplaced) {
  TempDir work;
  ASSERT_EQ(::mkfifo(work.file("world.sql").c_str(), 0600), 0);
  TempDir archives;
  zip_with_entry(archives, "world.zip", "world.sql");
  const auto r =
      run_korvane({"-i", archives.file("world.zip"), "-o", "-"}, unless_it_hangs(work.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kJson);
  EXPECT_EQ(read_file(work.file("world.sql")), kDump);
}

}  // namespace
}  // namespace korvane::testing
