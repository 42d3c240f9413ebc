#include "support/replacement_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "test_support.h"

namespace korvane {
namespace {

using korvane::testing::file_exists;
using korvane::testing::gives_unnamed_files;
using korvane::testing::list_dir;
using korvane::testing::read_file;
using korvane::testing::ScopedChdir;
using korvane::testing::stat_of;
using korvane::testing::TempDir;
using korvane::testing::write_file;

void write_to(const ReplacementFile& file, const std::string& data) {
  ASSERT_TRUE(write_all(file.fd(), data).ok());
}

TEST(ReplacementFile, TheTargetChangesOnlyAtCommit) {
  TempDir dir;
  const std::string path = dir.file("out.json");
  write_file(path, "old document");
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  const ino_t old_inode = stat_of(path).st_ino;

  auto file = ReplacementFile::begin(path);
  ASSERT_TRUE(file.has_value());
  write_to(*file, "new");
  EXPECT_EQ(read_file(path), "old document");
  const std::vector<std::string> listed = list_dir(dir.path());
  if (gives_unnamed_files(dir.path())) {
    EXPECT_EQ(listed, std::vector<std::string>{"out.json"}) << "no name while it is written";
  } else {
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].rfind(".out.json.", 0), 0u) << listed[0];
    EXPECT_EQ(listed[0].size(), std::string(".out.json.").size() + 6);
  }

  ASSERT_TRUE(file->commit().ok());
  EXPECT_EQ(read_file(path), "new");
  EXPECT_EQ(stat_of(path).st_mode & 07777, 0604u);
  EXPECT_NE(stat_of(path).st_ino, old_inode) << "a new file, not the old one rewritten";
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"out.json"});
}

// A working file that exists goes at once; the new one takes its name, mode and group at
// commit, and nothing else stays, the old file's own name included; without a commit neither
// stays.
TEST(ReplacementFile, AWorkingFileGoesAtOnceAndItsSuccessorComesWhole) {
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit);
    TempDir dir;
    // A working file is named from the current folder.
    const ScopedChdir in_dir(dir.path());
    const std::string path = "world.sql";
    write_file(path, std::string(1 << 20, 'o'));
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    const UniqueFd reader(::open(path.c_str(), O_RDONLY | O_CLOEXEC));

    auto file = ReplacementFile::begin(path, ReplacementKind::kWorkingFile);
    ASSERT_TRUE(file.has_value());
    write_to(*file, "new");
    if (gives_unnamed_files(dir.path())) {
      EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{});
    }
    if (commit) {
      ASSERT_TRUE(file->commit().ok());
      EXPECT_EQ(read_file(path), "new");
      EXPECT_EQ(stat_of(path).st_mode & 07777, 0640u);
      EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"world.sql"});
    } else {
      file.reset();
      EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{});
    }
    // A reader of the old file goes on reading it.
    char old[4] = {};
    EXPECT_EQ(::pread(reader.get(), old, 3, 1000), 3);
    EXPECT_STREQ(old, "ooo");
  }
}

TEST(ReplacementFile, WithoutCommitNothingChangesAndNothingStays) {
  TempDir dir;
  write_file(dir.file("old.json"), "old document");
  for (const char* name : {"old.json", "new.json"}) {
    SCOPED_TRACE(name);
    auto file = ReplacementFile::begin(dir.file(name));
    ASSERT_TRUE(file.has_value());
    write_to(*file, "half a docu");
  }
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"old.json"});
  EXPECT_EQ(read_file(dir.file("old.json")), "old document");
}

TEST(ReplacementFile, ANewTargetGetsTheModeOfAPlainCreate) {
  TempDir dir;
  for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    const std::string path = dir.file("new" + std::to_string(mask));
    const mode_t previous = ::umask(mask);
    auto file = ReplacementFile::begin(path);
    ::umask(previous);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->commit().ok());
    EXPECT_EQ(stat_of(path).st_mode & 07777, 0666u & ~mask);
  }
}

TEST(ReplacementFile, KeepsTheGroupAndTheSetIdBits) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another group needs root";
  TempDir dir;
  const std::string path = dir.file("out.bin");
  write_file(path, "old");
  ASSERT_EQ(::chown(path.c_str(), 0, 8765), 0);
  ASSERT_EQ(::chmod(path.c_str(), 06750), 0);
  const ino_t old_inode = stat_of(path).st_ino;
  auto file = ReplacementFile::begin(path);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->commit().ok());
  const struct stat st = stat_of(path);
  EXPECT_NE(st.st_ino, old_inode);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 8765u);
  EXPECT_EQ(st.st_mode & 07777, 06750u) << "set after the owner, so the set-ID bits stay";
}

// Which files are replaced and which are written in place, as the outputs and the dumps see it.
TEST(FileWrite, ReplacesOnlyAFileOfOursWithOneName) {
  struct Case {
    const char* name;
    bool replaced;  // a new file at the target, or the old one written over
    bool needs_root;
  };
  const Case cases[] = {
      {"plain", true, false},
      {"through a link", true, false},
      {"with another name", false, false},
      {"another user's", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    TempDir dir;
    const std::string real = dir.file("real");
    write_file(real, "the old dump, longer than the new one");
    ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
    std::string path = real;
    if (std::string(c.name) == "through a link") {
      path = dir.file("link");
      ASSERT_EQ(::symlink("real", path.c_str()), 0);
    } else if (std::string(c.name) == "with another name") {
      ASSERT_EQ(::link(real.c_str(), dir.file("other name").c_str()), 0);
    } else if (std::string(c.name) == "another user's") {
      ASSERT_EQ(::chown(real.c_str(), 4321, 8765), 0);
    }
    const struct stat before = stat_of(real);
    auto old = open_for_reading(real);
    ASSERT_TRUE(old.ok());

    auto file = FileWrite::open(path);
    ASSERT_TRUE(file.ok()) << file.error().message();
    ASSERT_TRUE(write_all(file->fd(), "new").ok());
    ASSERT_TRUE(file->commit().ok());

    EXPECT_EQ(read_file(real), "new");
    const struct stat after = stat_of(real);
    EXPECT_EQ(after.st_ino != before.st_ino, c.replaced);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    char buf[64];
    const ssize_t n = ::pread(old->get(), buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0),
              c.replaced ? "the old dump, longer than the new one" : "new")
        << "what a reader of the old file sees";
    if (std::string(c.name) == "through a link") {
      EXPECT_TRUE(S_ISLNK(stat_of(path).st_mode));
    }
  }
}

TEST(ReplacementFile, FollowsSymbolicLinksAndKeepsThem) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link, what it points to
    bool target_exists;
  };
  const Case cases[] = {
      {"relative", {{"out.json", "data/real.json"}}, true},
      {"up and over", {{"data/out.json", "../other/real.json"}}, true},
      {"absolute", {{"out.json", "@/data/real.json"}}, true},
      {"chain", {{"out.json", "step"}, {"step", "data/real.json"}}, true},
      {"dangling", {{"out.json", "data/real.json"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::create_directory(dir.file("data"));
    std::filesystem::create_directory(dir.file("other"));
    std::string real;
    for (const auto& [link, to] : c.links) {
      const std::string text = to[0] == '@' ? dir.path() + to.substr(1) : to;
      ASSERT_EQ(::symlink(text.c_str(), dir.file(link).c_str()), 0);
      real = std::filesystem::path(dir.file(link)).parent_path().string() + "/" + text;
      if (text[0] == '/') real = text;
    }
    real = std::filesystem::weakly_canonical(real).string();
    if (c.target_exists) write_file(real, "old");
    const std::string first = c.links[0].first;

    auto file = ReplacementFile::begin(dir.file(first));
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(std::filesystem::weakly_canonical(file->target()).string(), real);
    write_to(*file, "new");
    ASSERT_TRUE(file->commit().ok());
    EXPECT_EQ(read_file(real), "new");
    for (const auto& [link, to] : c.links) {
      EXPECT_TRUE(S_ISLNK(stat_of(dir.file(link)).st_mode)) << link;
    }
  }
}

TEST(ReplacementFile, LeavesToThePlainWriteWhatItCannotReplace) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  write_file(dir.file("regular"), "x");
  write_file(dir.file("linked"), "x");
  ASSERT_EQ(::link(dir.file("linked").c_str(), dir.file("other name").c_str()), 0);
  ASSERT_EQ(::symlink("fifo", dir.file("to-fifo").c_str()), 0);
  ASSERT_EQ(::symlink("loop", dir.file("loop").c_str()), 0);
  // A descriptor's link in /proc names an open file, not a path, even for a regular file.
  const int fd = ::open(dir.file("regular").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string proc_link = "/proc/self/fd/" + std::to_string(fd);
  const std::string dev_fd = "/dev/fd/" + std::to_string(fd);
  for (const std::string& path :
       {std::string("/dev/null"), dir.file("fifo"), dir.file("to-fifo"), dir.file("linked"),
        dir.path(), dir.file("regular/"), dir.file("."), dir.file("no/such/dir.json"),
        dir.file("loop"), std::string("/dev/stdout"), proc_link, dev_fd, std::string()}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(ReplacementFile::begin(path).has_value());
  }
  ::close(fd);
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"fifo", "linked", "loop", "other name",
                                                            "regular", "to-fifo"}));
}

TEST(ReplacementFile, AFileThatMayNotBeWrittenIsLeftToThePlainWrite) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write any file and any directory";
  TempDir dir;
  write_file(dir.file("read-only"), "x");
  ASSERT_EQ(::chmod(dir.file("read-only").c_str(), 0444), 0);
  EXPECT_FALSE(ReplacementFile::begin(dir.file("read-only")).has_value());
  // A directory we may not write, holding a file we may: nothing can be made beside it.
  std::filesystem::create_directory(dir.file("locked"));
  write_file(dir.file("locked/out.json"), "x");
  ASSERT_EQ(::chmod(dir.file("locked").c_str(), 0555), 0);
  EXPECT_FALSE(ReplacementFile::begin(dir.file("locked/out.json")).has_value());
  ::chmod(dir.file("locked").c_str(), 0755);
}

// Gives the unnamed file on `fd` the name `path`, as the replacement of an existing target
// does for an instant.
void name_file(int fd, const std::string& path) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  ASSERT_EQ(::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW), 0);
}

// A kill -9 between naming the new file and renaming it over the target leaves it under its
// waiting name. The next replacement of that target removes it, and nothing that only looks
// like it: a file changed since, one that a run still in that instant holds, another target's,
// a name of the user's own.
TEST(ReplacementFile, TheNextReplacementRemovesWhatAKillLeftWaiting) {
  TempDir dir;
  if (!gives_unnamed_files(dir.path())) GTEST_SKIP() << "only unnamed files wait under a name";
  const std::string path = dir.file("out.json");
  write_file(path, "old");
  write_file(dir.file("other.json"), "old");
  // Each made as a run makes it and named as its commit names it; those of the killed runs are
  // then closed, as a kill closes them.
  const auto left_waiting = [&](const std::string& target, const std::string& text) {
    auto file = ReplacementFile::begin(target);
    EXPECT_TRUE(file.has_value());
    write_to(*file, text);
    const auto name = waiting_name(target, file->fd());
    EXPECT_TRUE(name.has_value());
    name_file(file->fd(), *name);
    return std::make_pair(std::move(*file), *name);
  };
  const std::string changed = left_waiting(path, "new").second;
  write_file(changed, "newer");
  const std::string elsewhere = left_waiting(dir.file("other.json"), "new").second;
  auto [live, live_name] = left_waiting(path, "new, still being put in place");
  const std::string users = dir.file(".out.json.backup1234");
  write_file(users, "mine");
  const std::string killed = left_waiting(path, "new").second;
  EXPECT_EQ(list_dir(dir.path()).size(), 7u);

  auto next = ReplacementFile::begin(path);
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(std::filesystem::exists(killed));
  for (const std::string& stays : {changed, elsewhere, live_name, users}) {
    EXPECT_TRUE(std::filesystem::exists(stays)) << stays;
  }
  EXPECT_EQ(read_file(path), "old");
}

TEST(ReplacementFile, LongNamesAreReplacedToo) {
  TempDir dir;
  const std::string name(NAME_MAX, 'n');
  const std::string path = dir.file(name);
  for (const char* text : {"first", "second"}) {  // made, then replaced through a hidden name
    SCOPED_TRACE(text);
    auto file = ReplacementFile::begin(path);
    ASSERT_TRUE(file.has_value());
    write_to(*file, text);
    ASSERT_TRUE(file->commit().ok());
    EXPECT_EQ(read_file(path), text);
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{name});
  }
}

// A target that may no longer be replaced at commit (it has gained another name) is written in
// place: every byte of the new file, over more than one read, and nothing of the old one.
TEST(ReplacementFile, ATargetThatMayNoLongerBeReplacedIsWrittenInPlace) {
  TempDir dir;
  const std::string path = dir.file("out.json");
  write_file(path, std::string(300000, 'o'));
  const ino_t old_inode = stat_of(path).st_ino;
  auto file = ReplacementFile::begin(path);
  ASSERT_TRUE(file.has_value());
  std::string data;
  for (int i = 0; data.size() < 200000; ++i) data += std::to_string(i) + ",";
  write_to(*file, data);
  ASSERT_EQ(::link(path.c_str(), dir.file("other name").c_str()), 0);
  ASSERT_TRUE(file->commit().ok());
  EXPECT_EQ(stat_of(path).st_ino, old_inode);
  EXPECT_EQ(read_file(dir.file("other name")), data);
  EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"other name", "out.json"}));
}

TEST(ReplacementFile, ARefusedRenameEndsInThePlainWritesError) {
  TempDir dir;
  auto file = ReplacementFile::begin(dir.file("out.json"));
  ASSERT_TRUE(file.has_value());
  write_to(*file, "new");
  // A directory appears where the file was to go: rename refuses, and so does the plain write.
  std::filesystem::create_directory(dir.file("out.json"));
  std::filesystem::create_directory(dir.file("out.json/keep"));
  const Status s = file->commit();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "Is a directory (os error 21)");
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"out.json"});
}

// Whatever comes to hold the name between begin() and commit() (a link another user planted, a
// FIFO) is renamed over, never opened: the file a link leads to keeps its bytes, and nothing
// waits for a FIFO's reader.
TEST(ReplacementFile, WhatAppearsAtTheNameBeforeTheCommitIsRenamedOverNotOpened) {
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo);
    TempDir dir;
    const ScopedChdir in_dir(dir.path());
    write_file("victim", "the user's document");
    write_file("world.sql", "the old dump");
    auto file = ReplacementFile::begin("world.sql", ReplacementKind::kWorkingFile);
    ASSERT_TRUE(file.has_value());
    write_to(*file, "the new dump");
    ASSERT_FALSE(file_exists("world.sql")) << "a working file's old copy goes at once";
    if (fifo) {
      ASSERT_EQ(::mkfifo("world.sql", 0600), 0);
    } else {
      ASSERT_EQ(::symlink("victim", "world.sql"), 0);
    }
    ASSERT_TRUE(file->commit().ok());
    EXPECT_EQ(read_file("victim"), "the user's document");
    EXPECT_TRUE(S_ISREG(stat_of("world.sql").st_mode));
    EXPECT_EQ(read_file("world.sql"), "the new dump");
  }
}

// Until it is complete, the new file may be read by its owner alone, whatever mode it ends
// with.
TEST(ReplacementFile, TheNewFileIsPrivateUntilItIsComplete) {
  TempDir dir;
  for (const char* name : {"new.json", "old.json"}) {
    SCOPED_TRACE(name);
    const std::string path = dir.file(name);
    if (std::string(name) == "old.json") {
      write_file(path, "old");
      ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    }
    const mode_t previous = ::umask(022);
    auto file = ReplacementFile::begin(path);
    ::umask(previous);
    ASSERT_TRUE(file.has_value());
    struct stat st {};
    ASSERT_EQ(::fstat(file->fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_TRUE(file->commit().ok());
    EXPECT_EQ(stat_of(path).st_mode & 07777, 0644u);
  }
}

// A working file's path stays beneath the current folder: a folder link or ".." that leads out
// is refused with the kernel's reason, and one that stays inside is followed.
TEST(FileWrite, AWorkingFilesPathStaysBeneathTheCurrentFolder) {
  TempDir top;
  std::filesystem::create_directories(top.file("work/real"));
  std::filesystem::create_directories(top.file("outside"));
  ASSERT_EQ(::symlink("../outside", top.file("work/out").c_str()), 0);
  ASSERT_EQ(::symlink("real", top.file("work/in").c_str()), 0);
  ASSERT_EQ(::symlink("../outside/x.sql", top.file("work/leak.sql").c_str()), 0);
  const ScopedChdir in_dir(top.file("work"));
  for (const char* path : {"out/x.sql", "../outside/x.sql", "leak.sql", "/tmp/x.sql"}) {
    SCOPED_TRACE(path);
    auto file = FileWrite::open(path, ReplacementKind::kWorkingFile);
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().message(), "Invalid cross-device link (os error 18)");
  }
  auto inside = FileWrite::open("in/x.sql", ReplacementKind::kWorkingFile);
  ASSERT_TRUE(inside.ok()) << inside.error().message();
  ASSERT_TRUE(write_all(inside->fd(), "dump").ok());
  ASSERT_TRUE(inside->commit().ok());
  EXPECT_EQ(read_file("real/x.sql"), "dump");
  EXPECT_TRUE(list_dir(top.file("outside")).empty());
}

}  // namespace
}  // namespace korvane
