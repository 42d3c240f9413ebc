/*
 * Runs real downloads against local test servers and checks both the returned result and the file
 * left on disk, since a failed download may leave one too. The fixture moves each test into a
 * temporary directory, because the download writes into the current directory. Most tests go
 * through its helpers, which build a client and hand back only the path. The last two go around
 * them, one to start from the release lookup and one to keep the open archive.
 */
#include "acquire/asset_download.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>

#include "acquire/release_download.h"
#include "https_fixture.h"

namespace korvane {
namespace {

using namespace korvane::testing;
using nlohmann::json;

class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() : cwd_(dir_.path()) {}
  void SetUp() override { use_test_ca(); }
  // The asset made here has no size or SHA-256, so neither check runs.
  Result<std::string> download(const std::string& url, const std::string& name,
                               HttpSettings settings = {}) {
    return download(ReleaseAsset{url, name}, settings);
  }
  Result<std::string> download(const ReleaseAsset& asset, HttpSettings settings = {}) {
    auto client = build_http_client(settings);
    if (!client) return std::move(client).error();
    auto downloaded = download_asset(*client, asset);
    if (!downloaded) return std::move(downloaded).error();
    // Only the path leaves; the open archive stays behind in the local result, so callers read the
    // file by name.
    return std::move(downloaded->path);
  }
  // Must stay above cwd_, whose constructor takes this path; destruction runs in reverse, so cwd_
  // goes first.
  TempDir dir_;
  ScopedChdir cwd_;
};

TEST_F(DownloadTest, FollowsRedirectsToAnotherHostAndOverwrites) {
  TestServer files(json{{"/asset.zip", {{"body_size", 100000}}}});
  // 127.0.0.1 sends the client on to localhost: another host name.
  TestServer start(
      json{{"/start",
            {{"redirect", "https://localhost:" + std::to_string(files.port()) + "/asset.zip"}}}});
  // Longer than the 100000 bytes to come, so any old bytes left behind would show in the size.
  write_file("a.zip", std::string(300000, 'x'));
  auto path = download(start.url() + "/start", "a.zip");
  ASSERT_TRUE(path.ok()) << path.error().report();
  EXPECT_EQ(*path, dir_.path() + "/a.zip");
  const std::string body = read_file("a.zip");
  ASSERT_EQ(body.size(), 100000u);
  // The served body repeats the values 0 to 255 by offset, so the last byte is 159; the cast keeps
  // it from comparing as negative.
  EXPECT_EQ(static_cast<unsigned char>(body[99999]), 99999 % 256);
  EXPECT_EQ(files.requests().at(0)["headers"]["Host"], "localhost:" + std::to_string(files.port()));
  EXPECT_EQ(files.requests().at(0)["headers"]["User-Agent"], "quarrybell-tools");
}

TEST_F(DownloadTest, LengthAndNameAreCheckedBeforeAnyFileExists) {
  // A chunked answer declares no length, while the empty body declares zero, which counts as a
  // length and gives an empty file.
  TestServer server(json{{"/chunked", {{"body", "some data"}, {"chunked", true}}},
                         {"/empty", {{"body", ""}}},
                         {"/ok", {{"body", "zip"}}}});
  auto chunked = download(server.url() + "/chunked", "c.zip");
  ASSERT_FALSE(chunked.ok());
  EXPECT_EQ(chunked.error().report(), "Error: Failed to get content length\n");

  for (const char* name : {"../a.zip", "/tmp/korvane-never-written.zip", "a/../../b.zip"}) {
    SCOPED_TRACE(name);
    auto bad = download(server.url() + "/ok", name);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(),
              std::string("asset name '") + name + "' is not a plain relative file name");
  }
  // Has to come before the empty download, which does create a file.
  EXPECT_TRUE(list_dir(dir_.path()).empty());
  EXPECT_FALSE(file_exists("/tmp/korvane-never-written.zip"));

  auto empty = download(server.url() + "/empty", "e.zip");
  ASSERT_TRUE(empty.ok()) << empty.error().report();
  EXPECT_EQ(read_file("e.zip"), "");
}

TEST_F(DownloadTest, TheBytesMustMatchWhatTheReleasePublishes) {
  // Many pieces of up to 8192 bytes: the digest runs over all of them, in order.
  TestServer server(json{{"/asset.zip", {{"body_size", 100000}}}});
  const std::string url = server.url() + "/asset.zip";
  ASSERT_TRUE(download(url, "plain.zip").ok());
  // An independent tool supplies the expected digest, the first 64 characters of its output.
  const auto sum = run_process({"/usr/bin/sha256sum", "plain.zip"});
  ASSERT_EQ(sum.status, 0) << sum.err;
  const std::string hex = sum.out.substr(0, 64);
  const std::string zeros(64, '0');

  struct Case {
    std::optional<uint64_t> size;
    std::optional<std::string> sha256;
    std::string error;  // empty: success
  };
  const std::string mismatch = "x.zip does not match the release: ";
  // The size 99999 fails while data arrives: if the pieces come full, twelve make 98304 bytes and
  // the last 1696 exceed the 1695 still allowed. The size 100001 fails only after the end, and its
  // wrong digest shows that the length is compared first.
  const Case cases[] = {
      {100000, hex, ""},
      {std::nullopt, hex, ""},
      {100000, std::nullopt, ""},
      {99999, hex, mismatch + "99999 bytes expected, more received"},
      {100001, zeros, mismatch + "100001 bytes expected, 100000 received"},
      {100000, zeros, mismatch + "SHA-256 " + zeros + " expected, " + hex + " received"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ReleaseAsset asset{url, "x.zip"};
    asset.size = c.size;
    asset.sha256 = c.sha256;
    auto path = download(asset);
    if (c.error.empty()) {
      EXPECT_TRUE(path.ok()) << path.error().report();
    } else {
      ASSERT_FALSE(path.ok());
      EXPECT_EQ(path.error().report(), "Error: " + c.error + "\n");
    }
    const std::string kept = read_file("x.zip");
    if (c.size && *c.size < 100000) {
      // The download stopped before a byte past the published size reached the file.
      EXPECT_LE(kept.size(), *c.size);
      // How much was kept depends on how the body was cut into pieces, so only a matching prefix
      // can be required.
      EXPECT_EQ(kept, read_file("plain.zip").substr(0, kept.size()));
    } else {
      EXPECT_EQ(kept, read_file("plain.zip")) << "the file stays, whole";
    }
  }
}

TEST_F(DownloadTest, StallMidBodyTimesOutAndLeavesThePartialFile) {
  TestServer server(json{{"/slow", {{"body_size", 50000}, {"stall_after", {20000, 5}}}}});
  auto path = download(server.url() + "/slow", "slow.zip",
                       {std::chrono::milliseconds(1500), std::chrono::milliseconds(1500)});
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(
      path.error().report(),
      "Error: error reading a body from connection (" + server.url() +
          "/slow)\n\nCaused by:\n    0: operation timed out\n    1: no body data within 1.5 s\n");
  // The bytes written before the stall still get their final name, because the file is committed
  // even when the transfer fails.
  EXPECT_EQ(read_file("slow.zip").size(), 20000u);
}

TEST_F(DownloadTest, TheWholeRoadSavesWhateverTheAssetAddressAnswers) {
  TestServer files(json{{"/db", {{"body", "PK archive bytes"}}}});
  const std::string latest = "/repos/ACEmulator/ACE-World-16PY-Patches/releases/latest";
  for (const std::string asset_path : {"/db", "/missing"}) {
    SCOPED_TRACE(asset_path);
    TestServer api(
        json{{latest,
              {{"body",
                json({{"assets",
                       {{{"browser_download_url", files.url() + asset_path}, {"name", "db.zip"}}}}})
                    .dump()}}}});
    // The answer lists neither size nor digest, so nothing can reject the error page; the second
    // round also overwrites the first round's db.zip.
    auto downloaded = download_latest_release(api.url());
    ASSERT_TRUE(downloaded.ok()) << downloaded.error().report();
    EXPECT_EQ(downloaded->path, dir_.path() + "/db.zip");
    // An error status is no error here: the page is saved and extraction will reject it.
    EXPECT_EQ(read_file("db.zip"),
              asset_path == "/db" ? "PK archive bytes" : R"({"message": "Not Found"})");
  }
}

// The downloaded archive is read back from the file it was written and hashed through: a file
// that takes its name afterwards is neither read nor removed.
TEST_F(DownloadTest, TheArchiveStaysTheFileThatWasDownloaded) {
  TestServer server(json{{"/asset.zip", {{"body", "the published archive"}}}});
  auto client = build_http_client({});
  ASSERT_TRUE(client.ok());
  auto downloaded = download_asset(*client, ReleaseAsset{server.url() + "/asset.zip", "x.zip"});
  ASSERT_TRUE(downloaded.ok()) << downloaded.error().report();
  write_file("swapped.zip", "another archive");
  // The rename gives the name to another file, while the open descriptor still refers to the
  // downloaded one.
  ASSERT_EQ(::rename("swapped.zip", "x.zip"), 0);
  char buf[64] = {};
  // The published text is 21 bytes long, and the zeroed buffer ends it for the string comparison.
  ASSERT_EQ(::pread(downloaded->file.get(), buf, sizeof buf, 0), 21);
  EXPECT_STREQ(buf, "the published archive");
  // The name no longer leads to the file behind the descriptor, so the removal must leave it
  // alone.
  remove_if_same_file(downloaded->path, downloaded->file.get());
  EXPECT_EQ(read_file("x.zip"), "another archive");
}

}  // namespace
}  // namespace korvane
